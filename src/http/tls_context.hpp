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
//
// Session resumption (RFC 8446 section 2.2): a connection that names its peer
// with offerTLSSession() offers a session that an earlier verified handshake
// with the same peer, on the same context, established; the server may resume
// it (no certificate is sent then: the session carries the verification of
// that earlier handshake) or fall back to a full handshake, which checks the
// certificate and name again. Only sessions of handshakes whose certificate
// chain and name were verified are kept, each is offered once (RFC 8446
// appendix C.4), and at most kTLSSessionsPerPeer per peer and kTLSSessionPeers
// peers per context are kept; expired ones are dropped.

#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace velthor::http {

struct TestTrustAnchors;

// Fails with HTTPError secureConnectionFailed when OpenSSL cannot set the
// context up, or the anchors hold no certificate it can read.
std::shared_ptr<boost::asio::ssl::context> clientTLSContext(const TestTrustAnchors* anchors);

inline constexpr std::size_t kTLSSessionsPerPeer = 2;
inline constexpr std::size_t kTLSSessionPeers = 64;

// Before the handshake of a connection made on a context of clientTLSContext():
// names the peer (everything that decides what the handshake checks: the
// address dialled, the server name sent, the name the certificate must hold)
// and offers the newest kept session of that peer, if any. The sessions that
// this connection's server hands out afterwards are kept under that peer
// while the connection's chain and name check passed.
void offerTLSSession(ssl_st* connection, const std::string& peer);

}  // namespace velthor::http
