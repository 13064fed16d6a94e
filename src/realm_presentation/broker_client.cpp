#include "realm_presentation/broker_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "identity/base58.hpp"
#include "identity/errors.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"
#include "realm_presentation/realm_log.hpp"
#include "base/base64.hpp"
#include "schema/failures.hpp"
#include "platform/failure.hpp"

namespace velthor::realm_presentation {

namespace asio = boost::asio;
namespace async = platform::async;
using schema::RealmRequestError;

namespace {

constexpr std::size_t kRealmKeyBytes = 33;
constexpr std::string_view kOctetStream = "application/octet-stream";

// True for the failures that count as "no answer" of the broker: the client's own
// RealmRequestError and the loading function's HTTPError.
bool isNoAnswer(const std::exception_ptr& error) {
    return platform::failureIs<RealmRequestError, http::HTTPError>(error);
}

// Cancels a task when dropped.
template <class T>
struct CancelOnExit {
    async::Task<T> task;
    ~CancelOnExit() { task.cancel(); }
};

// The deadline forms: `operation` (a read of the broker) raced against `deadline`
// on `clock` with withDeadline, so that both children of the race have ended when
// this returns (the deadline's sleep on the caller's clock included). The read runs
// as a task of its own that the race's child joins and cancels when it ends: the
// race returns at its deadline even when the loading function ignores its
// cancellation; such a read may end later, on its own copy of the client.
//
// The fallback stands for a passed deadline (nothing is started), the deadline
// coming first, a "no answer" failure of the read, a value that arrives when the
// deadline has come, and a caller cancelled by the end of the race. Any other
// failure (a timer failure, a fault) passes through.
template <class T, class Operation>
asio::awaitable<T> valueBeforeDeadline(async::Clock& clock, async::Clock::TimePoint deadline, T fallback,
                                       Operation operation) {
    if (co_await async::isCancelled() || !(clock.now() < deadline)) {
        co_return fallback;
    }
    auto executor = async::detail::unboundExecutor(co_await asio::this_coro::executor);
    auto read = [executor, operation = std::move(operation)]() mutable -> asio::awaitable<T> {
        const CancelOnExit<T> reading{async::spawn(executor, std::move(operation))};
        co_return co_await reading.task.value();
    };
    std::optional<T> value;
    std::exception_ptr error;
    try {
        auto race = async::withDeadline(clock, deadline, std::move(read));
        value.emplace(co_await std::move(race));
    } catch (...) {
        error = std::current_exception();
    }
    const bool cancelled = co_await async::isCancelled();
    if (error && !(cancelled && platform::isCancellation(error)) &&
        !platform::failureIs<async::DeadlineExceeded>(error) && !isNoAnswer(error)) {
        std::rethrow_exception(error);
    }
    if (!value || cancelled || !(clock.now() < deadline)) {
        co_return fallback;
    }
    co_return std::move(*value);
}

}  // namespace

bool isRetryableLoadingFailure(http::HTTPErrorCode code) noexcept {
    return code == http::HTTPErrorCode::timedOut || code == http::HTTPErrorCode::networkConnectionLost ||
           code == http::HTTPErrorCode::notConnectedToInternet || code == http::HTTPErrorCode::cannotConnectToHost;
}

RealmBrokerClient::RealmBrokerClient(http::URL origin, std::string realm, Fetch fetch, async::Clock& clock)
    : origin_(std::move(origin)), realm_(std::move(realm)), fetch_(std::move(fetch)), clock_(&clock) {
    // The realm text becomes a path segment: only the canonical base58 text of a
    // compressed key may stand there.
    if (!identity::base58DecodeCanonical(realm_, kRealmKeyBytes)) {
        identity::throwIdentityError(identity::VelthorIdentityErrorCode::invalidRootPublicKey);
    }
}

http::URL RealmBrokerClient::resourceURL(std::string_view resource, const std::optional<Bytes>& requestID) const {
    std::string path = "v3/realms/" + realm_ + "/" + std::string(resource);
    if (requestID) {
        path += "/" + base::encodeBase64URL(*requestID);
    }
    return origin_.appendingPath(path);
}

http::HTTPRequest RealmBrokerClient::postRequest(std::string_view resource, Bytes token) const {
    http::HTTPRequest request(resourceURL(resource));
    request.timeout = defaultTimeout;
    request.method = "POST";
    request.body = std::move(token);
    request.headers.push_back(http::HTTPHeaderField{"Content-Type", std::string(kOctetStream)});
    return request;
}

http::HTTPRequest RealmBrokerClient::getRequest(std::string_view resource, const Bytes& requestID) const {
    http::HTTPRequest request(resourceURL(resource, requestID));
    request.timeout = defaultTimeout;
    return request;
}

asio::awaitable<void> RealmBrokerClient::postWithRetry(std::string resource, Bytes token, int expectedStatus) const {
    http::HTTPRequest request = postRequest(resource, std::move(token));
    request.timeout = postTimeout;
    // Copies: the call may outlive the client it was made on.
    const Fetch fetch = fetch_;
    async::Clock& clock = *clock_;
    for (int attempt = 0;; ++attempt) {
        const bool mayRetry = attempt + 1 < maxAttempts;
        std::optional<int> status;
        try {
            const http::HTTPResult result = co_await fetch(request);
            status = result.response.statusCode;
        } catch (const http::HTTPError& failure) {
            if (!mayRetry || !isRetryableLoadingFailure(failure.code())) {
                throw;
            }
        }
        if (status) {
            if (*status == expectedStatus) {
                co_return;
            }
            const bool retryableStatus =
                *status == 408 || *status == 500 || *status == 502 || *status == 503 || *status == 504;
            if (!mayRetry || !retryableStatus) {
                throw RealmRequestError::publicationRejected(*status);
            }
        }
        co_await clock.sleepUntil(clock.now() + retryPauseUnit * (attempt + 1));
    }
}

asio::awaitable<void> RealmBrokerClient::publish(Bytes publicationToken) const {
    co_await postWithRetry("requests", std::move(publicationToken), publishStatus);
}

asio::awaitable<void> RealmBrokerClient::complete(Bytes completionToken) const {
    co_await postWithRetry("completions", std::move(completionToken), postStatus);
}

asio::awaitable<void> RealmBrokerClient::receipt(Bytes receiptToken) const {
    http::HTTPRequest request = postRequest("receipts", std::move(receiptToken));
    request.timeout = receiptTimeout;
    const auto result = co_await fetch_(std::move(request));
    if (result.response.statusCode != postStatus) {
        throw RealmRequestError::unavailable();
    }
}

asio::awaitable<void> RealmBrokerClient::registerSubscription(Bytes subscriptionToken) const {
    http::HTTPRequest request = postRequest("members", std::move(subscriptionToken));
    request.timeout = registerTimeout;
    const auto result = co_await fetch_(std::move(request));
    if (result.response.statusCode != postStatus) {
        throw RealmRequestError::publicationRejected(result.response.statusCode);
    }
}

asio::awaitable<Bytes> RealmBrokerClient::packet(Bytes requestID) const {
    http::HTTPRequest request = getRequest("requests", requestID);
    request.timeout = packetTimeout;
    auto result = co_await fetch_(std::move(request));
    const std::size_t size = result.body.size();
    if (result.response.statusCode != 200 || size < minPacketBytes || size > maxPacketBytes) {
        throw RealmRequestError::expired();
    }
    co_return std::move(result.body);
}

asio::awaitable<std::optional<Bytes>> RealmBrokerClient::completion(Bytes requestID) const {
    http::HTTPRequest request = getRequest("completions", requestID);
    request.timeout = completionTimeout;
    auto result = co_await fetch_(std::move(request));
    const int status = result.response.statusCode;
    if (status == 404) {
        co_return std::nullopt;
    }
    if (status != 200 || result.body.empty() || result.body.size() > maxCompletionBytes) {
        throw RealmRequestError::unavailable();
    }
    co_return std::move(result.body);
}

asio::awaitable<RealmCompletionLookup> RealmBrokerClient::completionLookup(Bytes requestID, Deadline before) const {
    // The operation and the race are named before the co_await: GCC 12 mishandles
    // temporaries with destructors inside a co_await expression.
    auto operation = [client = *this, requestID = std::move(requestID)]() -> asio::awaitable<RealmCompletionLookup> {
        auto lookup = [](RealmBrokerClient client, Bytes requestID) -> asio::awaitable<RealmCompletionLookup> {
            auto packet = co_await client.completion(requestID);
            co_return packet ? RealmCompletionLookup::found(std::move(*packet)) : RealmCompletionLookup::open();
        };
        auto recovered = platform::recoverFromAsync<RealmServiceErrors>(
            realmLog(), "broker completion lookup", RealmCompletionLookup::unavailable(), lookup(client, requestID));
        co_return co_await std::move(recovered);
    };
    auto race = valueBeforeDeadline(*clock_, before, RealmCompletionLookup::unavailable(), std::move(operation));
    co_return co_await std::move(race);
}

asio::awaitable<std::optional<Bytes>> RealmBrokerClient::completion(Bytes requestID, Deadline before) const {
    const auto lookup = co_await completionLookup(std::move(requestID), before);
    if (lookup.kind() == RealmCompletionLookup::Kind::found) {
        co_return lookup.packet();
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Bytes>> RealmBrokerClient::packet(Bytes requestID, Deadline before) const {
    auto operation = [client = *this, requestID = std::move(requestID)]() -> asio::awaitable<std::optional<Bytes>> {
        auto recovered = platform::recoverFromAsync<RealmServiceErrors>(realmLog(), "broker packet lookup",
                                                                       std::optional<Bytes>(), client.packet(requestID));
        co_return co_await std::move(recovered);
    };
    auto race = valueBeforeDeadline(*clock_, before, std::optional<Bytes>(), std::move(operation));
    co_return co_await std::move(race);
}

}  // namespace velthor::realm_presentation
