#pragma once
// HTTP/1.1 client over TLS: one connection per request, redirects never followed,
// a time-out per request, response size caps enforced while reading, and prompt
// cancellation through the async runtime.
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
//   the program, a manual clock in tests).
// - Copies of the client share its TLS settings; it may be used by several tasks at
//   once.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/types.hpp"
#include "platform/async/clock.hpp"

namespace velthor::platform::http {

struct HTTPClientOptions {
    std::size_t maxResponseBodyBytes = 4 * 1024 * 1024;
    std::size_t maxResponseHeaderBytes = 16 * 1024;
};

// Certificates (PEM, one or more) that replace the system trust store. Only tests
// use it, to reach a loopback server with a certificate of their own CA.
struct TestTrustAnchors {
    std::string certificatesPEM;
};

// Tests only: every connection goes to 127.0.0.1 on this port, whatever the
// URL's host and port. The URL's host still goes out as SNI and in "Host", and
// the certificate must still name it, so a loopback server can stand in for a
// named service.
struct TestLoopbackRoute {
    std::uint16_t port = 0;
};

class HTTPClient {
public:
    // Trusts the system's certificate store.
    explicit HTTPClient(async::Clock& clock, HTTPClientOptions options = {});
    // Trusts only the given certificates.
    HTTPClient(async::Clock& clock, const TestTrustAnchors& anchors, HTTPClientOptions options = {});
    // Trusts only the given certificates and connects only to the loopback route.
    HTTPClient(async::Clock& clock, const TestTrustAnchors& anchors, TestLoopbackRoute route,
               HTTPClientOptions options = {});

    // Sends the request and returns the whole response, or fails with HTTPError
    // (or TaskCancelled).
    boost::asio::awaitable<HTTPResult> fetch(HTTPRequest request) const;

    const HTTPClientOptions& options() const noexcept { return options_; }

private:
    struct TLS;

    async::Clock* clock_;
    HTTPClientOptions options_;
    std::shared_ptr<TLS> tls_;
};

}  // namespace velthor::platform::http
