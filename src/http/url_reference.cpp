/*
 * Resolves a link found at a base URL into an absolute, normalised one. The reference's form
 * decides how much of the base is put before it, and the composed text then goes through
 * URL::parse, which is where bad references are refused. Dot segments are removed from the parsed
 * path alone, so dots in a query stay. The result is parsed once more, which makes its text() the
 * normalised form.
 */
#include "http/url_reference.hpp"

#include <string>
#include <vector>

namespace velthor::http {

namespace {

// A colon counts only before the first "/", "?" or "#": "a/b:c" is a relative path, but
// "localhost:80/x" has the scheme "localhost", which URL::parse then refuses.
bool hasScheme(std::string_view reference) noexcept {
    const auto colon = reference.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    const auto firstDelimiter = reference.find_first_of("/?#");
    if (firstDelimiter != std::string_view::npos && firstDelimiter < colon) {
        return false;
    }
    const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(reference.front())) {
        return false;
    }
    for (char c : reference.substr(0, colon)) {
        if (!(isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

// RFC 3986 section 5.2.4, for a path that begins with "/".
std::string removeDotSegments(std::string_view path) {
    // "/a/b/../c/." keeps a and c and ends as "/a/c/". A ".." at the root is dropped, and empty
    // segments are kept, so "/a//b" stays as it is.
    std::vector<std::string_view> segments;
    std::size_t start = 1;
    bool trailingSlash = false;
    // start may equal the size: after a final "/" one empty segment is still pushed, which keeps
    // the slash of "/a/".
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view segment = path.substr(start, end - start);
        const bool last = slash == std::string_view::npos;
        if (segment == ".") {
            trailingSlash = last;
        } else if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
            trailingSlash = last;
        } else {
            segments.push_back(segment);
            trailingSlash = false;
        }
        if (last) {
            break;
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto segment : segments) {
        out += "/";
        out += segment;
    }
    if (trailingSlash || out.empty()) {
        out += "/";
    }
    return out;
}

}  // namespace

std::optional<URL> resolveReference(const URL& base, std::string_view reference) {
    // A reference of only "#x" becomes empty here and so resolves to the base with its query.
    if (const auto fragment = reference.find('#'); fragment != std::string_view::npos) {
        reference = reference.substr(0, fragment);
    }
    std::string composed;
    if (hasScheme(reference)) {
        composed = std::string(reference);
    } else if (reference.starts_with("//")) {
        composed = base.scheme() + ":" + std::string(reference);
    } else {
        const std::string origin = base.scheme() + "://" + base.authority();
        if (reference.empty()) {
            composed = base.string();
        } else if (reference.front() == '/') {
            composed = origin + std::string(reference);
        } else if (reference.front() == '?') {
            composed = origin + base.path() + std::string(reference);
        } else {
            const std::string& basePath = base.path();
            // Drops what follows the last "/" of the base path: "/a/b" with "c" gives "/a/c". The
            // base's query is not carried over.
            composed = origin + basePath.substr(0, basePath.rfind('/') + 1) + std::string(reference);
        }
    }
    const auto parsed = URL::parse(composed);
    if (!parsed) {
        return std::nullopt;
    }
    std::string normalised =
        parsed->scheme() + "://" + parsed->authority() + removeDotSegments(parsed->path());
    if (parsed->query()) {
        normalised += "?" + *parsed->query();
    }
    return URL::parse(normalised);
}

}  // namespace velthor::http
