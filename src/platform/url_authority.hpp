#pragma once
// The authority of an http(s) URL ("host[:port]") as this system accepts it,
// in one place: the HTTP client's URL parser and the realm origin check both
// read hosts and ports here, so an origin that passes the check is one the
// client can connect to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velthor::platform {

struct URLAuthority {
    // Lowercase; an IPv6 address without its brackets.
    std::string host;
    // Only when the authority names one.
    std::optional<std::uint16_t> port;
    bool bracketed = false;
};

// Parses "host[:port]". The host is a DNS name (ASCII letters, digits, "-"
// and "_" in non-empty labels of at most 63 bytes separated by single dots,
// 253 bytes at most, one trailing dot allowed; dotted IPv4 addresses are such
// names) or an IPv6 address in brackets. Letters may be upper case; the host
// comes back lower case. A ":" must be followed by a decimal port in
// 1..65535. Anything else (user info, percent escapes, other sub-delimiters,
// IPvFuture literals, empty labels, white space, non-ASCII bytes) is refused.
std::optional<URLAuthority> parseURLAuthority(std::string_view text);

// A bare https origin: "https://" (lower case, as written) and an authority
// parseURLAuthority accepts, nothing after it (no "/", query or fragment).
bool isHTTPSOrigin(std::string_view origin);

}  // namespace velthor::platform
