#pragma once
// The light half of the JSON codec: what a header needs to declare the JSON
// functions of its types and what a caller needs to catch decoding failures,
// without pulling in nlohmann/json.hpp. See schema/json_codec.hpp for the rules.

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>

#include "base/bytes.hpp"

namespace velthor::schema {

using base::Bytes;
using base::ByteView;
using Json = nlohmann::json;
class JsonReader;
class JsonTextWriter;

// A value could not be read from JSON. Carries the kind of failure, the coding
// path of the offending value ("requests[0].access", empty for the root) and a
// description. Neither ever holds a value taken from the input: only key
// names, type names and fixed texts, so a secret in the input cannot leak
// through the error.
class JsonDecodingError : public std::runtime_error {
public:
    enum class Kind {
        typeMismatch,   // a value of the wrong JSON type, or a wrong shape of an enumeration
        valueNotFound,  // null where a value is required
        keyNotFound,    // a required key is missing
        dataCorrupted,  // not JSON, not a raw value, bad base64, out of range
    };

    JsonDecodingError(Kind kind, std::string codingPath, std::string description);

    Kind kind() const noexcept { return kind_; }
    const std::string& codingPath() const noexcept { return codingPath_; }
    const std::string& description() const noexcept { return description_; }

private:
    Kind kind_;
    std::string codingPath_;
    std::string description_;
};

// A value could not be written as JSON (a text that is not UTF-8, a date that
// is not a finite number). The message names the problem, never the value.
class JsonEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velthor::schema
