/*
 * Answers broker HTTP requests from in-memory tables and sends the pushes that follow from
 * accepted publications. A request enters at respond(), which records it, takes at most one queued
 * fault and otherwise calls handle(); handle() checks the request, updates the tables and hands
 * back the alerts to send. respond() awaits deliver() for each alert before it answers and leaves
 * the unreachable ones to retry() in the background. The server's coroutines and the public
 * functions share the state in Server under one mutex, which is not held across a co_await. One
 * condition variable wakes those waiting for requests or for deliveries.
 */
#include "fakes/broker/fake_broker.hpp"
#include "biscuit/error.hpp"
#include "crypto/error.hpp"
#include "identity/errors.hpp"
#include "platform/failure.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <deque>

#include <nlohmann/json.hpp>

#include "biscuit/token.hpp"
#include "fakes/broker/test_pki.hpp"
#include "identity/keys.hpp"
#include "platform/async/task.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"
#include "platform/push_inbox.hpp"

namespace velthor::testing {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Keeps empty parts: "/v3/realms/R/requests" gives five parts, the first empty, and a trailing
// slash adds an empty sixth. The parts are views into `target`, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view target) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // `<=` rather than `<`: after a trailing slash, start equals the size, and one more pass is
    // needed to add the empty last part.
    while (start <= target.size()) {
        const auto slash = target.find('/', start);
        const auto end = slash == std::string_view::npos ? target.size() : slash;
        parts.push_back(target.substr(start, end - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

// Decoding the key is the whole check. The listed errors become false, so a malformed realm in a
// path leads to a 404 instead of an exception on the server's thread.
bool isRealm(std::string_view realm) {
    return platform::recoverFrom<identity::VelthorIdentityError, crypto::CryptoError>(
        platform::Logger(platform::kLogCategoryRealm), "fake broker realm key", false, [realm] {
            (void)identity::signingPublicKeyFromBase58(realm);
            return true;
        });
}

// The 32 bytes of a canonical unpadded base64url id text.
std::optional<Bytes> decodeID(std::string_view text) {
    // Encoding the bytes again catches texts that decode but are not canonical. 43 characters hold
    // 258 bits for 256 bits of id, so the last character has two spare bits, and without the
    // comparison several texts could name one entry.
    auto bytes = base::decodeBase64URL(text);
    if (!bytes || bytes->size() != 32 || base::encodeBase64URL(*bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

// Base64url has no "/", so the last slash separates realm and id without ambiguity, and two
// different pairs cannot share a key.
std::string key(std::string_view realm, std::span<const std::uint8_t> requestID) {
    return std::string(realm) + "/" + base::encodeBase64URL(requestID);
}

using Answer = LoopbackResponse;

// The push_token text of a verified subscription token; none when the token
// does not parse under the realm's key or carries no text push_token.
std::optional<std::string> subscriptionPushToken(std::string_view realm, std::span<const std::uint8_t> token) {
    // Verifies under the realm key on its own, whatever verifier the options set. With a lenient
    // test verifier a subscription can therefore be accepted and recorded while registering no
    // push token.
    return platform::recoverFrom<identity::VelthorIdentityError, biscuit::BiscuitError, crypto::CryptoError>(
        platform::Logger(platform::kLogCategoryRealm), "fake broker subscription", std::optional<std::string>(),
        [&]() -> std::optional<std::string> {
            const auto rootKey = identity::signingPublicKeyFromBase58(realm);
            const auto parsed = biscuit::parseAndVerify(token, biscuit::RootPublicKey(rootKey));
            for (const auto& block : parsed.blocks()) {
                for (const auto& fact : block.facts) {
                    // Facts of another shape are passed over, and the first match in block order
                    // wins.
                    if (fact.name == "push_token" && fact.terms.size() == 1 && fact.terms[0].asText()) {
                        return *fact.terms[0].asText();
                    }
                }
            }
            return std::nullopt;
        });
}

// A push to send once the request has been handled.
struct Alert {
    std::string pushToken;
    std::string payload;
};

}  // namespace

std::string_view pushDeliveryStatusText(PushDeliveryStatus status) noexcept {
    switch (status) {
        case PushDeliveryStatus::delivered:
            return "delivered";
        case PushDeliveryStatus::unknownToken:
            return "unknownToken";
        case PushDeliveryStatus::notInboxToken:
            return "notInboxToken";
        case PushDeliveryStatus::unreachable:
            return "unreachable";
        case PushDeliveryStatus::refused:
            return "refused";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can still warn when a new status is not handled.
    return "refused";
}

struct FakeBroker::Server {
    explicit Server(Options givenOptions) : options(std::move(givenOptions)) {}

    // Does not suspend and sends nothing itself: alerts are appended to `alerts` for respond() to
    // deliver once the mutex is free again.
    Answer handle(const FakeBrokerRequest& request, std::vector<Alert>& alerts);
    asio::awaitable<LoopbackResponse> respond(FakeBrokerRequest request);
    bool isRegistered(const std::string& pushToken) const;
    asio::awaitable<PushDeliveryStatus> deliver(Alert alert);
    asio::awaitable<void> retry(std::vector<Alert> waiting);

    Options options;
    // Used for delays, push limits and retry pauses when the options name no clock.
    platform::async::ContinuousClock ownClock;
    TestCertificateAuthority authority;

    // Guards the containers below, up to `deliveries`. It is mutable, like the condition variable,
    // so that const readers can lock and wait.
    mutable std::mutex mutex;
    // Signalled both for a new request and for a finished push attempt, so each waiter checks its
    // own count again on waking.
    mutable std::condition_variable arrived;
    std::vector<FakeBrokerRequest> received;
    std::vector<BrokerPost> accepted;
    std::deque<BrokerFault> faults;
    std::map<std::string, Bytes> packets;
    std::map<std::string, Bytes> completions;
    // std::less<> allows a lookup by string_view without building a string first.
    std::map<std::string, std::vector<std::string>, std::less<>> pushTokens;  // by realm
    std::vector<PushDelivery> deliveries;

    // Declared last: destroyed first, so the server's thread has ended before
    // the state its handler uses goes.
    std::optional<LoopbackHttpsServer> http;
};

// The order of the checks decides the status when several things are wrong: path (404), method
// (405), content type (415), empty body (400), then the verifier (401). Nothing is stored until
// all of them have passed, so a refused post leaves only its entry in the received list.
Answer FakeBroker::Server::handle(const FakeBrokerRequest& request, std::vector<Alert>& alerts) {
    const auto parts = splitPath(request.target);
    // "", "v3", "realms", realm, resource [, id]
    if (parts.size() < 5 || parts.size() > 6 || !parts[0].empty() || parts[1] != "v3" || parts[2] != "realms" ||
        request.target.find('?') != std::string::npos) {
        return {404, {}, {}};
    }
    const std::string realm(parts[3]);
    const std::string resource(parts[4]);
    if (!isRealm(realm)) {
        return {404, {}, {}};
    }
    const bool isPostResource =
        resource == "requests" || resource == "completions" || resource == "receipts" || resource == "members";
    if (!isPostResource) {
        return {404, {}, {}};
    }

    // A sixth part means a lookup by id, which only requests and completions support; GET on a
    // receipt id gives 405, not 404.
    if (parts.size() == 6) {
        if (request.method != "GET" || (resource != "requests" && resource != "completions")) {
            return {405, {}, {}};
        }
        const auto id = decodeID(parts[5]);
        if (!id) {
            return {400, {}, {}};
        }
        std::lock_guard lock(mutex);
        const auto& table = resource == "requests" ? packets : completions;
        const auto found = table.find(key(realm, *id));
        if (found == table.end()) {
            return {404, {}, {}};
        }
        // The packet is copied into the answer while the lock is still held, so a later
        // putPacket() cannot change it.
        return {200, found->second, {}};
    }

    if (request.method != "POST") {
        return {405, {}, {}};
    }
    // An exact comparison: a missing header, or one with parameters after the type, gets 415.
    if (request.header("Content-Type") != std::optional<std::string>(std::string(kOctetStream))) {
        return {415, {}, {}};
    }
    if (request.body.empty()) {
        return {400, {}, {}};
    }
    // The conditional yields a temporary in either case, and binding it to a const reference keeps
    // it alive to the end of the function.
    const TokenVerifier& verify = options.verifier ? options.verifier : TokenVerifier(parseAndVerifyRealmToken);
    if (!verify(realm, resource, request.body)) {
        return {401, {}, {}};
    }
    // The verifier, the readers and the subscription check all run before the mutex is taken. The
    // mutex is not recursive, so a hook that calls a public function such as requests() would
    // deadlock if it ran under the lock.
    std::optional<Entry> entry;
    if (resource == "requests" && options.publicationReader) {
        entry = options.publicationReader(realm, request.body);
    } else if (resource == "completions" && options.completionReader) {
        entry = options.completionReader(realm, request.body);
    }
    std::optional<std::string> pushToken;
    if (resource == "members") {
        pushToken = subscriptionPushToken(realm, request.body);
    }
    // One lock covers recording the post, storing its packet and collecting the tokens, so a test
    // that sees the post in posts() also finds its packet and registration in place.
    std::lock_guard lock(mutex);
    accepted.push_back(BrokerPost{realm, resource, request.body});
    if (entry) {
        auto& table = resource == "requests" ? packets : completions;
        // Publishing the same id again replaces the packet, and alerts go out again.
        table[key(realm, entry->requestID)] = entry->packet;
    }
    // An empty push token registers nothing and leaves earlier registrations as they are. A
    // repeated one is kept once, so that a device does not get the same alert twice.
    if (pushToken && !pushToken->empty()) {
        auto& tokens = pushTokens[realm];
        if (std::find(tokens.begin(), tokens.end(), *pushToken) == tokens.end()) {
            tokens.push_back(*pushToken);
        }
    }
    // Needs a packet from the publication reader. Without that hook, publications are accepted but
    // push nothing.
    if (entry && resource == "requests") {
        const auto found = pushTokens.find(realm);
        if (found != pushTokens.end()) {
            const std::string payload = alertPayload(entry->requestID, entry->packet);
            for (const auto& token : found->second) {
                alerts.push_back(Alert{token, payload});
            }
        }
    }
    return {resource == "requests" ? 202 : 204, {}, {}};
}

// Takes the request by value, because a coroutine may suspend and a reference to the caller's
// object might not last.
asio::awaitable<LoopbackResponse> FakeBroker::Server::respond(FakeBrokerRequest request) {
    std::optional<BrokerFault> fault;
    {
        // Recording the request and taking its fault happen under one lock, so faults are matched
        // to requests in the order of requests(). The inner scope ends the lock before anything is
        // awaited.
        std::lock_guard lock(mutex);
        received.push_back(request);
        if (!faults.empty()) {
            fault = faults.front();
            faults.pop_front();
        }
    }
    arrived.notify_all();

    // The delay comes on top of the rest: a fault with a delay and status 503 waits and then
    // answers 503, and one with only a delay waits and is then handled normally.
    if (fault && fault->delay > platform::async::Clock::Duration::zero()) {
        platform::async::Clock& clock = options.clock ? *options.clock : ownClock;
        co_await clock.sleepFor(fault->delay);
    }
    LoopbackResponse answer;
    // If a fault sets several of these, the first in this order wins. None of them reaches
    // handle(), so a faulted post is neither stored nor pushed.
    if (fault && fault->dropConnection) {
        answer.dropConnection = true;
    } else if (fault && fault->status) {
        answer.status = *fault->status;
    } else if (fault && fault->redirectTo) {
        answer.status = 307;
        answer.location = fault->redirectTo;
    } else if (fault && fault->oversizedBody) {
        answer.status = 200;
        answer.body.assign(*fault->oversizedBody, static_cast<std::uint8_t>('x'));
    } else {
        std::vector<Alert> alerts;
        answer = handle(request, alerts);
        std::vector<Alert> unreachable;
        // Deliveries run one after another and the answer waits for them: with the default limit
        // of 5 seconds, three inboxes that accept but stay silent hold it back for about 15
        // seconds.
        for (auto& alert : alerts) {
            // deliver() gets its own copy, which leaves the original to be moved into the retry
            // list.
            if (co_await deliver(alert) == PushDeliveryStatus::unreachable) {
                unreachable.push_back(std::move(alert));
            }
        }
        if (!unreachable.empty() && options.pushRetries > 0) {
            // The shared pointer keeps the lambda copyable without copying the alerts. The lambda
            // is not a coroutine itself: it moves the vector into the parameter of retry(), whose
            // frame then owns it.
            auto later = std::make_shared<std::vector<Alert>>(std::move(unreachable));
            http->runInBackground([this, later]() { return retry(std::move(*later)); });
        }
    }
    answer.contentType = std::string(kOctetStream);
    co_return answer;
}

// Looks through all realms, since a push names only its token. The comparison is by exact text, so
// an uppercase spelling of a token registered in lowercase is not found.
bool FakeBroker::Server::isRegistered(const std::string& pushToken) const {
    std::lock_guard lock(mutex);
    for (const auto& [realm, tokens] : pushTokens) {
        if (std::find(tokens.begin(), tokens.end(), pushToken) != tokens.end()) {
            return true;
        }
    }
    return false;
}

// Registration is checked before the form of the token, so an unregistered text gives unknownToken
// even when it is not hex. Whichever of these statuses results, the attempt is recorded before it
// is returned.
asio::awaitable<PushDeliveryStatus> FakeBroker::Server::deliver(Alert alert) {
    PushDeliveryStatus status = PushDeliveryStatus::delivered;
    const auto token = base::decodeHex(alert.pushToken, base::HexInput::anyCase);
    if (!isRegistered(alert.pushToken)) {
        status = PushDeliveryStatus::unknownToken;
    } else if (!token || !platform::pushInboxPath(*token)) {
        status = PushDeliveryStatus::notInboxToken;
    } else {
        platform::async::Clock& clock = options.clock ? *options.clock : ownClock;
        try {
            // The captured references stay valid because both objects live in this coroutine's
            // frame, which is suspended during the wait.
            auto send = [&token, &alert]() { return platform::deliverToPushInbox(*token, alert.payload); };
            co_await platform::async::withTimeout(clock, options.pushTimeout, std::move(send));
        } catch (const platform::PushInboxError& error) {
            // Only a missing acknowledgement counts as refused; other inbox errors mean
            // unreachable, the one status that is tried again. A timeout below is also refused,
            // since the push may already have reached the inbox.
            status = error.code() == platform::PushInboxErrorCode::notAcknowledged
                         ? PushDeliveryStatus::refused
                         : PushDeliveryStatus::unreachable;
        } catch (const platform::async::DeadlineExceeded&) {
            status = PushDeliveryStatus::refused;
        }
    }
    {
        std::lock_guard lock(mutex);
        deliveries.push_back(PushDelivery{alert.pushToken, alert.payload, status});
    }
    arrived.notify_all();
    co_return status;
}

// The alerts of one publication that found no listener, tried again together
// in rounds, each alert until it gets another answer.
asio::awaitable<void> FakeBroker::Server::retry(std::vector<Alert> waiting) {
    platform::async::Clock& clock = options.clock ? *options.clock : ownClock;
    for (std::size_t round = 0; round < options.pushRetries && !waiting.empty(); ++round) {
        // Sleeps before the first round too, because respond() has only just tried. With 30
        // retries an alert gets up to 31 attempts in all, each with its own entry in the
        // deliveries.
        co_await clock.sleepFor(options.pushRetryInterval);
        std::vector<Alert> still;
        for (auto& alert : waiting) {
            if (co_await deliver(alert) == PushDeliveryStatus::unreachable) {
                still.push_back(std::move(alert));
            }
        }
        waiting = std::move(still);
    }
}

FakeBroker::FakeBroker() : FakeBroker(Options{}) {}

FakeBroker::FakeBroker(Options options) : server_(std::make_unique<Server>(std::move(options))) {
    // The lambda below keeps this reference. It refers to the heap object, whose address does not
    // change, rather than to the unique_ptr.
    Server& server = *server_;
    const TestServerIdentity identity =
        server.authority.issueServerCertificate(server.options.hostNames, server.options.ipAddresses);
    auto respond = [&server](FakeBrokerRequest request) { return server.respond(std::move(request)); };
    // Comes after everything the handler uses is in place, as requests can arrive as soon as the
    // server runs. The port is known only from here on.
    server.http.emplace(identity, server.options.maxRequestBodyBytes, std::move(respond));
    port_ = server.http->port();
}

// Defined here because the unique_ptr needs the complete Server type to destroy it.
FakeBroker::~FakeBroker() = default;

std::size_t FakeBroker::acceptedConnections() const noexcept {
    return server_->http->acceptedConnections();
}

std::size_t FakeBroker::closeIdleConnections() {
    return server_->http->closeIdleConnections();
}

std::string FakeBroker::origin() const {
    // Uses the name and not the address; "localhost" is among the certificate's default host
    // names, so tests that change hostNames must keep it for this origin to match.
    return "https://localhost:" + std::to_string(port_);
}

const std::string& FakeBroker::certificateAuthorityPEM() const noexcept {
    return server_->authority.certificatePEM();
}

// Skips the verifier and sends no push. The realm text is not checked here either, but a GET for
// one that is not a valid key still answers 404.
void FakeBroker::putPacket(std::string_view realm, std::span<const std::uint8_t> requestID, Bytes packet) {
    std::lock_guard lock(server_->mutex);
    server_->packets[key(realm, requestID)] = std::move(packet);
}

void FakeBroker::putCompletion(std::string_view realm, std::span<const std::uint8_t> requestID, Bytes packet) {
    std::lock_guard lock(server_->mutex);
    server_->completions[key(realm, requestID)] = std::move(packet);
}

void FakeBroker::addFault(BrokerFault fault) {
    std::lock_guard lock(server_->mutex);
    server_->faults.push_back(std::move(fault));
}

std::size_t FakeBroker::pendingFaults() const {
    std::lock_guard lock(server_->mutex);
    return server_->faults.size();
}

std::vector<FakeBrokerRequest> FakeBroker::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->received;
}

std::size_t FakeBroker::requestCount() const {
    std::lock_guard lock(server_->mutex);
    return server_->received.size();
}

bool FakeBroker::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(server_->mutex);
    // The wait releases the mutex, which lets the server thread record requests meanwhile. The
    // count runs from the start of the broker, so requests that came before the call are included.
    return server_->arrived.wait_for(lock, limit, [&] { return server_->received.size() >= count; });
}

std::vector<BrokerPost> FakeBroker::posts(std::string_view resource) const {
    std::lock_guard lock(server_->mutex);
    std::vector<BrokerPost> out;
    for (const auto& post : server_->accepted) {
        if (resource.empty() || post.resource == resource) {
            out.push_back(post);
        }
    }
    return out;
}

std::vector<std::string> FakeBroker::pushTokens(std::string_view realm) const {
    std::lock_guard lock(server_->mutex);
    // Uses find because operator[] would insert an entry, which a const function cannot do; an
    // unknown realm gives an empty list.
    const auto found = server_->pushTokens.find(realm);
    return found == server_->pushTokens.end() ? std::vector<std::string>{} : found->second;
}

// Accepts any text. One that is not hex is stored all the same and shows up later as notInboxToken
// when a push is sent to it.
void FakeBroker::registerPushToken(std::string_view realm, std::string pushTokenHex) {
    std::lock_guard lock(server_->mutex);
    auto& tokens = server_->pushTokens[std::string(realm)];
    if (std::find(tokens.begin(), tokens.end(), pushTokenHex) == tokens.end()) {
        tokens.push_back(std::move(pushTokenHex));
    }
}

// The strings are taken by value so that they outlive the first suspension. There is one attempt
// and no retry, even when the inbox is unreachable.
asio::awaitable<PushDeliveryStatus> FakeBroker::sendPush(std::string pushTokenHex, std::string payloadJSON) {
    Alert alert{std::move(pushTokenHex), std::move(payloadJSON)};
    co_return co_await server_->deliver(std::move(alert));
}

std::vector<PushDelivery> FakeBroker::pushDeliveries() const {
    std::lock_guard lock(server_->mutex);
    return server_->deliveries;
}

bool FakeBroker::waitForPushDeliveries(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(server_->mutex);
    // Counts attempts, not alerts: one that is unreachable twice and then delivered adds three.
    return server_->arrived.wait_for(lock, limit, [&] { return server_->deliveries.size() >= count; });
}

std::string FakeBroker::alertPayload(std::span<const std::uint8_t> requestID, std::span<const std::uint8_t> packet) {
    // In nlohmann::json a braced list whose elements are all pairs starting with a string becomes
    // an object, which is why "alert" needs the doubled braces around its single pair.
    const nlohmann::json payload = {
        {"aps",
         {{"alert", {{"title", "Velthor approval requested"}}},
          {"category", "VELTHOR_APPROVAL_REQUEST"},
          {"mutable-content", 1}}},
        {"realm_request", base::encodeBase64URL(packet)},
        {"realm_request_id", base::encodeBase64URL(requestID)},
    };
    return payload.dump();
}

bool FakeBroker::parseAndVerifyRealmToken(std::string_view realm, std::string_view /*resource*/,
                                          std::span<const std::uint8_t> token) {
    // A malformed realm key, an unreadable token and a bad signature all end as false, which
    // handle() answers with 401.
    return platform::recoverFrom<identity::VelthorIdentityError, biscuit::BiscuitError, crypto::CryptoError>(
        platform::Logger(platform::kLogCategoryRealm), "fake broker realm token", false, [&] {
            const auto rootKey = identity::signingPublicKeyFromBase58(realm);
            (void)biscuit::parseAndVerify(token, biscuit::RootPublicKey(rootKey));
            return true;
        });
}

}  // namespace velthor::testing
