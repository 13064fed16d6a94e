/*
 * Implements the part of the JSON codec that needs no templates: typed reading with located
 * errors, and compact writing. For reading, parseJsonText gives a tree and a JsonReader walks it;
 * field, optionalField and element return new readers whose coding path is one step longer, so a
 * failure deep inside tells where it happened. Writing either walks a finished tree (writeValue)
 * or appends text directly through JsonTextObject; both send strings and keys through writeText,
 * so their escapes agree. A JsonTextObject needs its calls in order: beginMember, the value,
 * endMember, and close once at the end.
 */
#include "schema/json_codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace velthor::schema {
namespace {

using Kind = JsonDecodingError::Kind;

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    return "an unsupported value";
}

// At the root, key "a" gives "a"; under "items[2]" it gives "items[2].a".
std::string joinKey(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string composeMessage(const std::string& path, const std::string& description) {
    return path.empty() ? description : path + ": " + description;
}

// 2^63 and 2^64 as doubles, the first values out of range of the 64-bit types.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

// The base class comes first, so composeMessage reads both strings before the member initialisers
// move them away.
JsonDecodingError::JsonDecodingError(Kind kind, std::string codingPath, std::string description)
    : std::runtime_error(composeMessage(codingPath, description)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

// Keeps the address of the value, not a copy, so readers are cheap to pass on but must not outlive
// the document.
JsonReader::JsonReader(const Json& value, std::string codingPath)
    : value_(&value), codingPath_(std::move(codingPath)) {}

void JsonReader::fail(JsonDecodingError::Kind kind, std::string description) const {
    throw JsonDecodingError(kind, codingPath_, std::move(description));
}

namespace {

// Fails for a value that is not of the expected JSON type: null is a missing
// value, anything else a type mismatch.
[[noreturn]] void failExpecting(const JsonReader& reader, std::string_view expected) {
    if (reader.json().is_null()) {
        reader.fail(Kind::valueNotFound, "Expected " + std::string(expected) + " value but found null instead.");
    }
    reader.fail(Kind::typeMismatch,
                "Expected to decode " + std::string(expected) + " but found " + describe(reader.json()) + " instead.");
}

}  // namespace

bool JsonReader::boolean() const {
    if (!value_->is_boolean()) {
        failExpecting(*this, "Bool");
    }
    return value_->get<bool>();
}

const std::string& JsonReader::string() const {
    if (!value_->is_string()) {
        failExpecting(*this, "String");
    }
    return value_->get_ref<const std::string&>();
}

double JsonReader::number() const {
    if (!value_->is_number()) {
        failExpecting(*this, "Double");
    }
    return value_->get<double>();
}

// nlohmann holds a number in one of three forms, and each is first brought to 64 bits, then
// checked against min and max. For Int8, 300 passes the first step and fails the second because it
// is above 127.
std::int64_t JsonReader::signedInteger(std::int64_t min, std::int64_t max, std::string_view typeName) const {
    const std::string outOfRange = "Parsed JSON number does not fit in " + std::string(typeName) + ".";
    std::int64_t result = 0;
    if (value_->is_number_unsigned()) {
        const auto value = value_->get<std::uint64_t>();
        // The parser stores integers without a minus sign as unsigned, so an ordinary 5 comes this
        // way. Above 2^63 - 1 the cast below would change the value.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(Kind::dataCorrupted, outOfRange);
        }
        result = static_cast<std::int64_t>(value);
    } else if (value_->is_number_integer()) {
        result = value_->get<std::int64_t>();
    } else if (value_->is_number_float()) {
        const double value = value_->get<double>();
        // Must come before the cast, which is undefined for a double out of range. 3.0 is accepted
        // and 3.5 is not; NaN fails because it is not equal to itself, and infinity fails the
        // range. The upper bound is exclusive because 2^63 - 1 has no exact double, while -2^63
        // has one and is allowed.
        if (!(std::trunc(value) == value && value >= -kTwoTo63 && value < kTwoTo63)) {
            fail(Kind::dataCorrupted, outOfRange);
        }
        result = static_cast<std::int64_t>(value);
    } else {
        failExpecting(*this, typeName);
    }
    if (result < min || result > max) {
        fail(Kind::dataCorrupted, outOfRange);
    }
    return result;
}

std::uint64_t JsonReader::unsignedInteger(std::uint64_t max, std::string_view typeName) const {
    const std::string outOfRange = "Parsed JSON number does not fit in " + std::string(typeName) + ".";
    std::uint64_t result = 0;
    if (value_->is_number_unsigned()) {
        result = value_->get<std::uint64_t>();
    } else if (value_->is_number_integer()) {
        fail(Kind::dataCorrupted, outOfRange);  // nlohmann keeps only negative integers here
    } else if (value_->is_number_float()) {
        const double value = value_->get<double>();
        // The same test with 0 as the lower bound, so -1.0 is refused here just as the integer -1
        // is above.
        if (!(std::trunc(value) == value && value >= 0 && value < kTwoTo64)) {
            fail(Kind::dataCorrupted, outOfRange);
        }
        result = static_cast<std::uint64_t>(value);
    } else {
        failExpecting(*this, typeName);
    }
    if (result > max) {
        fail(Kind::dataCorrupted, outOfRange);
    }
    return result;
}

const Json::object_t& JsonReader::object() const {
    if (!value_->is_object()) {
        failExpecting(*this, "Dictionary");
    }
    return value_->get_ref<const Json::object_t&>();
}

// A missing key is reported at the path of the key itself, not of the object around it. A null
// member is no failure yet: the reader is returned, and the typed read that follows reports
// valueNotFound.
JsonReader JsonReader::field(std::string_view key) const {
    const auto& members = object();
    const auto found = members.find(std::string(key));
    if (found == members.end()) {
        throw JsonDecodingError(Kind::keyNotFound, joinKey(codingPath_, key),
                                "No value associated with key \"" + std::string(key) + "\".");
    }
    return JsonReader(found->second, joinKey(codingPath_, key));
}

// Leniency covers only the member: if the value itself is not an object, object() still throws.
std::optional<JsonReader> JsonReader::optionalField(std::string_view key) const {
    const auto& members = object();
    const auto found = members.find(std::string(key));
    if (found == members.end() || found->second.is_null()) {
        return std::nullopt;
    }
    return JsonReader(found->second, joinKey(codingPath_, key));
}

std::size_t JsonReader::arraySize() const {
    if (!value_->is_array()) {
        failExpecting(*this, "Array");
    }
    return value_->size();
}

// The index must be below arraySize(); past the end, at() throws nlohmann's own exception and not
// a JsonDecodingError.
JsonReader JsonReader::element(std::size_t index) const {
    if (!value_->is_array()) {
        failExpecting(*this, "Array");
    }
    return JsonReader(value_->at(index), codingPath_ + "[" + std::to_string(index) + "]");
}

// Looks up the known names in the object instead of going through the object's keys, so foreign
// keys never count. With the cases "a" and "b", {"a":{},"x":1} gives "a", while {"x":1} counts 0,
// {"a":{},"b":{}} counts 2, and both fail.
std::string JsonReader::caseKey(std::initializer_list<std::string_view> cases) const {
    const auto& members = object();
    std::string found;
    std::size_t count = 0;
    for (const std::string_view name : cases) {
        if (members.find(std::string(name)) != members.end()) {
            found = name;
            ++count;
        }
    }
    if (count != 1) {
        fail(Kind::typeMismatch, "Invalid number of keys found, expected one.");
    }
    return found;
}

JsonReader JsonReader::casePayload(std::string_view caseKey) const {
    return field(caseKey).field("_0");
}

// object() is called only for its check, so a case without payload still needs {} and fails here
// for a null or a number.
JsonReader JsonReader::caseObject(std::string_view caseKey) const {
    JsonReader payload = field(caseKey);
    (void)payload.object();
    return payload;
}

namespace detail {
// JSON has no notation for NaN or infinity, and nlohmann would write null, which an optional field
// would read back as absent.
void requireFinite(double value) {
    if (!std::isfinite(value)) {
        throw JsonEncodingError("A number that is not finite cannot be written as JSON.");
    }
}
}  // namespace detail

void toJson(Json& out, std::string_view value) { out = std::string(value); }

void fromJson(const JsonReader& in, std::string& out) { out = in.string(); }

void toJson(Json& out, const Bytes& value) { out = base::encodeBase64(value); }

void fromJson(const JsonReader& in, Bytes& out) {
    auto bytes = base::decodeBase64(in.string());
    // The failure is thrown before `out` is assigned, so the caller's bytes stay as they were.
    if (!bytes) {
        in.fail(Kind::dataCorrupted, "Encountered Data is not valid Base64.");
    }
    out = std::move(*bytes);
}

void toJson(Json& out, const Date& value) {
    detail::requireFinite(value.secondsSinceReferenceDate);
    out = value.secondsSinceReferenceDate;
}

void fromJson(const JsonReader& in, Date& out) { out = Date{in.number()}; }

Json parseJsonText(std::string_view text) {
    // With exceptions off, nlohmann marks malformed text by a discarded value; turning it into a
    // JsonDecodingError gives callers one error type for syntax and content.
    Json document = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        throw JsonDecodingError(Kind::dataCorrupted, {}, "The given data was not valid JSON.");
    }
    return document;
}

namespace {

[[noreturn]] void failInvalidText() {
    throw JsonEncodingError("A text value is not valid UTF-8 and cannot be written as JSON.");
}

// Whether any of the eight bytes of `word` is below 0x20, '"', '\\' or 0x80
// and above: the classic tests for a zero byte (on the word xored with the
// byte looked for) and for a byte below n (exact once no byte has its high
// bit set, which the first test has made sure of).
constexpr bool wordNeedsCare(std::uint64_t word) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // A zero byte minus 1 becomes 0xFF and shows its high bit. For a quote, 0x22 xor 0x22 is 0, so
    // it is found this way. A borrow may also mark the byte above a real hit, which does no harm
    // as only yes or no is asked.
    const auto hasZero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    // With n = 0x20, a newline gives 0x0A - 0x20 = 0xEA, high bit set, while 'A' gives 0x41 - 0x20
    // = 0x21, high bit clear.
    const auto hasBelow = [](std::uint64_t v, std::uint8_t n) { return ((v - ones * n) & ~v & highs) != 0; };
    return (word & highs) != 0 || hasBelow(word, 0x20) || hasZero(word ^ (ones * '"')) ||
           hasZero(word ^ (ones * '\\'));
}

// A text as nlohmann writes it without ensure_ascii: quoted, with \" \\ \b \f
// \n \r \t and \u00xx (lower-case hex) for the other control characters,
// everything else (U+007F and above included) as it stands, and ill-formed
// UTF-8 refused. Runs that need no escape are copied whole: nlohmann sends
// every byte through its UTF-8 decoder and a small buffer, which made the
// long base64 texts (a snapshot page, a stored token) most of the cost of
// writing them.
void writeText(std::string& out, std::string_view text) {
    out.push_back('"');
    // `at` is the scan position and `copied` the start of the run not yet appended: `out` holds
    // the finished form of the text before `copied`, and the bytes from there up to `at` need no
    // escape.
    std::size_t copied = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // Eight plain bytes at a time, the usual case of a base64 text.
        std::uint64_t word = 0;
        while (text.size() - at >= sizeof(word)) {
            // memcpy because the position need not be aligned for a 64-bit load. Byte order does
            // not matter, as the tests treat the eight bytes alike.
            std::memcpy(&word, text.data() + at, sizeof(word));
            // The byte steps below deal with one character and then come back here, so whole words
            // are tried again right after it.
            if (wordNeedsCare(word)) break;
            at += sizeof(word);
        }
        // The word loop can end exactly at the end of the text, where text[at] would read past it.
        if (at == text.size()) break;
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            // Steps over the whole sequence, which stays in the pending run and is copied
            // unchanged; a length of 0 means that no well-formed sequence starts here.
            const std::size_t length = base::utf8SequenceLength(text, at);
            if (length == 0) failInvalidText();
            at += length;
            continue;
        }
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            ++at;
            continue;
        }
        // The pending run has to go out before the escape to keep the order.
        out.append(text.data() + copied, at - copied);
        out.push_back('\\');
        switch (byte) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.append("u00");
                out.push_back(base::hexDigit(byte >> 4));
                out.push_back(base::hexDigit(byte));
                break;
        }
        // Both move past the escaped byte, so that it is not copied again with the next run.
        copied = ++at;
    }
    // For a text without escapes `copied` is still 0, and this single append copies it whole.
    out.append(text.data() + copied, text.size() - copied);
    out.push_back('"');
}

// Floating-point numbers (nlohmann's shortest round-trip form), binary values
// and the discarded value: nlohmann's own writing.
void writeDumped(std::string& out, const Json& value) {
    out.append(value.dump(-1, ' ', false, Json::error_handler_t::strict));
}

void writeInteger(std::string& out, const Json& value) {
    // The longest values, such as -9223372036854775808, take 20 characters, so to_chars cannot run
    // out of room and its error code needs no check.
    std::array<char, 24> digits{};
    const auto written = value.is_number_unsigned()
                             ? std::to_chars(digits.data(), digits.data() + digits.size(), value.get<std::uint64_t>())
                             : std::to_chars(digits.data(), digits.data() + digits.size(), value.get<std::int64_t>());
    out.append(digits.data(), written.ptr);
}

// A value that holds no other value.
void writeScalar(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            writeText(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            out.append(value.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::null:
            out.append("null");
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            writeInteger(out, value);
            return;
        default:
            writeDumped(out, value);
            return;
    }
}

// The tree's compact text in nlohmann's order (object members by key). The
// open objects and arrays are kept in a list of their own rather than on the
// call stack, so a document's depth costs heap memory, never stack.
void writeValue(std::string& out, const Json& root) {
    // A container whose closing bracket is still to be written. Only the iterator that fits the
    // container's kind is used; the other stays empty.
    struct Open {
        const Json* container;
        Json::object_t::const_iterator member;
        Json::array_t::const_iterator element;
        bool first;
    };
    std::vector<Open> open;
    // `next` is the value to write now; null means going on with the innermost open container. For
    // {"a":[1]} the steps are: open the object, write "a":, open the array, write 1, then close
    // the array and the object as each is found at its end.
    const Json* next = &root;
    for (;;) {
        if (next != nullptr) {
            if (next->is_object()) {
                out.push_back('{');
                open.push_back(Open{next, next->get_ref<const Json::object_t&>().begin(), {}, true});
            } else if (next->is_array()) {
                out.push_back('[');
                open.push_back(Open{next, {}, next->get_ref<const Json::array_t&>().begin(), true});
            } else {
                writeScalar(out, *next);
            }
            next = nullptr;
        }
        // Ends the walk after a root that is a scalar, or once the outermost container has been
        // closed.
        if (open.empty()) {
            return;
        }
        // This reference is valid only until the next push_back, which can move the list. The
        // iterator is therefore advanced in this round, before the child is opened in the next
        // one.
        Open& top = open.back();
        if (top.container->is_object()) {
            if (top.member == top.container->get_ref<const Json::object_t&>().end()) {
                out.push_back('}');
                open.pop_back();
                continue;
            }
            if (!top.first) out.push_back(',');
            writeText(out, top.member->first);
            out.push_back(':');
            next = &top.member->second;
            ++top.member;
        } else {
            if (top.element == top.container->get_ref<const Json::array_t&>().end()) {
                out.push_back(']');
                open.pop_back();
                continue;
            }
            if (!top.first) out.push_back(',');
            next = &*top.element;
            ++top.element;
        }
        // Set only when a member or element was begun, so an empty container closes without a
        // comma.
        top.first = false;
    }
}

}  // namespace

std::string dumpJson(const Json& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

namespace detail {
void writeJsonString(std::string& out, std::string_view text) { writeText(out, text); }
void writeJsonTree(std::string& out, const Json& value) { writeValue(out, value); }
}  // namespace detail

void toJsonText(JsonTextWriter& out, std::string_view value) { writeText(out.text, value); }

void toJsonText(JsonTextWriter& out, const Bytes& value) {
    // Base64 needs no escapes: it goes between the quotes as it is made.
    const std::size_t length = base::base64Length(value.size(), base::Base64Form::standardPadded);
    out.text.push_back('"');
    const std::size_t at = out.text.size();
    out.text.resize(at + length);
    // The pointer is taken after the resize, which may move the buffer. The encoder has to fill
    // exactly `length` characters, for example 8 for 5 bytes, since the closing quote follows
    // directly.
    base::encodeBase64Into(value, base::Base64Form::standardPadded, out.text.data() + at);
    out.text.push_back('"');
}

// Positions are kept as offsets, not pointers, because the text grows and may move while members
// are written. The writer may already hold the text of an enclosing object.
JsonTextObject::JsonTextObject(JsonTextWriter& out) : out_(out) {
    out_.text.push_back('{');
    start_ = out_.text.size();
}

// The key is kept as a view and used again by the next beginMember and by close, so its characters
// must live until the object is closed.
void JsonTextObject::beginMember(std::string_view key) {
    // The first 16 members are in the array and later ones in more_: at a count of 16 the last one
    // is members_[15], at 17 it is more_.back().
    const Member* last = count_ == 0 ? nullptr : count_ <= members_.size() ? &members_[count_ - 1] : &more_.back();
    if (last != nullptr) {
        // Comparing with the previous key is enough to know whether the whole list is sorted; one
        // step back clears the flag for good. The comma goes out before the start is recorded, so
        // a member's range never includes it.
        ordered_ = ordered_ && last->key < key;
        out_.text.push_back(',');
    }
    Member member{key, out_.text.size(), 0};
    if (count_ < members_.size()) {
        members_[count_] = member;
    } else {
        more_.push_back(member);
    }
    ++count_;
    writeText(out_.text, key);
    out_.text.push_back(':');
}

// Must follow the value directly, before another member begins, because the last member is found
// from the count alone.
void JsonTextObject::endMember() {
    Member& last = count_ <= members_.size() ? members_[count_ - 1] : more_.back();
    last.end = out_.text.size();
}

// Members already in key order need just the brace. Otherwise, for {"b":1,"a":2} at the start of
// the text, b covers 1 to 6 and a covers 7 to 12; sorting and writing them back gives
// {"a":2,"b":1}. Nested objects move as finished text, already ordered by their own close.
void JsonTextObject::close() {
    if (!ordered_) {
        // Written in field order; the members are copied out and written
        // back in key order.
        std::vector<Member> members(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(std::min(count_, members_.size())));
        members.insert(members.end(), more_.begin(), more_.end());
        // string_view compares bytes just as std::string does, so this is the order of the tree's
        // map.
        std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
        // A copy is needed because the same stretch of text is cut off and rewritten. It begins at
        // start_, which is why the offsets below are reduced by it.
        const std::string written = out_.text.substr(start_);
        out_.text.resize(start_);
        bool first = true;
        for (const Member& member : members) {
            if (!first) out_.text.push_back(',');
            first = false;
            out_.text.append(written, member.begin - start_, member.end - member.begin);
        }
    }
    out_.text.push_back('}');
}

}  // namespace velthor::schema
