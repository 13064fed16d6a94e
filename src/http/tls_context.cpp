#include "http/tls_context.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/client.hpp"

namespace velthor::http {

namespace asio = boost::asio;

namespace {

// The resumable sessions of one context by peer, newest last; the context's
// ex-data, freed with it.
class SessionCache {
public:
    SessionCache() = default;
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;
    ~SessionCache() {
        for (auto& [peer, sessions] : peers_) {
            for (SSL_SESSION* session : sessions) SSL_SESSION_free(session);
        }
    }

    // Takes over the reference.
    void keep(const std::string& peer, SSL_SESSION* session) {
        std::lock_guard lock(mutex_);
        auto found = peers_.find(peer);
        if (found == peers_.end()) {
            if (peers_.size() >= kTLSSessionPeers) forget(order_.front());
            found = peers_.emplace(peer, std::deque<SSL_SESSION*>{}).first;
            order_.push_back(peer);
        }
        auto& sessions = found->second;
        sessions.push_back(session);
        while (sessions.size() > kTLSSessionsPerPeer) {
            SSL_SESSION_free(sessions.front());
            sessions.pop_front();
        }
    }

    // The newest session of the peer that can still be resumed, taken out
    // (the caller owns the reference); null when there is none.
    SSL_SESSION* take(const std::string& peer) {
        std::lock_guard lock(mutex_);
        auto found = peers_.find(peer);
        if (found == peers_.end()) return nullptr;
        auto& sessions = found->second;
        const auto now = static_cast<long>(std::time(nullptr));
        SSL_SESSION* chosen = nullptr;
        while (chosen == nullptr && !sessions.empty()) {
            SSL_SESSION* session = sessions.back();
            sessions.pop_back();
            if (SSL_SESSION_is_resumable(session) == 1 &&
                SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) > now) {
                chosen = session;
            } else {
                SSL_SESSION_free(session);
            }
        }
        if (sessions.empty()) forget(peer);
        return chosen;
    }

private:
    void forget(std::string peer) {
        auto found = peers_.find(peer);
        if (found != peers_.end()) {
            for (SSL_SESSION* session : found->second) SSL_SESSION_free(session);
            peers_.erase(found);
        }
        std::erase(order_, peer);
    }

    std::mutex mutex_;
    std::map<std::string, std::deque<SSL_SESSION*>> peers_;
    std::deque<std::string> order_;  // peers, oldest first
};

void freeSessionCache(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<SessionCache*>(pointer);
}
void freePeerName(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(pointer); }

int sessionCacheIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSessionCache);
    return index;
}
int peerNameIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freePeerName);
    return index;
}

SessionCache* sessionCacheOf(SSL* connection) {
    return static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), sessionCacheIndex()));
}

// OpenSSL's new-session callback, for a named peer whose chain and name this
// connection verified. The cache keeps a copy: the connection's own session
// object is marked unresumable when the connection ends without a TLS close,
// as a relay stream does; a TLS 1.3 ticket stands on its own (RFC 8446
// section 4.6.1), and TLS 1.2 no longer ties resumption to an orderly close
// (RFC 5246 section 7.2.1). Returns 0: OpenSSL keeps its own reference.
int keepSession(SSL* connection, SSL_SESSION* session) {
    const auto* peer = static_cast<const std::string*>(SSL_get_ex_data(connection, peerNameIndex()));
    SessionCache* cache = sessionCacheOf(connection);
    if (peer == nullptr || cache == nullptr) return 0;
    if ((SSL_get_verify_mode(connection) & SSL_VERIFY_PEER) == 0 || SSL_get_verify_result(connection) != X509_V_OK) {
        return 0;
    }
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->keep(*peer, copy);
    return 0;
}

std::shared_ptr<asio::ssl::context> makeContext(const TestTrustAnchors* anchors) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 || sessionCacheIndex() < 0 ||
        peerNameIndex() < 0) {
        throw HTTPError(HTTPErrorCode::secureConnectionFailed);
    }
    auto cache = std::make_unique<SessionCache>();
    if (SSL_CTX_set_ex_data(native, sessionCacheIndex(), cache.get()) != 1) {
        throw HTTPError(HTTPErrorCode::secureConnectionFailed);
    }
    cache.release();  // the context frees it
    // OpenSSL's own client cache is not used: the sessions are kept by peer here.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, keepSession);
    context->set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code error;
    if (anchors != nullptr) {
        context->add_certificate_authority(
            asio::buffer(anchors->certificatesPEM.data(), anchors->certificatesPEM.size()), error);
    } else {
        context->set_default_verify_paths(error);
    }
    if (error) throw HTTPError(HTTPErrorCode::secureConnectionFailed);
    return context;
}

// Test anchors by their PEM text, held weakly: a context lives as long as a
// client or stream uses it, and a later use of the same anchors while it lives
// gets the same one.
std::shared_ptr<asio::ssl::context> anchoredContext(const TestTrustAnchors& anchors) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<asio::ssl::context>> contexts;
    std::lock_guard lock(mutex);
    std::erase_if(contexts, [](const auto& entry) { return entry.second.expired(); });
    if (auto shared = contexts[anchors.certificatesPEM].lock()) return shared;
    auto made = makeContext(&anchors);
    contexts[anchors.certificatesPEM] = made;
    return made;
}

}  // namespace

std::shared_ptr<asio::ssl::context> clientTLSContext(const TestTrustAnchors* anchors) {
    if (anchors != nullptr) return anchoredContext(*anchors);
    // A function-local static: made once, also under concurrent first calls; a
    // failed attempt leaves it unmade for the next call.
    static const std::shared_ptr<asio::ssl::context> system = makeContext(nullptr);
    return system;
}

void offerTLSSession(SSL* connection, const std::string& peer) {
    delete static_cast<std::string*>(SSL_get_ex_data(connection, peerNameIndex()));
    SSL_set_ex_data(connection, peerNameIndex(), nullptr);
    auto name = std::make_unique<std::string>(peer);
    if (SSL_set_ex_data(connection, peerNameIndex(), name.get()) != 1) return;
    name.release();  // the connection frees it
    SessionCache* cache = sessionCacheOf(connection);
    if (cache == nullptr) return;
    if (SSL_SESSION* session = cache->take(peer)) {
        SSL_set_session(connection, session);
        SSL_SESSION_free(session);
    }
}

}  // namespace velthor::http
