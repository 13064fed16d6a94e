/*
 * Builds the agent instructions and the setup request, and picks a setup request or an enrollment
 * out of pasted text. Pasted requests are walked code point by code point: one decoder serves both
 * the newline cutter and the trimmer, whose views point into the caller's text, until the JSON
 * reader copies the key and roles into its record. The enrollment cut follows ICU character
 * boundaries instead. No state is held between calls, and a rejected paste comes back as nothing
 * rather than as an error.
 */
#include "app/onboarding/setup_texts.hpp"

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/utf8.hpp"
#include "schema/raw_value.hpp"

namespace velthor::app::onboarding {
namespace {

// Ends in a line break so that the array starts a line of its own; the tail opens with two, which
// end that line and leave a blank one.
constexpr std::string_view kInstructionsHead =
    "Configure this agent to use Velthor on this computer. Add a local stdio MCP server named `velthor` to your MCP "
    "configuration. If a server named `velthor` already exists with a `url`, it is the older Velthor service: keep "
    "it, and name this one `velthor-v3`.\n\n"
    "Locate an installed Node.js 24 or later executable, or install Node.js if needed. Set the server's `command` to "
    "the absolute path to that Node.js executable. Set its `args` to the following JSON array, keeping the script "
    "path as one argument.\n";
constexpr std::string_view kInstructionsTail =
    "\n\nFor Codex, set `tool_timeout_sec = 915` under `[mcp_servers.velthor]` so it can wait for an approval. This "
    "server uses the local Velthor app. Verify the connection with `tools/list` and confirm that `request_access` is "
    "listed without invoking it.";

// One code point of UTF-8 text and the bytes it takes; a byte that starts no
// well-formed sequence stands for itself (it is never a separator).
struct SetupTextCodePoint {
    std::uint32_t value;
    std::size_t length;
};

// Needs `at` below the text's size. Lead bits are masked off and six bits are taken from each
// later byte: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, length 2.
SetupTextCodePoint setupTextCodePointAt(std::string_view text, std::size_t at) noexcept {
    const std::size_t length = base::utf8SequenceLength(text, at);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    switch (length) {
        case 1: return {byte(0), 1};
        case 2: return {((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu), 2};
        case 3: return {((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu), 3};
        case 4:
            return {((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu),
                    4};
        // This value lies above U+10FFFF, so no newline or space test matches it, and length 1
        // keeps the callers' loops moving.
        default: return {0xFFFFFFFFu, 1};
    }
}

// LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
bool isSetupTextNewline(std::uint32_t c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Tab and the Unicode space separators (general category Zs).
bool isSetupTextHorizontalSpace(std::uint32_t c) noexcept {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The result is a view into `text`. For " a b " begin stops at 1 and end moves to 2 and then 4,
// giving "a b": the inner space stays because a later kept character moves end past it. Text that
// is trimmed throughout gives an empty view.
template <class Predicate>
std::string_view trimSetupText(std::string_view text, Predicate trimmed) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto point = setupTextCodePointAt(text, begin);
        if (!trimmed(point.value)) break;
        begin += point.length;
    }
    // The end is found by walking forward: the last code point that is not
    // trimmed ends the kept text.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const auto point = setupTextCodePointAt(text, at);
        at += point.length;
        if (!trimmed(point.value)) end = at;
    }
    return text.substr(begin, end - begin);
}

// N newline characters give N + 1 pieces, which are views into `text`: "a\r\nb" gives "a", "" and
// "b", and empty text gives one empty piece.
std::vector<std::string_view> setupTextPieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto point = setupTextCodePointAt(text, at);
        if (isSetupTextNewline(point.value)) {
            pieces.push_back(text.substr(start, at - start));
            start = at + point.length;
        }
        at += point.length;
    }
    // After a closing newline start equals the size, which substr allows; the last piece is then
    // empty.
    pieces.push_back(text.substr(start));
    return pieces;
}

// The reader's record: every member required with its type, others ignored.
std::optional<RealmEnrollmentInput::SetupRequest> decodeSetupRequest(std::string_view candidate) {
    // The JSON parser would skip a byte order mark; JSON text has none.
    if (candidate.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    const auto json = nlohmann::json::parse(candidate, nullptr, /*allow_exceptions=*/false);
    // Malformed JSON parses to a discarded value, which is no object, so it is turned away here
    // too.
    if (!json.is_object()) return std::nullopt;
    const auto key = json.find("devicePublicKey");
    const auto version = json.find("protocolVersion");
    const auto roles = json.find("roles");
    if (key == json.end() || version == json.end() || roles == json.end()) return std::nullopt;
    if (!key->is_string() || !roles->is_array()) return std::nullopt;
    // An integer member: a number whose value is a whole number (3 and 3.0 alike).
    bool isThree = false;
    if (version->is_number_integer()) {
        // The number is compared in the signedness it was stored with, so a huge unsigned value is
        // not narrowed first.
        isThree = version->is_number_unsigned() ? version->get<std::uint64_t>() == 3 : version->get<std::int64_t>() == 3;
    } else if (version->is_number_float()) {
        isThree = version->get<double>() == 3.0;
    }
    RealmEnrollmentInput::SetupRequest request{key->get<std::string>(), {}};
    bool asksApprover = false;
    for (const auto& role : *roles) {
        // One member that is not a text rejects the whole list, even after "approver" was found.
        if (!role.is_string()) return std::nullopt;
        request.roles.push_back(role.get<std::string>());
        asksApprover = asksApprover || request.roles.back() == "approver";
    }
    if (!isThree || !asksApprover) return std::nullopt;
    return request;
}

}  // namespace

std::optional<std::string> mcpSetupInstructions(const std::optional<std::filesystem::path>& resourceDirectory) {
    if (!resourceDirectory) return std::nullopt;
    const std::filesystem::path script = *resourceDirectory / mcpScriptFileName;
    std::error_code error;
    if (!std::filesystem::is_regular_file(script, error) || error) return std::nullopt;
    // nlohmann writes "/" plainly; bytes that are not UTF-8 become U+FFFD.
    const std::string array =
        nlohmann::json::array({script.string()}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string text;
    text.reserve(kInstructionsHead.size() + array.size() + kInstructionsTail.size());
    text.append(kInstructionsHead).append(array).append(kInstructionsTail);
    return text;
}

namespace RealmEnrollmentInput {

std::string setupRequestText(std::string_view devicePublicKey, const std::vector<identity::RealmRole>& roles) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto role : roles) names.push_back(std::string(schema::rawValue(role)));
    nlohmann::ordered_json request;
    request["devicePublicKey"] = std::string(devicePublicKey);
    request["protocolVersion"] = setupRequestProtocolVersion;
    request["roles"] = std::move(names);
    // The platform's default encoder writes "/" as "\/"; outside strings JSON
    // has no "/", so escaping every one keeps the text the same.
    std::string json;
    for (const char c : request.dump()) {
        if (c == '/') json.push_back('\\');
        json.push_back(c);
    }
    std::string text(setupRequestPrompt);
    text.append("\n\n").append(setupRequestMarker).append("\n").append(json);
    return text;
}

// The first marker decides: when the piece after it fails to decode, neither a later marker nor
// the whole text is tried. The JSON must fit on that one piece; with CR LF after the marker, the
// next piece is the empty one between the two characters, so nothing is returned. Without a marker
// the whole text is decoded, and JSON spread over several lines is accepted.
std::optional<SetupRequest> parseSetupRequest(std::string_view text) noexcept {
    try {
        const auto pieces = setupTextPieces(text);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (trimSetupText(pieces[i], isSetupTextHorizontalSpace) != setupRequestMarker) continue;
            if (i + 1 < pieces.size()) return decodeSetupRequest(trimSetupText(pieces[i + 1], isSetupTextHorizontalSpace));
            break;
        }
        return decodeSetupRequest(trimWhitespaceAndNewlines(text));
    } catch (const std::exception&) {
        return std::nullopt;  // only allocation failures reach here
    }
}

}  // namespace RealmEnrollmentInput

std::string_view trimWhitespaceAndNewlines(std::string_view text) noexcept {
    return trimSetupText(text, [](std::uint32_t c) { return isSetupTextHorizontalSpace(c) || isSetupTextNewline(c); });
}

std::optional<std::string> enrollmentSpan(std::string_view text) {
    // Braces are compared as whole characters (extended grapheme clusters,
    // UAX #29): a "{" that a combining mark follows is another character.
    UErrorCode status = U_ZERO_ERROR;
    // The UText indexes UTF-8 by byte, so the boundaries found below are byte offsets that fit
    // `text` directly. It reads the caller's bytes in place; the iterator is declared after it and
    // so is destroyed first.
    const std::unique_ptr<UText, decltype(&utext_close)> unicode(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), &utext_close);
    const std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // A failed creation can leave `characters` null, so it is not touched until the status has
    // been checked.
    if (U_SUCCESS(status)) characters->setText(unicode.get(), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU character boundaries are unavailable");
    std::optional<std::size_t> open;
    std::optional<std::size_t> close;
    for (std::int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
         start = end, end = characters->next()) {
        // A bare brace is a cluster of one byte; "{" with U+0301 spans three bytes and is skipped
        // here.
        if (end - start != 1) continue;
        const auto at = static_cast<std::size_t>(start);
        // The first "{" is kept, while close is overwritten up to the last "}".
        if (text[at] == '{' && !open) open = at;
        if (text[at] == '}') close = at;
    }
    // "}{" gives open 1 and close 0, hence nothing; "x{}" gives 1 and 2, and the + 1 below makes
    // the length 2 so that the closing brace is included.
    if (!open || !close || *close < *open) return std::nullopt;
    return std::string(text.substr(*open, *close - *open + 1));
}

}  // namespace velthor::app::onboarding
