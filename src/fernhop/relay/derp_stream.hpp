#pragma once
// DERPStream: the byte pipe under the relay client, one TLS-over-TCP connection
// to one relay node. It knows nothing of HTTP or frames and keeps no byte buffer.
//
//   auto stream = DERPStream::make(node, {executor, clock, trust});  // nothing sent yet
//   co_await stream->start();          // ready within 15 s, or fails
//   co_await stream->send(frame);      // whole buffers, in the order issued
//   Bytes bytes = co_await stream->receive();   // 1 to 65,536 bytes
//   stream->cancel();
//
// - make() picks the port (derpPort when above 0, else 443; 65,536 or more is
//   refused), the remote host (ipv4, else ipv6, else hostName; "none" counts as
//   absent) and the certificate rule, first that applies: insecureForTests
//   accepts any chain; a certName that is not empty and differs from hostName
//   (exact comparison) is the name checked; else hostName is. The server name
//   (SNI) is hostName even when the connection goes to an address; an address
//   literal as hostName is sent without SNI (RFC 6066 allows names only). A bad
//   port or a host name holding "\r" or "\n" fails with TransportError
//   invalidEndpoint.
// - start() resolves (through the injected NameResolver), connects and does the TLS handshake on the stream's own
//   strand. Exactly one outcome reaches the caller, whatever comes first: ready;
//   the failure (TransportError connectionFailed naming the step and the system's
//   reason, "DERP TLS certificate rejected" for a refused chain); cancel()
//   (TransportError closed); 15 s on the clock without readiness (TransportError
//   timeout, and the connection is cancelled). A cancellation of the awaiting
//   task cancels the connection, so start() then fails with closed.
// - send() queues the buffer in one FIFO that a single writer drains, so that
//   concurrent senders' buffers reach the wire whole and in the order their
//   send() calls began; it returns once the buffer was written. It is not cut
//   short by the awaiting task's cancellation: cancel() ends it.
// - receive(): one read of 1 to 65,536 bytes, one reader at a time. The end of
//   the stream, or any read after cancel(), fails with TransportError closed;
//   other failures with connectionFailed naming the reason. Like send(), only
//   cancel() interrupts a waiting read.
// - cancel() closes the connection (any thread; harmless when repeated). The
//   owner cancels a stream before it lets it go: dropping the last handle
//   without cancel() leaves pending operations to the io_context's shutdown.
// - A stream that checks the relay's certificate offers the TLS session of an
//   earlier stream with the same address, port, server name and checked name
//   on the same trust, which the relay may resume (http/tls_context.hpp); a
//   full handshake checks the certificate as above.
// - The clock only times the readiness wait; tests pass a manual clock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/bytes.hpp"
#include "http/name_resolver.hpp"
#include "fernhop/address/derp.hpp"
#include "platform/async/clock.hpp"

namespace velthor::fernhop {

using base::Bytes;
using base::ByteView;

// The TLS client settings of relay streams: the process's TLS client context of
// one trust configuration (http/tls_context.hpp), which the process's HTTPS
// clients of that trust share. The name a relay's certificate must hold is set
// on each stream.
class DERPTrust {
public:
    // The system's trust store: one for the process, read once.
    static std::shared_ptr<const DERPTrust> systemStore();
    // Only these certificates (PEM) are trusted. For tests, which reach a
    // loopback relay with a certificate of their own throw-away CA.
    static std::shared_ptr<const DERPTrust> testAnchors(const std::string& certificatesPEM);

    struct Context;
    explicit DERPTrust(std::unique_ptr<Context> context);
    ~DERPTrust();
    Context& context() const noexcept { return *context_; }

private:
    std::unique_ptr<Context> context_;
};

class DERPStream : public std::enable_shared_from_this<DERPStream> {
public:
    struct Dependencies {
        boost::asio::any_io_executor executor;  // the stream makes its own strand on it
        platform::async::Clock* clock = nullptr;
        std::shared_ptr<const DERPTrust> trust;  // null: the system store
        // Host-name lookups (a literal never goes to it); null: getaddrinfo.
        std::shared_ptr<http::NameResolver> resolver;
    };

    enum class Verification { acceptAny, certName, hostName };

    static constexpr std::size_t maxReceiveSize = 65'536;
    static constexpr auto readyTimeout = std::chrono::seconds(15);

    static std::shared_ptr<DERPStream> make(const DERPNode& node, Dependencies dependencies);
    ~DERPStream();
    DERPStream(const DERPStream&) = delete;
    DERPStream& operator=(const DERPStream&) = delete;

    boost::asio::awaitable<void> start();
    boost::asio::awaitable<void> send(Bytes bytes);
    boost::asio::awaitable<Bytes> receive();
    void cancel();

    // What make() chose, for tests and diagnostics.
    const std::string& remoteHost() const noexcept;
    std::uint16_t port() const noexcept;
    const std::string& serverName() const noexcept;
    Verification verification() const noexcept;
    // The name the certificate is checked against (empty for acceptAny).
    const std::string& verifiedName() const noexcept;
    // Whether the handshake resumed an earlier stream's TLS session.
    bool resumedSession() const noexcept;

    struct State;

private:
    explicit DERPStream(std::unique_ptr<State> state);
    void finishReady(std::exception_ptr error);
    void writeNext();

    std::unique_ptr<State> state_;
};

}  // namespace velthor::fernhop
