#include "http/tls_context.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>

#include "http/client.hpp"

namespace velthor::platform::http {

namespace asio = boost::asio;

namespace {

std::shared_ptr<asio::ssl::context> makeContext(const TestTrustAnchors* anchors) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
        throw HTTPError(HTTPErrorCode::secureConnectionFailed);
    }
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

}  // namespace velthor::platform::http
