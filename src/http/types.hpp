#pragma once
// The values of one HTTP exchange and its typed failures.
//
// An HTTPRequest is built once and may be sent several times unchanged. Its
// header list holds only the fields that the caller sets; the client adds
// "Host", "Content-Length" and "Connection" itself and refuses them (and any
// field that is no valid token/value pair) in the list.
//
// HTTPError carries an HTTPErrorCode whose raw values are the URL-loading codes
// the callers' retry rules are written against (-1001 time-out, -1004 cannot
// connect to host, -1005 network connection lost, -1009 not connected to the
// internet, and so on). A cancelled request fails with the async runtime's
// TaskCancelled, never with an HTTPError.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/url.hpp"
#include "platform/error.hpp"

namespace velthor::http {

using Bytes = std::vector<std::uint8_t>;

struct HTTPHeaderField {
    std::string name;
    std::string value;

    bool operator==(const HTTPHeaderField&) const = default;
};

struct HTTPRequest {
    explicit HTTPRequest(URL url) : url(std::move(url)) {}

    URL url;
    std::string method = "GET";
    std::vector<HTTPHeaderField> headers;
    Bytes body;
    // The whole exchange (name lookup, connection, TLS, request and response) must
    // end within this time, else it fails with timedOut.
    std::chrono::nanoseconds timeout = std::chrono::seconds(60);
    // When set, the exchange also fails with timedOut once it has stayed idle
    // this long: counted from its start, and again from every part of the
    // response that arrives (and from the connection being ready).
    std::optional<std::chrono::nanoseconds> idleTimeout;

    bool operator==(const HTTPRequest&) const = default;
};

struct HTTPResponse {
    int statusCode = 0;
    std::vector<HTTPHeaderField> headers;  // in the order received

    // The first field of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

// A completed exchange: whatever the status, a 3xx included (redirects are never
// followed).
struct HTTPResult {
    Bytes body;
    HTTPResponse response;
};

enum class HTTPErrorCode : int {
    invalidRequest = -1,               // a header field the client cannot send as given
    badURL = -1000,                    // the URL cannot be sent (not http(s), bad host)
    timedOut = -1001,                  // the request's time-out passed
    cannotFindHost = -1003,            // the host name does not resolve
    cannotConnectToHost = -1004,       // no address of the host accepted a connection
    networkConnectionLost = -1005,     // the connection broke before the response was whole
    notConnectedToInternet = -1009,    // no route to any network
    badServerResponse = -1011,         // the response is not HTTP/1.x as expected
    dataLengthExceedsMaximum = -1103,  // the response is larger than the client accepts
    secureConnectionFailed = -1200,    // the TLS handshake failed
    serverCertificateUntrusted = -1202,  // the certificate chain or host name did not verify
};

// The platform raw value of the code.
constexpr int rawValue(HTTPErrorCode code) noexcept {
    return static_cast<int>(code);
}

class HTTPError : public platform::PlatformError<HTTPErrorCode> {
public:
    explicit HTTPError(HTTPErrorCode code, int systemError = 0);
};

}  // namespace velthor::http
