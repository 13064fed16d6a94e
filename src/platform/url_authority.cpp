/*
 * Splits an authority into host and port, checks both parts and returns a normalised value, or
 * nullopt on the first rule broken. parseURLAuthority picks the bracketed or the plain form from
 * the first character, checks the host's bytes, lowers them, lets inet_pton judge an IPv6 literal
 * and converts the port last. isHTTPSOrigin strips the scheme and hands the rest to the same
 * parser. No state is kept between calls.
 */
#include "platform/url_authority.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace velthor::platform {
namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isAlphaNumeric(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isDNSName(std::string_view host) noexcept {
    if (host.empty() || host.size() > 253) return false;
    // Bytes since the last dot. Zero at a dot means a leading dot or two in a row; it is not
    // checked after the loop, so "a." passes while "." fails.
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!(isAlphaNumeric(c) || c == '-' || c == '_')) return false;
        if (++label > 63) return false;
    }
    return true;
}

// inet_pton reads up to a NUL, so this needs a terminated string; the caller's character check has
// already ruled out a NUL inside it.
bool isIPv6(const std::string& host) noexcept {
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::optional<std::uint16_t> parsePort(std::string_view text) noexcept {
    // Five digits reach 99999 at most, so value cannot overflow. Leading zeros count too: "00443"
    // gives 443, "000443" is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<URLAuthority> parseURLAuthority(std::string_view text) {
    URLAuthority authority;
    std::string_view hostText;
    std::optional<std::string_view> portText;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hostText = text.substr(1, close - 1);
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
        }
        authority.bracketed = true;
    } else {
        // The first colon splits: "a:1:2" leaves "1:2", which parsePort refuses, and a bare "::1"
        // leaves an empty host.
        const std::size_t colon = text.find(':');
        hostText = text.substr(0, colon);
        if (colon != std::string_view::npos) portText = text.substr(colon + 1);
    }
    // Checked before lowering so that no byte outside the accepted set is changed
    // into one inside it.
    if (authority.bracketed ? hostText.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos
                            : !isDNSName(hostText))
        return std::nullopt;
    authority.host.resize(hostText.size());
    std::transform(hostText.begin(), hostText.end(), authority.host.begin(), lower);
    if (authority.bracketed && !isIPv6(authority.host)) return std::nullopt;
    // "host:" leaves portText set but empty, so it is refused rather than read as having no port.
    if (portText) {
        authority.port = parsePort(*portText);
        if (!authority.port) return std::nullopt;
    }
    return authority;
}

bool isHTTPSOrigin(std::string_view origin) {
    constexpr std::string_view prefix = "https://";
    if (!origin.starts_with(prefix)) return false;
    // parseURLAuthority refuses "/", "?", "#" and "@" anywhere in the authority.
    return parseURLAuthority(origin.substr(prefix.size())).has_value();
}

}  // namespace velthor::platform
