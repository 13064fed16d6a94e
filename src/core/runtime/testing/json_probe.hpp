#pragma once
// Looks into a JSON text for the tests of the approved-item reply, without
// making each test file compile the JSON library: the value at a JSON pointer
// (RFC 6901) as compact JSON with sorted members, and its kind.

#include <cstddef>
#include <string>
#include <string_view>

namespace velthor::core::runtime::testing {

// The value at `pointer` ("" for the whole text), compact, members sorted;
// "<missing>" when nothing is there. Text that is not JSON fails the test
// (ADD_FAILURE) and counts as holding nothing.
std::string jsonAt(std::string_view json, std::string_view pointer);

// "null", "boolean", "string", "number", "array", "object", or "<missing>".
std::string jsonKind(std::string_view json, std::string_view pointer);

// The number of elements or members at `pointer`; 0 for anything else.
std::size_t jsonSize(std::string_view json, std::string_view pointer);

}  // namespace velthor::core::runtime::testing
