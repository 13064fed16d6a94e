/*
 * Turns push registration values into text and back: tokens into hex, journal keys into file
 * names, journals into JSON and back. A file name is the hash of a key's hand-built canonical
 * text, so that text is kept apart from the general JSON functions. Stored text is first checked
 * for shape, then parsed into a document, then decoded field by field with a range check on the
 * time. No state is kept between calls.
 */
#include "core/approval/push_registration.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "crypto/hash.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::approval {

using schema::Json;
using schema::JsonDecodingError;
using schema::JsonReader;

namespace {

// Counts objects and arrays together: 32 may be open at once, and opening a 33rd is refused.
constexpr std::size_t kMaximumStoredDepth = 32;

// Checks what the DOM parser lets through: repeated keys (it would keep the
// last one silently) and deep nesting.
class StrictShape final : public nlohmann::json_sax<Json> {
public:
    // Plain values pass unexamined, since their types are checked when the fields are decoded.
    // Returning false from any of these handlers stops the parse.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& name) override {
        // Only the innermost open object's names are compared, so {"a":{"a":1}} passes while
        // {"a":1,"a":2} stops at the second key. A key is reported only inside an open object, so
        // scopes_ is not empty here.
        if (!scopes_.back().second.insert(name).second) {
            problem_ = "A key appears twice in one object.";
            return false;
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        problem_ = "The given data was not valid JSON.";
        return false;
    }

    const char* problem() const noexcept { return problem_; }

private:
    // Arrays get an entry as well, with a name set that stays empty, so that every end event has
    // exactly one entry to remove.
    bool open(bool object) {
        if (scopes_.size() >= kMaximumStoredDepth) {
            problem_ = "The JSON is nested too deeply.";
            return false;
        }
        scopes_.emplace_back(object, std::set<std::string>{});
        return true;
    }
    bool close() {
        scopes_.pop_back();
        return true;
    }

    std::vector<std::pair<bool, std::set<std::string>>> scopes_;
    // Points only at string literals, so the text stays valid however long the caller keeps it.
    const char* problem_ = "The given data was not valid JSON.";
};

// A JSON string literal escaped as the original encoder does by default.
void appendEscaped(std::string& out, std::string_view text) {
    out.push_back('"');
    // Each path advances i itself: by the whole sequence for multi-byte characters, by one for the
    // rest.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = base::utf8SequenceLength(text, i);
        if (length == 0) {
            throw schema::JsonEncodingError("A text value is not valid UTF-8 and cannot be written as JSON.");
        }
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '/': out.append("\\/"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    // The high digit comes first: byte 0x1F has high digit 1 and low digit f. The
                    // second call passes the whole byte and relies on hexDigit using its low four
                    // bits.
                    out.append("\\u00");
                    out.push_back(base::hexDigit(c >> 4));
                    out.push_back(base::hexDigit(c));
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace

PushSubscription PushSubscription::unregistration(std::string environment, RealmPushPresentation presentation) {
    return PushSubscription{std::move(environment), "", std::nullopt, std::nullopt, presentation};
}

std::string pushTokenHex(std::span<const std::uint8_t> token) {
    return base::encodeHex(token);
}

bool isUsablePushToken(std::span<const std::uint8_t> token) noexcept {
    return token.size() >= minimumPushTokenBytes && token.size() <= maximumPushTokenBytes;
}

std::optional<std::string> optionalTokenHex(const std::optional<Bytes>& token) {
    // An unusable length is treated as an absent token rather than an error, so the caller cannot
    // tell the two apart.
    if (!token || !isUsablePushToken(*token)) {
        return std::nullopt;
    }
    return pushTokenHex(*token);
}

// This form is for encoding and decoding keys. Journal file names do not depend on it; they come
// from canonicalJournalKeyJSON.
void toJson(Json& out, const JournalKey& key) {
    out = Json::object();
    schema::writeField(out, "realm", key.realm);
    schema::writeField(out, "origin", key.origin);
    schema::writeField(out, "devicePublicKey", key.devicePublicKey);
}

void fromJson(const JsonReader& in, JournalKey& out) {
    out.realm = in.read<std::string>("realm");
    out.origin = in.read<std::string>("origin");
    out.devicePublicKey = in.read<Bytes>("devicePublicKey");
}

void toJson(Json& out, const Journal& journal) {
    out = Json::object();
    schema::writeField(out, "environment", journal.environment);
    schema::writeField(out, "issuedAt", journal.issuedAt);
    schema::writeField(out, "pendingUnregister", journal.pendingUnregister);
}

void fromJson(const JsonReader& in, Journal& out) {
    out.environment = in.read<std::string>("environment");
    out.issuedAt = readStoredPushTime(in, "issuedAt");
    out.pendingUnregister = in.read<bool>("pendingUnregister");
}

std::int64_t readStoredPushTime(const JsonReader& in, std::string_view key) {
    // Keeps the reader of this one field so that the range failure is reported at its key.
    const JsonReader field = in.field(key);
    const std::int64_t value = field.decode<std::int64_t>();
    // Both ends are allowed: 0 and 9007199254740991 decode, -1 and 9007199254740992 do not. The
    // limit leaves ample room in 64 bits for adding one to a stored time.
    if (value < 0 || value > maximumPushIssueTime) {
        field.fail(JsonDecodingError::Kind::dataCorrupted, "The stored time lies outside the supported range.");
    }
    return value;
}

std::string canonicalJournalKeyJSON(const JournalKey& key) {
    // The key names are written out in sorted order by hand, so a new field must be placed by
    // name. Any change here gives existing keys other hashes, and their stored journals would no
    // longer be found.
    std::string out = "{\"devicePublicKey\":";
    // Base64 text can contain "/", so it needs the same escaping as the other two.
    appendEscaped(out, base::encodeBase64(key.devicePublicKey));
    out.append(",\"origin\":");
    appendEscaped(out, key.origin);
    out.append(",\"realm\":");
    appendEscaped(out, key.realm);
    out.push_back('}');
    return out;
}

std::string journalKeyHash(const JournalKey& key) {
    const std::string text = canonicalJournalKeyJSON(key);
    const auto digest = crypto::sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The token function is reused for its lowercase hex: 32 digest bytes give 64 digits.
    return pushTokenHex(digest);
}

std::string journalFileName(const JournalKey& key) { return journalKeyHash(key) + ".json"; }

std::string encodeJournal(const Journal& journal) {
    // Field order equals key order here, so the sorted object of the DOM
    // writes the record in its declared order.
    return schema::encodeJsonText(journal);
}

Json parseStoredPushJSON(std::string_view text) {
    StrictShape shape;
    // The first pass builds no document and only checks the shape; the final true makes data after
    // the JSON value an error. The text is then parsed a second time below, because by then a
    // document would already have lost any repeated key.
    if (!Json::sax_parse(text.begin(), text.end(), &shape, nlohmann::detail::input_format_t::json, true)) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, {}, shape.problem());
    }
    return schema::parseJsonText(text);
}

// Syntax, depth and repeated keys fail in the first step; missing fields, wrong types and times
// out of range fail in the second.
Journal decodeJournal(std::string_view text) {
    const Json document = parseStoredPushJSON(text);
    return schema::decodeJson<Journal>(document);
}

}  // namespace velthor::core::approval
