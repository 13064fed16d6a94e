#pragma once
// HTTP/1.1 client over TLS: connections kept alive per origin and reused,
// redirects never followed, a time-out per request, response size caps enforced
// while reading, and prompt cancellation through the async runtime.
//
//   HTTPClient client(clock);                 // system trust store
//   HTTPResult result = co_await client.fetch(request);
//
// - The server certificate must chain to a trusted root and name the URL's host
//   (DNS name, or IP address for an IP literal); the DNS name goes out as SNI.
//   Only TLS 1.2 and later are spoken. A URL that is not "https" fails with badURL:
//   nothing is ever sent in the clear.
// - The exchange runs on the caller's executor. Cancelling the awaiting task closes
//   the connection at once and the call fails with TaskCancelled.
// - A response body over `maxResponseBodyBytes` or a header block over
//   `maxResponseHeaderBytes` ends the exchange with dataLengthExceedsMaximum as
//   soon as the limit is crossed; nothing more is read.
// - The time-out of the request runs on the injected clock (the continuous clock in
//   the program, a manual clock in tests) and holds whatever the name lookup does:
//   a lookup still running at the deadline is abandoned (see name_resolver.hpp),
//   never awaited.
// - Connections are kept alive (HTTP/1.1) and reused: after a complete response
//   that lets the connection stay open, it waits idle in the client's pool (at
//   most `maxIdleConnectionsPerOrigin` per origin, for at most
//   `idleConnectionTimeout` on the injected clock) and the next request to the
//   same origin, on the same io_context, takes it instead of opening a new one.
//   A connection is dropped on any failure, when the response asks to close it,
//   and when the server has closed it (checked before reuse). Each connection
//   passed the certificate, host-name and TLS-version checks when it was opened;
//   the caps, the time-out and cancellation apply per request as above.
// - A request on a reused connection that breaks before any byte of the response
//   arrived is sent once more on a new connection, within the same time-out, when
//   its method is idempotent (GET, HEAD, PUT, DELETE, OPTIONS, TRACE); never
//   otherwise: a POST whose body may have reached the server fails with
//   networkConnectionLost.
// - Copies of the client share its TLS settings and its pool; it may be used by
//   several tasks at once. Idle connections are closed with the last copy, or
//   when their io_context shuts down, whichever comes first.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/name_resolver.hpp"
#include "http/types.hpp"
#include "platform/async/clock.hpp"

namespace velthor::http {

struct HTTPClientOptions {
    std::size_t maxResponseBodyBytes = 4 * 1024 * 1024;
    std::size_t maxResponseHeaderBytes = 16 * 1024;
    // Null: the system's getaddrinfo (systemNameResolver()).
    std::shared_ptr<NameResolver> resolver = nullptr;
    // Idle connections kept per origin for later requests; 0: every request opens
    // a connection of its own and closes it.
    std::size_t maxIdleConnectionsPerOrigin = 4;
    // An idle connection is not used again after this long.
    std::chrono::nanoseconds idleConnectionTimeout = std::chrono::seconds(30);
};

// Certificates (PEM, one or more) that replace the system trust store. Only tests
// use it, to reach a loopback server with a certificate of their own CA.
struct TestTrustAnchors {
    std::string certificatesPEM;
};

class HTTPClient {
public:
    // Trusts the system's certificate store, through the process's one TLS
    // context of that trust (tls_context.hpp): the store is read once per process.
    explicit HTTPClient(platform::async::Clock& clock, HTTPClientOptions options = {});
    // Trusts only the given certificates (a context shared with the other users
    // of the same certificates).
    HTTPClient(platform::async::Clock& clock, const TestTrustAnchors& anchors, HTTPClientOptions options = {});

    // Sends the request and returns the whole response, or fails with HTTPError
    // (or TaskCancelled).
    boost::asio::awaitable<HTTPResult> fetch(HTTPRequest request) const;

    const HTTPClientOptions& options() const noexcept { return options_; }

private:
    struct TLS;
    HTTPClient(platform::async::Clock& clock, const TestTrustAnchors* anchors, HTTPClientOptions options);

    platform::async::Clock* clock_;
    HTTPClientOptions options_;
    std::shared_ptr<TLS> tls_;
};

}  // namespace velthor::http
