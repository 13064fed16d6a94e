#pragma once
// The texts that set this device up over the clipboard, all pure (no I/O except
// the one file check of mcpSetupInstructions):
//
// - mcpSetupInstructions: what an agent needs to register the bundle's MCP tool
//   script as a local stdio server: a fixed first paragraph pair, the script's
//   path as a one-element JSON array on a line of its own, a fixed closing
//   paragraph, no trailing line break. Nothing while the script is not a regular
//   file (symbolic links followed) or the resource directory is unknown.
// - RealmEnrollmentInput::setupRequestText: the agent prompt, a blank line, the
//   marker line "VELTHOR_SETUP_REQUEST" and the compact JSON
//   {"devicePublicKey","protocolVersion":3,"roles"}.
// - RealmEnrollmentInput::parseSetupRequest: reads a pasted setup request. The
//   text is cut at every newline character (LF, VT, FF, CR, U+0085, U+2028,
//   U+2029 each end a piece, so CR LF leaves an empty piece), each piece trimmed
//   of horizontal white space (tab and the Unicode space separators). The JSON
//   is the piece right after the first piece equal to the marker; without a
//   marker, or with the first one on the last piece, the whole text trimmed of
//   white space and newlines. Accepted only when that JSON is an object with a
//   text devicePublicKey, the integer protocolVersion 3 and a list of texts
//   holding "approver" (other members ignored, roles passed on as pasted).
// - enrollmentSpan: the pasted enrollment, from the first "{" through the last
//   "}", when the "}" comes after the "{"; braces compared as whole characters
//   (a brace with a combining mark on it is no brace).
//
// The script's tests read the same case table (tests/mcp/setup_request_cases.json)
// so that its enroll_approver tool reads pastes exactly as the app does.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/protocol_values.hpp"

namespace velthor::app::onboarding {

inline constexpr std::string_view mcpScriptFileName = "velthor-mcp.mjs";

// The instructions for the script in `resourceDirectory` (the bundle's
// share/velthor), or nothing.
std::optional<std::string> mcpSetupInstructions(const std::optional<std::filesystem::path>& resourceDirectory);

namespace RealmEnrollmentInput {

inline constexpr std::string_view setupRequestMarker = "VELTHOR_SETUP_REQUEST";
inline constexpr std::string_view setupRequestPrompt =
    "Use the Velthor MCP's enroll_approver tool with this setup request, then reply with only the enrollment JSON "
    "it returns so I can paste it into Velthor.";
inline constexpr std::int64_t setupRequestProtocolVersion = 3;

struct SetupRequest {
    std::string devicePublicKey;
    std::vector<std::string> roles;  // as pasted, unknown names included

    bool operator==(const SetupRequest&) const = default;
};

// Throws the JSON layer's error for a key that is not UTF-8.
std::string setupRequestText(std::string_view devicePublicKey, const std::vector<identity::RealmRole>& roles);

// Never throws.
std::optional<SetupRequest> parseSetupRequest(std::string_view text) noexcept;

}  // namespace RealmEnrollmentInput

// The text without the white space and newlines (tab, the Unicode space
// separators and the newline characters above) at either end.
std::string_view trimWhitespaceAndNewlines(std::string_view text) noexcept;

// The enrollment cut out of a pasted text, or nothing.
std::optional<std::string> enrollmentSpan(std::string_view text);

}  // namespace velthor::app::onboarding
