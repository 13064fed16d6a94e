/*
 * Splits URL text into checked parts and builds text from those parts again. Parsing refuses
 * foreign bytes first, then cuts at the scheme, the fragment and the end of the authority in that
 * order, leaving host and port to platform::parseURLAuthority. What is sent is composed from the
 * stored parts, while text_ keeps the input untouched for callers that use it as a key. Appending
 * a path works on a copy, so the original URL never changes.
 */
#include "http/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/ascii.hpp"
#include "platform/url_authority.hpp"

#include "base/hex.hpp"

namespace velthor::http {

namespace {

bool isAlnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isUnreserved(char c) noexcept {
    return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(char c) noexcept {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

// A character that may stand in a path (with "/"), query or fragment as written.
bool isURLCharacter(char c) noexcept {
    return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/' || c == '?' || c == '%' ||
           c == '#';
}

bool isHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every "%" starts a two-digit escape.
bool validEscapes(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        // The length test comes first so that neither index runs past the end: "%4" has size 2 and
        // fails at i = 0, while "%41" has size 3 and passes.
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
            return false;
        }
        i += 2;
    }
    return true;
}

bool isIPv4(const std::string& host) noexcept {
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool isIPv6(const std::string& host) noexcept {
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::string percentEncodePath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // "%", "?" and "#" are not in this set, so the text is taken as unescaped and cannot open
        // a query: "a?b" gives "a%3Fb", and "%20" gives "%2520".
        if (isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/') {
            out.push_back(c);
        } else {
            // Where char is signed, a byte such as 0xC3 is negative, and shifting it unconverted
            // would not give the digit C.
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(base::hexDigit(byte >> 4, base::HexCase::upper));
            out.push_back(base::hexDigit(byte, base::HexCase::upper));
        }
    }
    return out;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    // Brackets pass here only for the sake of an IPv6 host; path and query refuse them below.
    if (!std::all_of(text.begin(), text.end(), [](char c) {
            return isURLCharacter(c) || c == '[' || c == ']';
        })) {
        return std::nullopt;
    }
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) {
        return std::nullopt;
    }
    URL url;
    url.scheme_ = base::asciiLowercased(text.substr(0, schemeEnd));
    if (url.scheme_ != "https" && url.scheme_ != "http") {
        return std::nullopt;
    }
    std::string_view rest = text.substr(schemeEnd + 3);
    if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) {
        rest = rest.substr(0, fragment);
    }
    const auto authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view pathAndQuery = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    auto parsedAuthority = platform::parseURLAuthority(authority);
    if (!parsedAuthority) {
        return std::nullopt;
    }
    url.host_ = std::move(parsedAuthority->host);
    url.port_ = parsedAuthority->port;

    if (pathAndQuery.find_first_of("[]") != std::string_view::npos || !validEscapes(pathAndQuery)) {
        return std::nullopt;
    }
    const auto queryStart = pathAndQuery.find('?');
    const std::string_view path = pathAndQuery.substr(0, queryStart);
    url.path_ = path.empty() ? "/" : std::string(path);
    if (queryStart != std::string_view::npos) {
        // A bare "?" leaves an empty query, not an absent one, so target() still writes the "?"
        // and "/a?" differs from "/a".
        url.query_ = std::string(pathAndQuery.substr(queryStart + 1));
    }
    url.text_ = std::string(text);
    return url;
}

std::uint16_t URL::port() const noexcept {
    if (port_) {
        return *port_;
    }
    return scheme_ == "https" ? 443 : 80;
}

bool URL::isIPAddressHost() const noexcept {
    return isIPv4(host_) || isIPv6(host_);
}

std::string URL::target() const {
    return query_ ? path_ + "?" + *query_ : path_;
}

std::string URL::authority() const {
    // Without the brackets, the colons of an IPv6 address would run into the one before the port.
    std::string out = isIPv6(host_) ? "[" + host_ + "]" : host_;
    if (port_) {
        out += ":" + std::to_string(*port_);
    }
    return out;
}

std::string URL::string() const {
    return scheme_ + "://" + authority() + target();
}

URL URL::appendingPath(std::string_view relative) const {
    URL out = *this;
    // With path "/a", both "b c" and "//b c" end as "/a/b%20c"; an empty relative gives "/a/".
    while (!relative.empty() && relative.front() == '/') {
        relative.remove_prefix(1);
    }
    std::string base = path_;
    if (base.empty() || base.back() != '/') {
        base.push_back('/');
    }
    out.path_ = base + percentEncodePath(relative);
    // Must follow the change of path_, which string() reads.
    out.text_ = out.string();
    return out;
}

}  // namespace velthor::http
