#pragma once
// The CBOR (RFC 8949) subset of the peer address text: integers, byte and text
// strings, arrays, maps with text keys, booleans and null. The encoder always
// writes definite lengths and the shortest argument form; the decoder is
// strict and bounded (input, lengths, counts, nesting), since its input comes
// from untrusted peers. Every decoding failure is FernhopError invalidAddress
// with a fixed message.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"

namespace velthor::fernhop {

using base::Bytes;
using base::ByteView;

class CBOR {
public:
    enum class Kind { integer, bytes, text, array, map, boolean, null };

    using Array = std::vector<CBOR>;
    // Pairs in the order in which they were added or read; keys are text.
    using Map = std::vector<std::pair<std::string, CBOR>>;

    static constexpr std::size_t maxInputSize = 65536;
    static constexpr std::uint64_t maxLength = 65536;
    static constexpr int maxDepth = 24;

    static CBOR integer(std::int64_t value) { return CBOR(value); }
    static CBOR bytes(Bytes value) { return CBOR(std::move(value)); }
    static CBOR bytes(ByteView value) { return CBOR(Bytes(value.begin(), value.end())); }
    // UTF-8 text.
    static CBOR text(std::string value) { return CBOR(std::move(value)); }
    static CBOR array(Array elements) { return CBOR(std::move(elements)); }
    static CBOR map(Map pairs) { return CBOR(std::move(pairs)); }
    static CBOR boolean(bool value) { return CBOR(value); }
    static CBOR null() { return CBOR(std::monostate{}); }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }

    // Each accessor returns nullptr when the value is of another kind.
    const std::int64_t* asInteger() const noexcept { return std::get_if<std::int64_t>(&value_); }
    const Bytes* asBytes() const noexcept { return std::get_if<Bytes>(&value_); }
    const std::string* asText() const noexcept { return std::get_if<std::string>(&value_); }
    const Array* asArray() const noexcept { return std::get_if<Array>(&value_); }
    const Map* asMap() const noexcept { return std::get_if<Map>(&value_); }
    const bool* asBoolean() const noexcept { return std::get_if<bool>(&value_); }
    bool isNull() const noexcept { return std::holds_alternative<std::monostate>(value_); }

    // The value of the first pair with this key when this is a map (decoded
    // maps have distinct keys); nullptr otherwise.
    const CBOR* find(std::string_view key) const noexcept;

    Bytes encode() const;
    // Overwrites every byte string in the tree, for trees that held key
    // material.
    void wipeByteStrings() noexcept;
    // The one item that fills the input exactly; FernhopError invalidAddress.
    static CBOR decode(ByteView input);

private:
    // Alternative order matches Kind.
    using Value = std::variant<std::int64_t, Bytes, std::string, Array, Map, bool, std::monostate>;

    explicit CBOR(std::int64_t value) : value_(value) {}
    explicit CBOR(Bytes value) : value_(std::move(value)) {}
    explicit CBOR(std::string value) : value_(std::move(value)) {}
    explicit CBOR(Array value) : value_(std::move(value)) {}
    explicit CBOR(Map value) : value_(std::move(value)) {}
    explicit CBOR(bool value) : value_(value) {}
    explicit CBOR(std::monostate value) : value_(value) {}

    void encodeInto(Bytes& out) const;
    friend class CBORReader;

    Value value_;
};

}  // namespace velthor::fernhop
