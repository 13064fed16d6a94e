#pragma once
// Absolute http(s) URLs as the HTTP client sends them: scheme, host, port, path
// and query, parsed strictly so that nothing taken from outside can change the
// request line or the host the client connects to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velthor::http {

class URL {
public:
    // Parses "scheme://host[:port][/path][?query][#fragment]". The scheme must be
    // "https" or "http" (case-insensitive, kept lowercase); the host is a DNS name
    // (kept lowercase), an IPv4 address or a bracketed IPv6 address; user info,
    // an empty host, a port outside 1..65535, white space, control characters and
    // non-ASCII bytes are refused (the authority as platform::parseURLAuthority
    // reads it). The fragment is dropped (it is never sent).
    // Absent when the text is not such a URL.
    static std::optional<URL> parse(std::string_view text);

    const std::string& scheme() const noexcept { return scheme_; }
    // The host as written, without brackets for IPv6.
    const std::string& host() const noexcept { return host_; }
    // The explicit port, else 443 for https and 80 for http.
    std::uint16_t port() const noexcept;
    bool hasExplicitPort() const noexcept { return port_.has_value(); }
    bool isIPAddressHost() const noexcept;
    // "/" when the URL has no path.
    const std::string& path() const noexcept { return path_; }
    const std::optional<std::string>& query() const noexcept { return query_; }

    // Path and query as the request line carries them.
    std::string target() const;
    // The Host header value: host (bracketed for IPv6) and ":port" when explicit.
    std::string authority() const;
    std::string string() const;
    // The text this URL was parsed from, exactly as given (for a URL made by
    // appendingPath, its string()). Two texts that parse to equal URLs stay
    // two texts here: where a URL is a key "as written", this is the key.
    const std::string& text() const noexcept { return text_; }

    // The URL with `relative` appended below its path: exactly one "/" between
    // the existing path and `relative`, whose own "/" separate its components; the
    // query stays. Bytes outside the path characters of RFC 3986 are
    // percent-encoded.
    URL appendingPath(std::string_view relative) const;

    // Equal when they request the same thing: the text they came from aside.
    bool operator==(const URL& other) const {
        return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_ && path_ == other.path_ &&
               query_ == other.query_;
    }

private:
    URL() = default;

    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::string path_ = "/";
    std::optional<std::string> query_;
    std::string text_;
};

}  // namespace velthor::http
