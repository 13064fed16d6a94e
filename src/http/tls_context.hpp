#pragma once
// The TLS client contexts of the process: one per trust configuration, shared by
// every connection made with that trust (HTTPClient's connections, the Fernhop
// relay streams).
//
// A context holds only what all its connections share: TLS 1.2 and later, the
// peer's certificate verified against the trusted roots. What belongs to one
// connection (the host name or IP address the certificate must name, SNI, the
// relay's test-only skip of the check) is set on that connection, never on the
// context, so sharing a context loosens no check.
//
// - No anchors: the system's trust store (OpenSSL's default paths, which
//   honour SSL_CERT_FILE and SSL_CERT_DIR). Made on first use, also under
//   concurrent first calls, and kept until the process ends: the store is read
//   once per process, not once per client or connection.
// - Anchors (tests): only those certificates. Contexts with the same PEM text
//   are shared while any holder keeps one.

#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace velthor::platform::http {

struct TestTrustAnchors;

// Fails with HTTPError secureConnectionFailed when OpenSSL cannot set the
// context up, or the anchors hold no certificate it can read.
std::shared_ptr<boost::asio::ssl::context> clientTLSContext(const TestTrustAnchors* anchors);

}  // namespace velthor::platform::http
