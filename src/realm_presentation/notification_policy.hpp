#pragma once
// What a realm request notification carries and how it is judged, as pure values:
//
// - RealmNotificationPayload: the realm fields of a notification's user info
//   ("realm_request", "realm_request_id", "realm_rendered_id").
// - RealmNotificationPolicy: the notification categories, which action opens the
//   app, which action is a decision that may be taken in the background, the text
//   a verified request is shown with (Display, cut by user-perceived characters),
//   and the check that a shown notification is exactly that text.
// - RealmNotificationPreview: the activity authentication key that verified
//   presentations would need; none is provisioned, so its readers always fail.
//
// Nothing here throws except where said: an unverifiable notification gives
// "none" or false, so it is never decided in the background.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/protocol_values.hpp"
#include "realm_presentation/user_info.hpp"
#include "schema/access.hpp"

namespace velthor::realm_presentation {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kRealmRequestKey = "realm_request";
inline constexpr std::string_view kRealmRequestIDKey = "realm_request_id";
inline constexpr std::string_view kRealmRenderedIDKey = "realm_rendered_id";
inline constexpr std::string_view kRealmRenderedExpiryKey = "realm_rendered_expiry";
inline constexpr std::string_view kRealmCancelKey = "realm_cancel";

struct RealmNotificationPayload {
    std::string compact;                    // the request packet, unpadded base64url
    std::optional<std::string> id;          // the request id text
    std::optional<std::string> renderedID;  // the id whose text was rendered

    // Absent unless "realm_request" is a text; the two ids are taken when they are
    // texts. Other keys are ignored.
    static std::optional<RealmNotificationPayload> from(const UserInfo& userInfo);

    // "realm_request" and, when present, "realm_request_id"; never the rendered id.
    std::map<std::string, std::string> userInfo() const;

    bool operator==(const RealmNotificationPayload&) const = default;
};

namespace RealmNotificationPolicy {

inline constexpr std::string_view category = "VELTHOR_APPROVAL_REQUEST";
inline constexpr std::string_view reviewCategory = "VELTHOR_REVIEW_REQUEST";
inline constexpr std::string_view referenceCategory = "VELTHOR_REFERENCE_REQUEST";
inline constexpr std::string_view genericCategory = "VELTHOR_GENERIC_REQUEST";

inline constexpr std::string_view reviewAction = "VELTHOR_REVIEW";
inline constexpr std::string_view approveAction = "VELTHOR_APPROVE";
inline constexpr std::string_view rejectAction = "VELTHOR_REJECT";
inline constexpr std::string_view referenceApproveAction = "approve";
inline constexpr std::string_view referenceRejectAction = "reject";
inline constexpr std::string_view copyAction = "copy";

inline constexpr std::string_view title = "Velthor approval requested";
inline constexpr std::size_t descriptionCharacterLimit = 120;
inline constexpr std::size_t labelCharacterLimit = 64;

struct Display {
    std::string body;
    std::string category;
    std::string subtitle;
    std::string title;

    bool operator==(const Display&) const = default;
};

// What the caller's verification of a request packet yields.
struct VerifiedSummary {
    Bytes id;
    identity::RealmOperation operation;
    schema::RealmContext context;
    std::int64_t expiresAt = 0;  // Unix seconds

    bool operator==(const VerifiedSummary&) const = default;
};

// Opens and verifies the decoded packet bytes; throws when they do not verify.
using Verify = std::function<VerifiedSummary(const Bytes& packet)>;

// True for "VELTHOR_REVIEW" on generic and review notifications and "copy" on
// reference notifications.
bool opensApp(std::string_view action, std::string_view categoryIdentifier) noexcept;

// true: approve, false: reject, absent: no background decision. Only for a
// verified presentation whose payload has equal id and rendered id and a packet.
std::optional<bool> backgroundDecision(std::string_view action, std::string_view categoryIdentifier,
                                       const RealmNotificationPayload& payload, bool verifiedPresentation);

// The verified summary of the packet text, when `id` is present, the text decodes
// (canonical base64url, at most 16384 bytes), `verify` accepts the bytes and the
// verified id's text equals `id`.
std::optional<VerifiedSummary> verifiedRequest(std::string_view compact, const std::optional<std::string>& id,
                                               const Verify& verify);

// The category of an operation (see the category constants).
std::string_view categoryFor(const identity::RealmOperation& operation);

// The text a verified request is shown with.
Display presentation(const VerifiedSummary& summary);

// True when `display` is exactly the presentation of the verified packet and the
// id and rendered id are present and equal.
bool matchesVerifiedPresentation(const Display& display, std::string_view compact,
                                 const std::optional<std::string>& id, const std::optional<std::string>& renderedID,
                                 const Verify& verify);

// The first `count` user-perceived characters (extended grapheme clusters) of a
// UTF-8 text; a shorter text is returned whole.
std::string prefixCharacters(std::string_view text, std::size_t count);

}  // namespace RealmNotificationPolicy

namespace RealmNotificationPreview {

// None: no activity authentication key is provisioned.
std::optional<Bytes> activityAuthenticationKey() noexcept;
// Always fails with RealmProtocolError(invalidToken).
[[noreturn]] Bytes requireActivityAuthenticationKey();
// Always fails with RealmProtocolError(invalidToken): without the key no packet
// opens for a verified presentation.
[[noreturn]] identity::VerifiedRealmRequest openRequest(const Bytes& packet);

}  // namespace RealmNotificationPreview

}  // namespace velthor::realm_presentation
