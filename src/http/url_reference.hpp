#pragma once
// Resolution of a URL reference (RFC 3986 section 5.2) against an absolute
// base URL: absolute references, network-path references ("//host/path"),
// absolute paths, query-only and relative paths, with dot segments removed.
// The result is parsed with URL::parse, so its rules (http(s) only, a valid
// host, no white space) hold for it. Absent when no URL results.

#include <optional>
#include <string_view>

#include "http/url.hpp"

namespace velthor::http {

std::optional<URL> resolveReference(const URL& base, std::string_view reference);

}  // namespace velthor::http
