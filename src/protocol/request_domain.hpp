#pragma once
// The routing header every core request carries: a JSON object with a text
// member "domain" ("realm", "ssh", "token"). Only that member is read; the
// rest of the request belongs to the service of the domain.

#include <string>

#include "base/bytes.hpp"

namespace velthor::protocol {

// The "domain" text of request bytes, unchanged (no case folding). Throws the
// codec's JsonDecodingError for bytes that are not one JSON object, a missing
// or null "domain", or one that is not text.
std::string decodeRequestDomain(base::ByteView request);

}  // namespace velthor::protocol
