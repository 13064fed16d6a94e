#pragma once
// The client of a realm's relay broker: publish, complete, receipt and register
// tokens, read a request packet or a completion, and look a completion up before
// a deadline.
//
//   POST <origin>/v3/realms/<realm>/requests      publication   202  30 s  retried
//   POST <origin>/v3/realms/<realm>/completions   completion    204  30 s  retried
//   POST <origin>/v3/realms/<realm>/receipts      receipt       204   3 s  once
//   POST <origin>/v3/realms/<realm>/members       subscription  204  60 s  once
//   GET  <origin>/v3/realms/<realm>/requests/<id>     packet of 82..16384 bytes     30 s
//   GET  <origin>/v3/realms/<realm>/completions/<id>  completion of 1..16384 bytes,
//                                                     404: none                    5 s
//
// <id> is the unpadded base64url text of the 32-byte request id. A POST carries
// the token unchanged with the single header field "Content-Type:
// application/octet-stream"; a GET carries no body and no field.
//
// Retries (publish, complete): at most three attempts; after a status 408, 500,
// 502, 503 or 504, or a time-out, lost connection, no network or refused
// connection of the loading function, the client pauses 250 ms and then 500 ms on
// the continuous clock. Failures are RealmRequestError (publicationRejected with
// the status, expired, unavailable) or the loading function's own error.
//
// The client is a value: copies share the loading function and the clock, which
// must outlive every copy and every call. A call may outlive the client it was
// made on (it keeps copies of what it uses). It keeps no state between calls; every
// operation may run concurrently with any other.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.hpp"
#include "platform/async/clock.hpp"

namespace velthor::realm_presentation {

using Bytes = std::vector<std::uint8_t>;

// The answer of a completion lookup.
class RealmCompletionLookup {
public:
    enum class Kind { found, open, unavailable };

    static RealmCompletionLookup found(Bytes packet) { return RealmCompletionLookup(Kind::found, std::move(packet)); }
    static RealmCompletionLookup open() { return RealmCompletionLookup(Kind::open, {}); }
    static RealmCompletionLookup unavailable() { return RealmCompletionLookup(Kind::unavailable, {}); }

    Kind kind() const noexcept { return kind_; }
    // The completion packet of `found`; empty for the other cases.
    const Bytes& packet() const noexcept { return packet_; }

    bool operator==(const RealmCompletionLookup&) const = default;

private:
    RealmCompletionLookup(Kind kind, Bytes packet) : kind_(kind), packet_(std::move(packet)) {}
    Kind kind_;
    Bytes packet_;
};

class RealmBrokerClient {
public:
    // Loads one request: the body and the response (only its status is read), or an
    // error. Called from any task, also concurrently.
    using Fetch = std::function<boost::asio::awaitable<http::HTTPResult>(http::HTTPRequest)>;
    using Deadline = platform::async::Clock::TimePoint;

    static constexpr int publishStatus = 202;
    static constexpr int postStatus = 204;
    static constexpr std::chrono::seconds defaultTimeout{60};
    static constexpr std::chrono::seconds postTimeout{30};
    static constexpr std::chrono::seconds receiptTimeout{3};
    static constexpr std::chrono::seconds registerTimeout{60};
    static constexpr std::chrono::seconds packetTimeout{30};
    static constexpr std::chrono::seconds completionTimeout{5};
    static constexpr std::chrono::milliseconds retryPauseUnit{250};
    static constexpr int maxAttempts = 3;
    static constexpr std::size_t minPacketBytes = 82;
    static constexpr std::size_t maxPacketBytes = 16384;
    static constexpr std::size_t maxCompletionBytes = 16384;

    // `realm` is the base58 text of the realm's root public key; it goes into every
    // path and must be canonical base58 of 33 bytes, else the constructor throws
    // VelthorIdentityError(invalidRootPublicKey). `clock` is the continuous clock
    // of pauses and deadlines.
    RealmBrokerClient(http::URL origin, std::string realm, Fetch fetch, platform::async::Clock& clock);

    const http::URL& origin() const noexcept { return origin_; }
    const std::string& realm() const noexcept { return realm_; }

    boost::asio::awaitable<void> publish(Bytes publicationToken) const;
    boost::asio::awaitable<void> complete(Bytes completionToken) const;
    boost::asio::awaitable<void> receipt(Bytes receiptToken) const;
    // Posts the device's subscription token to "members".
    boost::asio::awaitable<void> registerSubscription(Bytes subscriptionToken) const;

    // The sealed request packet; expired for any answer but 200 with 82..16384 bytes.
    boost::asio::awaitable<Bytes> packet(Bytes requestID) const;
    // The completion packet, or none after a 404; unavailable for any other answer.
    boost::asio::awaitable<std::optional<Bytes>> completion(Bytes requestID) const;

    // The deadline forms give the fallback (unavailable, none) for whatever does not
    // answer in time: a deadline that has passed (nothing is sent), the deadline
    // coming first, a failure of the read that counts as no answer
    // (RealmRequestError, the loading function's HTTPError), a value arriving when
    // the deadline has come, or a caller cancelled meanwhile. The read and the
    // deadline's sleep have both ended when the call returns (the loser is cancelled
    // and awaited). Only a fault outside those passes through (such as TimerFailure
    // of a deadline that cannot be watched).
    boost::asio::awaitable<RealmCompletionLookup> completionLookup(Bytes requestID, Deadline before) const;
    boost::asio::awaitable<std::optional<Bytes>> packet(Bytes requestID, Deadline before) const;
    boost::asio::awaitable<std::optional<Bytes>> completion(Bytes requestID, Deadline before) const;

    // The URL of a resource ("requests", ...) and, for the reads, a request id.
    http::URL resourceURL(std::string_view resource, const std::optional<Bytes>& requestID = {}) const;

private:
    http::HTTPRequest postRequest(std::string_view resource, Bytes token) const;
    http::HTTPRequest getRequest(std::string_view resource, const Bytes& requestID) const;
    boost::asio::awaitable<void> postWithRetry(std::string resource, Bytes token, int expectedStatus) const;

    http::URL origin_;
    std::string realm_;
    Fetch fetch_;
    platform::async::Clock* clock_;
};

// True for the loading failures that the retrying POST retries: time-out, lost
// connection, no network, refused connection.
bool isRetryableLoadingFailure(http::HTTPErrorCode code) noexcept;

}  // namespace velthor::realm_presentation
