/*
 * Turns JSON text into a NativeValue tree and back, and converts bytes to and from base64. Reading
 * feeds the parser's events to a builder that keeps a stack of open containers and hands over the
 * root only after the whole text has been accepted. Writing walks the tree recursively. The JSON
 * writer and the base64 encoder are templates over their output, so plain strings and SecretBytes
 * get the same text from the same code. JSON problems are reported as NativeJSONError, while
 * base64 decoding and a missing required member report invalidResponse.
 */
#include "core/vault/native_value.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "core/vault/errors.hpp"
#include "base/utf8.hpp"

namespace velthor::core::vault {

namespace {

[[noreturn]] void jsonFailure(NativeJSONErrorCode code) {
    throw NativeJSONError(code);
}

// Builds a NativeValue from nlohmann's SAX events, without an intermediate
// tree. A refusal stops the parse at once.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return put(NativeValue(nullptr)); }
    bool boolean(bool value) override { return put(NativeValue(value)); }
    bool number_integer(number_integer_t value) override { return put(NativeValue(std::int64_t{value})); }
    // The parser reports integers without a minus sign here and negative ones through
    // number_integer(), so the upper bound is tested here: 9223372036854775807 is kept, while
    // 9223372036854775808 is refused instead of turning negative in the cast.
    bool number_unsigned(number_unsigned_t value) override {
        if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return refuse(NativeJSONErrorCode::unsupportedNumber);
        }
        return put(NativeValue(static_cast<std::int64_t>(value)));
    }
    // Whole numbers too large for the parser's 64-bit types, such as 18446744073709551616, arrive
    // here too, so they are refused instead of being rounded to a double.
    bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
        return refuse(NativeJSONErrorCode::unsupportedNumber);
    }
    bool string(string_t& value) override { return put(NativeValue(std::move(value))); }
    bool binary(binary_t& /*value*/) override { return refuse(NativeJSONErrorCode::malformed); }

    bool start_object(std::size_t /*size*/) override { return open(NativeValue(NativeValue::Object{})); }
    bool key(string_t& name) override {
        auto* object = stack_.back().value.mutableObject();
        // The emplace in put() would silently keep the first value of a repeated name, so a
        // duplicate is refused here, before its value is parsed. The top frame is an object,
        // because the parser reports names only inside one.
        if (object->find(name) != object->end()) {
            return refuse(NativeJSONErrorCode::malformed);
        }
        // The name waits in the object's own frame. In {"a":{"b":1}} the outer frame holds a while
        // the inner frame, with its own b, is filled and closed.
        stack_.back().key = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*size*/) override { return open(NativeValue(NativeValue::Array{})); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t /*position*/, const std::string& /*last*/,
                     const nlohmann::detail::exception& /*error*/) override {
        return refuse(NativeJSONErrorCode::malformed);
    }

    NativeValue take() {
        if (!done_ || refusal_) {
            jsonFailure(refusal_.value_or(NativeJSONErrorCode::malformed));
        }
        return std::move(result_);
    }

    std::optional<NativeJSONErrorCode> refusal() const noexcept { return refusal_; }

    // A parse that stops early leaves open containers on the stack with the strings read so far;
    // they are wiped here, as is a root that was never taken.
    ~Builder() override {
        for (auto& frame : stack_) {
            frame.value.wipeStrings();
        }
        result_.wipeStrings();
    }

private:
    struct Frame {
        NativeValue value;
        std::string key;
    };

    // Keeps the first code. The false it returns travels through the event method to the parser,
    // which then stops.
    bool refuse(NativeJSONErrorCode code) {
        if (!refusal_) {
            refusal_ = code;
        }
        return false;
    }

    bool open(NativeValue container) {
        // Counts the containers already open: the 128th nested one is accepted, the 129th refused.
        // For values that were read, this also bounds the recursion of writeValue() and
        // wipeStrings().
        if (stack_.size() >= kMaxNativeDepth) {
            return refuse(NativeJSONErrorCode::malformed);
        }
        stack_.push_back(Frame{std::move(container), {}});
        return true;
    }

    bool close() {
        // The frame has to be popped before put(), which stores into whatever is on top: then the
        // parent, or the result once the stack is empty. Otherwise the container would be added to
        // its own moved-from remains.
        NativeValue finished = std::move(stack_.back().value);
        stack_.pop_back();
        return put(std::move(finished));
    }

    bool put(NativeValue value) {
        if (stack_.empty()) {
            result_ = std::move(value);
            done_ = true;
            return true;
        }
        Frame& top = stack_.back();
        if (auto* object = top.value.mutableObject()) {
            object->emplace(std::move(top.key), std::move(value));
            top.key.clear();
        } else {
            top.value.mutableArray()->push_back(std::move(value));
        }
        return true;
    }

    std::vector<Frame> stack_;
    NativeValue result_;
    bool done_ = false;
    std::optional<NativeJSONErrorCode> refusal_;
};

template <class Sink>
void writeString(const std::string& text, Sink& out, bool escapeSolidus) {
    static constexpr char digits[] = "0123456789abcdef";
    // The whole text is checked before the opening quote, since the loop below looks at single
    // bytes and copies those of multi-byte characters unchanged.
    if (!base::isValidUtf8(text)) {
        jsonFailure(NativeJSONErrorCode::malformed);
    }
    out.put('"');
    for (char c : text) {
        // Needed where char is signed: 0xC3 would be negative there and pass the test for values
        // below 0x20 as if it were a control character.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out.put("\\\"");
            break;
        case '\\':
            out.put("\\\\");
            break;
        case '/':
            out.put(escapeSolidus ? "\\/" : "/");
            break;
        case '\n':
            out.put("\\n");
            break;
        case '\r':
            out.put("\\r");
            break;
        case '\t':
            out.put("\\t");
            break;
        case '\b':
            out.put("\\b");
            break;
        case '\f':
            out.put("\\f");
            break;
        default:
            if (byte < 0x20) {
                const char escape[] = {'\\', 'u', '0', '0', digits[byte >> 4], digits[byte & 0x0F], '\0'};
                out.put(escape);
            } else {
                out.put(c);
            }
        }
    }
    out.put('"');
}

template <class Sink>
void writeValue(const NativeValue& value, Sink& out, std::size_t depth, bool escapeSolidus = false) {
    // The root has depth 0, so a scalar inside 128 containers has depth 128 and still passes:
    // nothing readNativeValue() accepts is too deep to write. The test matters for values
    // assembled in code, which never met the reader's limit.
    if (depth > kMaxNativeDepth) {
        jsonFailure(NativeJSONErrorCode::malformed);
    }
    switch (value.kind()) {
    case NativeValue::Kind::object: {
        out.put('{');
        bool first = true;
        for (const auto& [name, element] : *value.asObject()) {
            if (!first) {
                out.put(',');
            }
            first = false;
            writeString(name, out, escapeSolidus);
            out.put(':');
            writeValue(element, out, depth + 1, escapeSolidus);
        }
        out.put('}');
        break;
    }
    case NativeValue::Kind::array: {
        out.put('[');
        bool first = true;
        for (const auto& element : *value.asArray()) {
            if (!first) {
                out.put(',');
            }
            first = false;
            writeValue(element, out, depth + 1, escapeSolidus);
        }
        out.put(']');
        break;
    }
    case NativeValue::Kind::string:
        writeString(*value.asString(), out, escapeSolidus);
        break;
    case NativeValue::Kind::integer:
        out.put(std::to_string(*value.asInteger()).c_str());
        break;
    case NativeValue::Kind::boolean:
        out.put(*value.asBool() ? "true" : "false");
        break;
    case NativeValue::Kind::null:
        out.put("null");
        break;
    }
}

struct StringSink {
    std::string& text;
    void put(char c) { text.push_back(c); }
    void put(const char* chars) { text.append(chars); }
};

struct SecretSink {
    SecretBytes& bytes;
    void put(char c) {
        const auto byte = static_cast<std::uint8_t>(c);
        bytes.append(std::span<const std::uint8_t>(&byte, 1));
    }
    void put(const char* chars) {
        bytes.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chars),
                                                   std::char_traits<char>::length(chars)));
    }
};

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each group of three bytes forms a 24-bit number that is cut into four 6-bit indexes into the
// alphabet, highest first.
template <class Put>
void encodeInto(ByteView bytes, bool urlSafe, bool padded, Put put) {
    const char* alphabet = urlSafe ? kURLAlphabet : kStandardAlphabet;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t chunk = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        put(alphabet[(chunk >> 18) & 63]);
        put(alphabet[(chunk >> 12) & 63]);
        put(alphabet[(chunk >> 6) & 63]);
        put(alphabet[chunk & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) {
        return;
    }
    // One or two bytes remain and are placed at the top of the 24 bits, with zeros below. The
    // bytes 0x4D 0x61 give the indexes 19, 22 and 4, so TWE, or TWE= when padded; 0x4D alone gives
    // TQ or TQ==.
    std::uint32_t chunk = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) {
        chunk |= std::uint32_t{bytes[i + 1]} << 8;
    }
    put(alphabet[(chunk >> 18) & 63]);
    put(alphabet[(chunk >> 12) & 63]);
    if (rest == 2) {
        put(alphabet[(chunk >> 6) & 63]);
    }
    if (padded) {
        put('=');
        if (rest == 1) {
            put('=');
        }
    }
}

// There is no case for + and /, because decodeInto() has already mapped them to - and _; -1 marks
// a character outside the alphabet.
int urlValue(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The reader's steps; `out` receives the bytes (the caller owns its wiping).
void decodeInto(std::string_view text, std::size_t maxBytes, std::vector<std::uint8_t>& out) {
    // 1. Bound the text before any work (4 * ceil(N / 3) characters).
    const std::size_t maxText = 4 * ((maxBytes + 2) / 3);
    // For 32 bytes the limit is 4 * 11 = 44 characters, the padded length. Without padding, 44
    // characters hold 33 bytes, which is why the decoded size is tested again at the end.
    if (text.size() > maxText) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    // 2 and 3. Normalise to the url-safe alphabet without "=", then check it.
    std::string normalised;
    // Full capacity from the start: growing would leave copies of the text in released memory, out
    // of reach of the wipe below.
    normalised.reserve(text.size());
    for (char c : text) {
        if (c == '=') {
            continue;
        }
        normalised.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    // Declared after the string and therefore destroyed before it, so the text is overwritten
    // however the function ends.
    struct Wipe {
        std::string& text;
        ~Wipe() { base::secureWipe(text); }
    } wipe{normalised};
    // 4. Unpadded base64url; a length of 4k + 1 cannot be decoded.
    if (normalised.size() % 4 == 1) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    out.clear();
    // This is the exact result size, for example 43 * 3 / 4 = 32, so push_back does not reallocate
    // and leave decoded bytes behind in an old buffer.
    out.reserve(normalised.size() * 3 / 4);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : normalised) {
        const int value = urlValue(c);
        if (value < 0) {
            fail(protocol::OnePasswordErrorCode::invalidResponse);
        }
        // Only the lowest `bits` bits are still pending; older ones may shift out at the top. For
        // TQ the values 19 and 16 make 1232 with 12 bits, so 1232 >> 4 = 0x4D is emitted and four
        // bits remain.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    // 6. Non-zero unused bits make the text differ from the re-encoding.
    if ((accumulator & ((1u << bits) - 1)) != 0) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    // 5. The decoded size bound.
    if (out.size() > maxBytes) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
}

}  // namespace

// Nothing is converted: a boolean or a string of digits gives nullopt, just as null does.
std::optional<std::int64_t> NativeValue::asInteger() const noexcept {
    if (const auto* integer = std::get_if<std::int64_t>(&value_)) {
        return *integer;
    }
    return std::nullopt;
}

std::optional<bool> NativeValue::asBool() const noexcept {
    if (const auto* flag = std::get_if<bool>(&value_)) {
        return *flag;
    }
    return std::nullopt;
}

// Descends through objects and arrays to reach nested strings; integers and booleans keep their
// values.
void NativeValue::wipeStrings() noexcept {
    if (auto* text = std::get_if<std::string>(&value_)) {
        base::secureWipe(*text);
    } else if (auto* object = std::get_if<Object>(&value_)) {
        for (auto& [name, element] : *object) {
            element.wipeStrings();
        }
    } else if (auto* array = std::get_if<Array>(&value_)) {
        for (auto& element : *array) {
            element.wipeStrings();
        }
    }
}

// The builder lives outside the try block, so its refusal code can still be read after a stopped
// parse, and its destructor wipes partial data when an error is thrown. Parser exceptions become
// NativeJSONError, so callers see one error type.
NativeValue readNativeValue(std::string_view json) {
    Builder builder;
    bool accepted = false;
    try {
        accepted = nlohmann::json::sax_parse(json.begin(), json.end(), &builder,
                                             nlohmann::json::input_format_t::json, /*strict=*/true);
    } catch (const nlohmann::json::exception&) {
        jsonFailure(NativeJSONErrorCode::malformed);
    }
    if (!accepted) {
        jsonFailure(builder.refusal().value_or(NativeJSONErrorCode::malformed));
    }
    return builder.take();
}

std::string writeNativeValue(const NativeValue& value) {
    std::string text;
    StringSink sink{text};
    writeValue(value, sink, 0);
    return text;
}

SecretBytes writeSecretNativeValue(const NativeValue& value, SolidusStyle solidus) {
    SecretBytes bytes;
    SecretSink sink{bytes};
    writeValue(value, sink, 0, solidus == SolidusStyle::escaped);
    return bytes;
}

// The returned reference points into `value`, or to one shared static null, so it must not outlive
// `value`. A member that is present but null looks the same as an absent one.
const NativeValue& member(const NativeValue& value, std::string_view key) noexcept {
    static const NativeValue null;
    if (const auto* object = value.asObject()) {
        if (const auto found = object->find(key); found != object->end()) {
            return found->second;
        }
    }
    return null;
}

const std::string& requiredString(const NativeValue& value, std::string_view key) {
    // member() gives null for a non-object or an absent name, so this one test covers those cases
    // as well as a member of another type.
    const auto* text = member(value, key).asString();
    if (text == nullptr) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    return *text;
}

Bytes decodeBase64URL(std::string_view text, std::size_t maxBytes) {
    Bytes out;
    decodeInto(text, maxBytes, out);
    return out;
}

SecretBytes decodeSecretBase64URL(std::string_view text, std::size_t maxBytes) {
    // Declared outside the try block so that the handler can overwrite the bytes decoded before a
    // refusal, such as a bad character near the end of the text.
    std::vector<std::uint8_t> out;
    try {
        decodeInto(text, maxBytes, out);
    } catch (...) {
        base::secureWipe(out);
        throw;
    }
    return SecretBytes::adopt(out);
}

std::string encodeBase64URL(ByteView bytes) {
    std::string out;
    encodeInto(bytes, true, false, [&](char c) { out.push_back(c); });
    return out;
}

std::string encodeBase64(ByteView bytes) {
    std::string out;
    encodeInto(bytes, false, true, [&](char c) { out.push_back(c); });
    return out;
}

void appendBase64(ByteView bytes, bool urlSafe, bool padded, SecretBytes& out) {
    SecretSink sink{out};
    encodeInto(bytes, urlSafe, padded, [&](char c) { sink.put(c); });
}

}  // namespace velthor::core::vault
