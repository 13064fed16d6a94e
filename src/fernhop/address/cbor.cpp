/*
 * Converts between bytes and a tree of CBOR values limited to 64-bit signed integers, byte
 * strings, UTF-8 text, arrays, maps with text keys, booleans and null. Decoding moves a single
 * position forward through the input, recursing into arrays and maps, and throws invalidAddress
 * for whatever it refuses. Encoding appends recursively to one buffer and uses the shortest length
 * form. The reader also takes longer forms, so encoding a decoded value need not give back the
 * same bytes.
 */
#include "fernhop/address/cbor.hpp"

#include <set>

#include "fernhop/fernhop_error.hpp"
#include "base/utf8.hpp"

namespace velthor::fernhop {

namespace {

// The major type is the top three bits of an item's first byte and the low five bits start its
// argument: 0x63 is major type 3 with argument 3, a text of three bytes.
constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorNegative = 1;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;
constexpr std::uint8_t kMajorTag = 6;
constexpr std::uint8_t kMajorSimple = 7;

// These are whole first bytes, major type 7 with 20, 21 and 22 in the low bits.
constexpr std::uint8_t kFalse = 0xF4;
constexpr std::uint8_t kTrue = 0xF5;
constexpr std::uint8_t kNull = 0xF6;

[[noreturn]] void fail(const char* message) {
    throw FernhopError(FernhopErrorCode::invalidAddress, message);
}

// Arguments below 24 fit into the first byte; larger ones follow in 1, 2, 4 or 8 bytes. A byte
// string of 500 bytes starts 0x59 0x01 0xF4: 2 << 5 | 25, then 500 in two bytes.
void writeHead(Bytes& out, std::uint8_t major, std::uint64_t argument) {
    const auto first = static_cast<std::uint8_t>(major << 5);
    int extra = 0;
    if (argument < 24) {
        out.push_back(static_cast<std::uint8_t>(first | argument));
        return;
    } else if (argument <= 0xFF) {
        out.push_back(first | 24);
        extra = 1;
    } else if (argument <= 0xFFFF) {
        out.push_back(first | 25);
        extra = 2;
    } else if (argument <= 0xFFFFFFFF) {
        out.push_back(first | 26);
        extra = 4;
    } else {
        out.push_back(first | 27);
        extra = 8;
    }
    // Most significant byte first: for two extra bytes the shift is 8, then 0.
    for (int shift = (extra - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(argument >> shift));
    }
}

}  // namespace

// Reads items from one input; every count is checked against the remaining
// bytes before anything is allocated.
class CBORReader {
public:
    explicit CBORReader(ByteView input) : input_(input) {}

    CBOR readItem(int depth) {
        // The depth limit bounds the recursion, since in a run of 0x81 bytes each one opens
        // another array. The outermost item has depth 0.
        if (depth > CBOR::maxDepth || position_ >= input_.size()) fail("truncated or nested CBOR");
        const std::uint8_t initial = input_[position_++];
        const std::uint8_t major = initial >> 5;
        const std::uint8_t info = initial & 0x1F;

        // Decided on the whole first byte, before an argument is read, so floats, other simple
        // values and the break byte 0xFF are refused here.
        if (major == kMajorSimple) {
            if (initial == kFalse) return CBOR::boolean(false);
            if (initial == kTrue) return CBOR::boolean(true);
            if (initial == kNull) return CBOR::null();
            fail("unsupported CBOR value");
        }

        const std::uint64_t argument = readArgument(info);
        switch (major) {
            case kMajorUnsigned:
            case kMajorNegative: {
                // Below 2^63 both results fit: the largest argument gives the maximum of int64 or,
                // as -1 - value, its minimum. The bytes 0x38 0x63 hold 99 and decode to -100.
                if (argument >= (std::uint64_t{1} << 63)) fail("integer overflow");
                const auto value = static_cast<std::int64_t>(argument);
                return CBOR::integer(major == kMajorUnsigned ? value : -1 - value);
            }
            default:
                break;
        }

        // Major types 2 to 6; the limit applies to tags too.
        if (argument > CBOR::maxLength) fail("CBOR length exceeds limit");
        const auto count = static_cast<std::size_t>(argument);
        switch (major) {
            case kMajorBytes: {
                const ByteView bytes = readString(count);
                return CBOR::bytes(bytes);
            }
            case kMajorText: {
                const ByteView bytes = readString(count);
                const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                if (!base::isValidUtf8(text)) fail("invalid UTF-8");
                return CBOR::text(std::string(text));
            }
            case kMajorArray: {
                // An element takes at least one byte, so a larger count cannot be met. Testing
                // this before reserve keeps a short input such as 0x98 0xC8, which claims 200
                // elements, from causing the allocation.
                if (remaining() < count) fail("truncated CBOR array");
                CBOR::Array elements;
                elements.reserve(count);
                for (std::size_t i = 0; i < count; ++i) elements.push_back(readItem(depth + 1));
                return CBOR::array(std::move(elements));
            }
            case kMajorMap:
                return readMap(count, depth);
            case kMajorTag:
            default:
                fail("unsupported CBOR type");
        }
    }

    // Lets decode see whether the item used up the whole input.
    std::size_t position() const noexcept { return position_; }

private:
    std::size_t remaining() const noexcept { return input_.size() - position_; }

    std::uint64_t readArgument(std::uint8_t info) {
        if (info < 24) return info;
        // Values 28 to 30 are reserved and 31 marks an indefinite length; none of them gives a
        // byte count.
        if (info > 27) fail("indefinite CBOR is unsupported");
        // 24, 25, 26 and 27 give 1, 2, 4 and 8 bytes, read with the most significant first: 0x01
        // 0xF4 becomes 1 << 8 | 0xF4 = 500.
        const std::size_t length = std::size_t{1} << (info - 24);
        if (remaining() < length) fail("truncated CBOR length");
        std::uint64_t argument = 0;
        for (std::size_t i = 0; i < length; ++i) argument = argument << 8 | input_[position_++];
        return argument;
    }

    // Returns a view into the input, not a copy, and moves the position only once the bytes are
    // known to be there.
    ByteView readString(std::size_t count) {
        if (remaining() < count) fail("truncated CBOR string");
        const ByteView bytes = input_.subspan(position_, count);
        position_ += count;
        return bytes;
    }

    CBOR readMap(std::size_t count, int depth) {
        // A pair takes at least two bytes, one for the key and one for the value, so 5 remaining
        // bytes allow 2 pairs. Dividing avoids the overflow that doubling count could cause.
        if (remaining() / 2 < count) fail("truncated CBOR map");
        CBOR::Map pairs;
        pairs.reserve(count);
        // Keys are compared by their UTF-8 bytes; views into the input stay
        // valid while the pairs are moved around.
        std::set<std::string_view> seen;
        for (std::size_t i = 0; i < count; ++i) {
            CBOR key = readItem(depth + 1);
            // Points into key, which therefore has to stay in place until the pair is stored
            // below.
            const std::string* text = key.asText();
            if (text == nullptr) fail("invalid or duplicate map key");
            // A text key ends right before the current position.
            const std::string_view keyBytes(
                reinterpret_cast<const char*>(input_.data()) + (position_ - text->size()), text->size());
            // Refusing a repeated key means that find has only one possible answer in a decoded
            // map.
            if (!seen.insert(keyBytes).second) fail("invalid or duplicate map key");
            CBOR value = readItem(depth + 1);
            pairs.emplace_back(*text, std::move(value));
        }
        return CBOR::map(std::move(pairs));
    }

    ByteView input_;
    std::size_t position_ = 0;
};

// Null stands both for a missing key and for a value that is not a map. A result points into this
// value and is valid only while the map is neither changed nor destroyed.
const CBOR* CBOR::find(std::string_view key) const noexcept {
    const Map* pairs = asMap();
    if (pairs == nullptr) return nullptr;
    for (const auto& [name, value] : *pairs) {
        if (name == key) return &value;
    }
    return nullptr;
}

void CBOR::encodeInto(Bytes& out) const {
    std::visit(
        [&out](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::int64_t>) {
                // A negative v is written as major type 1 with argument -1 - v,
                // which is the bitwise complement of v.
                if (value >= 0) {
                    writeHead(out, kMajorUnsigned, static_cast<std::uint64_t>(value));
                } else {
                    // Complementing the unsigned form also works for the minimum of int64. For
                    // -100 it gives 99, written as 0x38 0x63.
                    writeHead(out, kMajorNegative, ~static_cast<std::uint64_t>(value));
                }
            } else if constexpr (std::is_same_v<T, Bytes>) {
                writeHead(out, kMajorBytes, value.size());
                out.insert(out.end(), value.begin(), value.end());
            } else if constexpr (std::is_same_v<T, std::string>) {
                writeHead(out, kMajorText, value.size());
                out.insert(out.end(), value.begin(), value.end());
            } else if constexpr (std::is_same_v<T, Array>) {
                writeHead(out, kMajorArray, value.size());
                for (const CBOR& element : value) element.encodeInto(out);
            } else if constexpr (std::is_same_v<T, Map>) {
                // Pairs are written in their stored order, not sorted, so maps with equal entries
                // in a different order encode differently.
                writeHead(out, kMajorMap, value.size());
                for (const auto& [key, element] : value) {
                    writeHead(out, kMajorText, key.size());
                    out.insert(out.end(), key.begin(), key.end());
                    element.encodeInto(out);
                }
            } else if constexpr (std::is_same_v<T, bool>) {
                out.push_back(value ? kTrue : kFalse);
            } else {
                // Takes whatever the branches above leave, so a new alternative in value_ needs
                // its own branch or it would be written as null.
                out.push_back(kNull);
            }
        },
        value_);
}

// Reaches byte strings at any depth of arrays and map values. Text, map keys and numbers are left
// as they are, so a secret is covered only if it is held as a byte string.
void CBOR::wipeByteStrings() noexcept {
    if (auto* bytes = std::get_if<Bytes>(&value_)) {
        base::secureWipe(*bytes);
    } else if (auto* elements = std::get_if<Array>(&value_)) {
        for (CBOR& element : *elements) element.wipeByteStrings();
    } else if (auto* pairs = std::get_if<Map>(&value_)) {
        for (auto& pair : *pairs) pair.second.wipeByteStrings();
    }
}

Bytes CBOR::encode() const {
    Bytes out;
    encodeInto(out);
    return out;
}

CBOR CBOR::decode(ByteView input) {
    // Checked first, so an oversized input is refused before any of it is parsed.
    if (input.size() > maxInputSize) fail("CBOR exceeds size limit");
    CBORReader reader(input);
    CBOR item = reader.readItem(0);
    // The input must be exactly one item: 0x01 0x02 holds two integers and is refused.
    if (reader.position() != input.size()) fail("trailing CBOR data");
    return item;
}

}  // namespace velthor::fernhop
