/*
 * Builds, signs and sends the session's requests and turns the replies into JSON values. request()
 * moves onto the actor and runs send(), which resolves the path, draws a MAC header from the
 * shared RequestAuthentication state, seals the body of an authenticated request and checks the
 * reply before reading it. close() can clear that state while send() waits for the transport, so
 * send() tests the closed flag again afterwards. openSession() fixes the order of a start: read
 * the token, create the session, sign in, load the keysets, and hand the session out only when
 * these steps have succeeded.
 */
#include "core/vault/native_session.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#include "core/vault/errors.hpp"
#include "core/vault/settings.hpp"
#include "crypto/hash.hpp"
#include "http/url_reference.hpp"
#include "platform/async/errors.hpp"

namespace velthor::core::vault {

namespace {

// The leading decimal number of `text`, consuming it; 0 when there is none.
unsigned long leadingNumber(std::string_view& text) {
    unsigned long value = 0;
    std::size_t used = 0;
    // Nine digits at most keep the value at or below 999999999, which fits a 32-bit unsigned long.
    // Further digits stay in the text: "1234567890.1" gives 123456789 and leaves "0.1", where the
    // caller finds no dot and stops.
    while (used < text.size() && text[used] >= '0' && text[used] <= '9' && used < 9) {
        value = value * 10 + static_cast<unsigned long>(text[used] - '0');
        ++used;
    }
    text.remove_prefix(used);
    return value;
}

// Takes up to three numbers from the kernel release and stops at the first one not followed by a
// dot. "6.8.0-45-generic" gives 6.8.0, and "5.15" gives 5.15.0 because parts not reached stay 0.
// The result has two dots even when uname fails.
std::string kernelVersion() {
    utsname name{};
    if (::uname(&name) != 0) {
        return "0.0.0";
    }
    std::string_view release(name.release);
    unsigned long parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        parts[i] = leadingNumber(release);
        // The empty test must come first, since front() on an empty string_view is undefined.
        if (release.empty() || release.front() != '.') {
            break;
        }
        release.remove_prefix(1);
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

// Only the presence of a body counts, not its content: an empty object or a JSON null still makes
// a POST.
std::string methodFor(const std::optional<NativeValue>& body) {
    return body ? "POST" : "GET";
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace

// ---- Request MAC ----

std::string requestMACInput(std::string_view sessionID, std::string_view method, const http::URL& url,
                            std::int64_t counter) {
    std::string input;
    input.append(sessionID).append("|").append(method).append("|");
    // The question mark is written even when the URL has no query, so the text then ends its path
    // with a bare "?" before "|v1|". The scheme is not part of the text.
    input.append(url.host()).append(url.path()).append("?").append(url.query().value_or(""));
    input.append("|v1|").append(std::to_string(counter));
    return input;
}

std::string requestMACHeader(ByteView macKey, std::string_view sessionID, std::string_view method,
                             const http::URL& url, std::int64_t counter) {
    const std::string input = requestMACInput(sessionID, method, url, counter);
    // The MAC has 32 bytes, of which the first 12 are sent; 96 bits make exactly 16 base64url
    // characters. The counter in the visible prefix must be the one that went into the MAC input.
    const auto mac = crypto::hmacSha256(
        macKey, ByteView(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    return "v1|" + std::to_string(counter) + "|" + encodeBase64URL(ByteView(mac.data(), 12));
}

// Has no await, so on the actor no other request can come between reading the counter and
// advancing it. That is what keeps two requests from using the same value.
std::string takeRequestMAC(RequestAuthentication& state, std::string_view method, const http::URL& url) {
    if (!state.macKey || !state.sessionID || state.counter >= settings::kCounterLimit) {
        fail(protocol::OnePasswordErrorCode::locked);
    }
    std::string header = requestMACHeader(*state.macKey, *state.sessionID, method, url, state.counter);
    // Advanced only once the header exists, so an exception while building it leaves the value
    // unused.
    ++state.counter;
    return header;
}

// The local static is set up on the first call, also when threads race for it, and the returned
// reference stays valid after the call.
const std::string& operatingSystemVersion() {
    static const std::string version = kernelVersion();
    return version;
}

// The fields go by position: the three bars after the device ID enclose two empty fields, which
// must stay so that the later ones keep their places.
std::string opUserAgent(std::string_view deviceID) {
    std::string out = "1|SDK|";
    out.append(settings::kClientVersion).append("|").append(deviceID).append("|||Fetch API|Fetch API|");
    out.append(settings::kPlatformName).append("|").append(operatingSystemVersion()).append("|");
    out.append(settings::kArchitecture);
    return out;
}

// ---- Session ----

NativeSession::NativeSession(const asio::any_io_executor& executor, http::URL origin, std::string deviceID,
                             NativeTransport transport)
    : Actor(executor), origin_(std::move(origin)), deviceID_(std::move(deviceID)), transport_(std::move(transport)) {}

// Sessions have to be owned by a shared_ptr, as they are here, because request() and close() call
// shared_from_this(), which throws on an object without such an owner.
std::shared_ptr<NativeSession> NativeSession::create(const asio::any_io_executor& executor,
                                                     std::string_view signInAddress, std::string deviceID,
                                                     NativeTransport transport) {
    auto origin = http::URL::parse("https://" + std::string(signInAddress));
    if (!origin) {
        fail(protocol::OnePasswordErrorCode::invalidToken);
    }
    return std::make_shared<NativeSession>(executor, std::move(*origin), std::move(deviceID), std::move(transport));
}

// The arguments move into the closure and self goes with them, so the session lives until the work
// is done even if the caller drops its pointer. The closure is mutable because its captures are
// moved on into send().
asio::awaitable<NativeValue> NativeSession::request(std::string path, std::optional<NativeValue> body,
                                                    bool authenticated, bool ignoresReply) {
    auto self = shared_from_this();
    auto body_ = [self, path = std::move(path), body = std::move(body), authenticated,
                  ignoresReply]() mutable -> asio::awaitable<NativeValue> {
        co_return co_await self->send(std::move(path), std::move(body), authenticated, ignoresReply);
    };
    co_return co_await onActor(std::move(body_));
}

// Must run on the actor, which request() sees to. From the first closed test to the transport call
// there is no await, so the checks, the counter step and the sealing see one unchanged state.
asio::awaitable<NativeValue> NativeSession::send(std::string path, std::optional<NativeValue> body,
                                                 bool authenticated, bool ignoresReply) {
    // 1.
    co_await platform::async::throwIfCancelled();
    if (closed_) {
        fail(protocol::OnePasswordErrorCode::locked);
    }
    // 2.
    const auto url = http::resolveReference(origin_, path);
    // Tests the resolved URL and not the path, because a reference can bring its own host (two
    // leading slashes) or its own scheme. Refusing here comes before a counter value is drawn and
    // before the session ID is put into a header.
    if (!url || url->host() != origin_.host() || url->scheme() != "https") {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    // 3 and 4.
    http::HTTPRequest request(*url);
    request.method = methodFor(body);
    request.timeout = settings::kRequestTimeout;
    request.headers = {
        {"Accept", "application/json"},
        {"OP-Data-Consistency", std::string(settings::kDataConsistency)},
        {"OP-User-Agent", opUserAgent(deviceID_)},
        {"X-AgileBits-Client", std::string(settings::kClientIdentifier)},
        {"User-Agent", std::string(settings::kUserAgent)},
    };
    // Depends on the ID alone and not on the authenticated flag, so a plain request made once the
    // ID is set carries it too.
    if (authentication_.sessionID) {
        request.headers.push_back({"X-AgileBits-Session-ID", *authentication_.sessionID});
    }
    // The MAC covers session ID, method, host, path, query and counter but not the body. It is
    // taken before the sealing, so a failed sealing leaves a gap in the counter values and not a
    // repeated one.
    if (authenticated) {
        // 5. The counter value is used up from here on.
        request.headers.push_back({"X-AgileBits-MAC", takeRequestMAC(authentication_, request.method, *url)});
        if (body) {
            // Taking the MAC has proved only the MAC key and the session ID; the session key is a
            // separate member and needs its own test before it is dereferenced.
            if (!sessionKey_ || !authentication_.sessionID) {
                fail(protocol::OnePasswordErrorCode::locked);
            }
            const NativeEnvelope sealed = seal(*body, *sessionKey_, *authentication_.sessionID);
            request.body = bytesOf(writeNativeEnvelope(sealed));
            request.headers.push_back({"Content-Type", "application/json"});
        }
    } else if (body) {
        // 6.
        request.body = bytesOf(writeNativeValue(*body));
        request.headers.push_back({"Content-Type", "application/json"});
    }

    // 7. Other operations of the session may run while this one waits.
    http::HTTPResult reply = co_await transport_(std::move(request));

    // 8.
    co_await platform::async::throwIfCancelled();
    // Comes before the status tests, so a reply to a closed session is reported as locked whatever
    // its status.
    if (closed_) {
        fail(protocol::OnePasswordErrorCode::locked);
    }
    // 9.
    const int status = reply.response.statusCode;
    if (status == 401 || status == 403) {
        fail(protocol::OnePasswordErrorCode::sessionRejected);
    }
    if (status < 200 || status > 299) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    // 10.
    if (reply.body.size() > settings::kMaxBodyBytes) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    // 11.
    if (ignoresReply) {
        // Status and size have been checked by now, so ignoring a reply covers only its content: a
        // 500 still fails.
        co_return NativeValue(nullptr);
    }
    // 12.
    if (authenticated) {
        // An authenticated request without a body gets this far without a test of the session key,
        // so it is tested before it opens the reply.
        if (!sessionKey_ || !authentication_.sessionID) {
            fail(protocol::OnePasswordErrorCode::locked);
        }
        const NativeEnvelope envelope = readNativeEnvelope(ByteView(reply.body));
        co_return open(envelope, *sessionKey_, *authentication_.sessionID);
    }
    // 13.
    co_return readNativeValue(ByteView(reply.body));
}

// Writes the members directly, so the caller must be on the actor or be the only user of the
// session. A second call finds the members already empty and changes nothing.
void NativeSession::closeNow() noexcept {
    closed_ = true;
    sessionKey_.reset();
    authentication_.macKey.reset();
    authentication_.sessionID.reset();
    accountID_.reset();
    keys_.clear();
    loadedVaults_.clear();
}

// Does not abort a request that is waiting for its reply; that request finds the closed flag when
// it resumes.
asio::awaitable<void> NativeSession::close() {
    auto self = shared_from_this();
    auto stretch = [self] { self->closeNow(); };
    co_await isolated(std::move(stretch));
}

asio::awaitable<NativeSession::Observation> NativeSession::observe() const {
    // The values are copied in one stretch on the actor, so they belong to the same moment. The
    // closure holds only this, so the caller must keep the session alive until the call returns.
    auto stretch = [this] {
        Observation observation;
        observation.counter = authentication_.counter;
        observation.closed = closed_;
        observation.sessionID = authentication_.sessionID;
        observation.accountID = accountID_;
        observation.hasSessionKey = sessionKey_.has_value();
        observation.hasMACKey = authentication_.macKey.has_value();
        for (const auto& [kid, key] : keys_.aes) {
            observation.aesKids.push_back(kid);
        }
        for (const auto& [kid, key] : keys_.rsa) {
            observation.rsaKids.push_back(kid);
        }
        observation.loadedVaults.insert(loadedVaults_.begin(), loadedVaults_.end());
        return observation;
    };
    co_return co_await isolated(std::move(stretch));
}

// ---- Token opening ----

asio::awaitable<void> openCreatedSession(std::shared_ptr<NativeSession> session, const ServiceToken& token,
                                         const SRPFunction& srp) {
    std::exception_ptr failure;
    try {
        co_await session->signIn(token, srp);
        co_await session->loadKeysets();
    } catch (...) {
        // Catches everything, whatever its type, and keeps the original exception object, so the
        // caller gets the same error after the session has been closed.
        failure = std::current_exception();
    }
    if (failure) {
        // Nobody else holds the session and none of its operations runs any
        // more, so it is closed in place: an actor hop would itself fail when
        // this task was cancelled, and the session must be closed then too.
        session->closeNow();
        std::rethrow_exception(failure);
    }
}

asio::awaitable<std::shared_ptr<NativeSession>> openSession(asio::any_io_executor executor, SecretBytes token,
                                                            SRPFunction srp, NativeTransport transport,
                                                            SignInAddresses accepted) {
    std::optional<ServiceToken> decoded(readServiceToken(token, accepted));
    // The raw token is cleared once decoded, before the first wait. The decoded token and srp stay
    // in this coroutine's frame, because openCreatedSession() takes both by reference across its
    // awaits.
    token.clear();
    auto session = NativeSession::create(executor, decoded->signInAddress, decoded->deviceUuid, std::move(transport));
    co_await openCreatedSession(session, *decoded, srp);
    co_return session;
}

}  // namespace velthor::core::vault
