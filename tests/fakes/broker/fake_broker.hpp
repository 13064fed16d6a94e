#pragma once
// A loopback stand-in for a realm's relay broker, for tests.
//
// It serves HTTPS on 127.0.0.1 at an ephemeral port, with a server certificate of
// its own throw-away CA (certificateAuthorityPEM(), for the HTTP client's test
// trust anchors), on a thread of its own. It speaks the broker's HTTP interface:
//
//   POST /v3/realms/<realm>/requests      publication token      202
//   POST /v3/realms/<realm>/completions   completion token       204
//   POST /v3/realms/<realm>/receipts      receipt token          204
//   POST /v3/realms/<realm>/members       subscription token     204
//   GET  /v3/realms/<realm>/requests/<id>     the request packet    200, else 404
//   GET  /v3/realms/<realm>/completions/<id>  the completion packet 200, else 404
//
// <realm> must be the canonical base58 text of a compressed P-256 key and <id> the
// canonical unpadded base64url text of 32 bytes. A POST needs the Content-Type
// "application/octet-stream" (else 415) and a non-empty body (else 400); its token
// goes through the verifier (refused: 401). Accepted tokens are kept in order
// (posts()). The packets served by the two GETs are those put with putPacket() /
// putCompletion(), or read out of accepted publication / completion tokens by the
// reader hooks (default: none). Connections are kept alive between requests
// (HTTP/1.1 keep-alive); acceptedConnections() counts them and
// closeIdleConnections() closes the idle ones, as a server's idle time-out does.
//
// Faults, queued with addFault(), apply to the next requests in arrival order,
// one fault per request: a status to answer instead, a delay slept on the
// broker's clock before answering, a dropped connection (closed without an
// answer), a redirect, or an oversized 200 body. Every received request is
// recorded (requests()), faulted or not.
//
// Pushes, in place of the push service: an accepted "members" subscription whose
// push_token fact is not empty registers that token for its realm (the token
// read from the verified subscription, or given with registerPushToken()). Each
// accepted publication whose packet is known (a publication reader) is pushed
// as an alert (alertPayload) to every token registered for its realm, before
// the 202 is answered. A push goes to the push inbox its token names
// (platform/push_inbox.hpp), at most `pushTimeout` each; every attempt is
// recorded with its status (pushDeliveries()). An alert that finds nobody
// listening at its inbox (unreachable) is tried again after the answer, every
// `pushRetryInterval`, at most `pushRetries` times, until an attempt ends
// otherwise: a push service holds a notification for a device that is offline
// for a while (the app's inbox between two runs). sendPush() pushes any payload
// to a token once, as the push service would: a token no subscription
// registered is unknownToken, and nothing is sent.
//
// The hooks (verifier, readers) run on the broker's thread; every public member
// function may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/broker/loopback_https_server.hpp"
#include "platform/async/clock.hpp"

namespace velthor::testing {

using Bytes = std::vector<std::uint8_t>;

using FakeBrokerRequest = LoopbackRequest;

// An accepted POST: the realm of its path, the resource ("requests",
// "completions", "receipts" or "members") and the token.
struct BrokerPost {
    std::string realm;
    std::string resource;
    Bytes token;
};

enum class PushDeliveryStatus {
    delivered,      // the inbox acknowledged the push
    unknownToken,   // no subscription registered the token
    notInboxToken,  // the token names no push inbox
    unreachable,    // nobody listens at the inbox, or it is not one of this user
    refused,        // the inbox closed without acknowledging, or the time ran out
};

std::string_view pushDeliveryStatusText(PushDeliveryStatus status) noexcept;

struct PushDelivery {
    std::string pushToken;  // lowercase hex
    std::string payload;    // JSON text
    PushDeliveryStatus status = PushDeliveryStatus::unknownToken;
};

struct BrokerFault {
    std::optional<int> status{};               // answer this status, empty body
    platform::async::Clock::Duration delay{};  // wait this long on the broker's clock first
    bool dropConnection = false;               // close after reading the request, no answer
    std::optional<std::string> redirectTo{};   // answer 307 with this Location
    std::optional<std::size_t> oversizedBody{};  // answer 200 with this many bytes
};

class FakeBroker {
public:
    // Decides whether a posted token is acceptable for the realm and resource.
    using TokenVerifier =
        std::function<bool(std::string_view realm, std::string_view resource, std::span<const std::uint8_t> token)>;
    // The request id and packet a token carries (publication: the sealed request
    // packet; completion: the completion packet), if it can be read.
    struct Entry {
        Bytes requestID;
        Bytes packet;
    };
    using TokenReader = std::function<std::optional<Entry>(std::string_view realm, std::span<const std::uint8_t> token)>;

    struct Options {
        std::vector<std::string> hostNames{"localhost"};     // DNS names of the certificate
        std::vector<std::string> ipAddresses{"127.0.0.1"};   // IP addresses of the certificate
        // Clock for fault delays; must outlive the broker. Default: the broker's own
        // continuous clock.
        platform::async::Clock* clock = nullptr;
        // Default: parseAndVerifyRealmToken.
        TokenVerifier verifier{};
        TokenReader publicationReader{};
        TokenReader completionReader{};
        std::size_t maxRequestBodyBytes = 64 * 1024;
        // Limit of one push delivery, on the broker's clock.
        platform::async::Clock::Duration pushTimeout = std::chrono::seconds(5);
        // Further attempts of an alert that found no listener, on the broker's clock.
        platform::async::Clock::Duration pushRetryInterval = std::chrono::seconds(1);
        std::size_t pushRetries = 30;
    };

    FakeBroker();
    explicit FakeBroker(Options options);
    ~FakeBroker();
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::size_t acceptedConnections() const noexcept;
    // Closes the connections waiting for their next request; returns how many.
    std::size_t closeIdleConnections();
    // "https://localhost:<port>".
    std::string origin() const;
    const std::string& certificateAuthorityPEM() const noexcept;

    void putPacket(std::string_view realm, std::span<const std::uint8_t> requestID, Bytes packet);
    void putCompletion(std::string_view realm, std::span<const std::uint8_t> requestID, Bytes packet);

    void addFault(BrokerFault fault);
    std::size_t pendingFaults() const;

    std::vector<FakeBrokerRequest> requests() const;
    std::size_t requestCount() const;
    // Blocks until `count` requests have arrived or `limit` passed (a guard
    // against a hanging test, not a timing assumption). True when they arrived.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Accepted tokens of one resource, or of all resources for an empty name.
    std::vector<BrokerPost> posts(std::string_view resource = {}) const;

    // Push tokens (lowercase hex) registered for a realm, in registration order.
    std::vector<std::string> pushTokens(std::string_view realm) const;
    void registerPushToken(std::string_view realm, std::string pushTokenHex);
    // Delivers `payloadJSON` to the inbox of a registered token, on the caller's
    // executor; records the attempt and answers its status.
    boost::asio::awaitable<PushDeliveryStatus> sendPush(std::string pushTokenHex, std::string payloadJSON);
    std::vector<PushDelivery> pushDeliveries() const;
    // Blocks until `count` push attempts were made or `limit` passed.
    bool waitForPushDeliveries(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // The alert push of a published request: {"aps": {"alert": {"title": ...},
    // "category": "VELTHOR_APPROVAL_REQUEST", "mutable-content": 1},
    // "realm_request": <packet, unpadded base64url>, "realm_request_id": <id,
    // unpadded base64url>}.
    static std::string alertPayload(std::span<const std::uint8_t> requestID, std::span<const std::uint8_t> packet);

    // The default verifier: the token parses as a Biscuit token and its signatures
    // verify under the realm's root key (the realm text is that key in base58).
    static bool parseAndVerifyRealmToken(std::string_view realm, std::string_view resource,
                                         std::span<const std::uint8_t> token);

    struct Server;

private:
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

}  // namespace velthor::testing
