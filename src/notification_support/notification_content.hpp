#pragma once
// Turning an alert push that carries a realm request into the notification the
// user sees, and reading shown notifications back into records.
//
// Nothing is shown unless the request token was verified on this device: a push
// whose packet does not verify keeps the texts it carried. No operation reports
// an error; every failed check, decoding, verification or closure leaves the
// content without rendered texts, step by step as described below.
//
// User-info keys: "realm_request" (packet text; empty for an id-only push),
// "realm_request_id" (request id text), and the rendered markers
// "realm_rendered_id" (text) and "realm_rendered_expiry" (integer seconds) that
// only rendering writes.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"
#include "notification_support/user_notifications.hpp"
#include "platform/async/clock.hpp"
#include "realm_presentation/notification_policy.hpp"
#include "realm_presentation/notification_records.hpp"

namespace velthor::notification_support::RealmNotificationContent {

using realm_presentation::Bytes;
using Display = realm_presentation::RealmNotificationPolicy::Display;
using VerifiedFields = realm_presentation::RealmNotificationPolicy::VerifiedSummary;
using Verify = realm_presentation::RealmNotificationPolicy::Verify;

inline constexpr std::string_view reviewActionTitle = "Review";
inline constexpr std::string_view reviewBody = "Open Velthor to finish reviewing this request.";
inline constexpr std::string_view reviewIdentifierPrefix = "velthor-review-";

// Keeps the decoded packet of a verified request before it is shown; may throw.
using Record = std::function<void(const Bytes& packet, const VerifiedFields& fields)>;

// What the background core answers for a preview.
struct Preview {
    Bytes token;                // the approval request token
    std::string rootPublicKey;  // the realm's root public key, base58
    std::string origin;
};
// Asks the core for the verified preview of (packet, 32-byte request id); may fail.
using PreviewFunction = std::function<boost::asio::awaitable<Preview>(Bytes packet, Bytes requestID)>;

// The two categories the app registers ("VELTHOR_APPROVAL_REQUEST",
// "VELTHOR_GENERIC_REQUEST"), each with the one action "VELTHOR_REVIEW" titled
// "Review" that brings the app forward.
std::set<NotificationCategory> categories();

// True for the default action, else the policy's answer.
bool opensApp(std::string_view action, std::string_view categoryIdentifier);

// Renders a push: removes rendered markers it brought, sets the generic category
// when it carries a packet text, and when the packet verifies (and `record`
// accepts it) sets the policy's texts and the rendered markers.
NotificationContent render(const NotificationContent& content, const Record& record, const Verify& verify);

// Asks `preview` for the request, verifies the token it answers on this device
// (VelthorIdentity::verifyRealmRequest against the answered root key, that key's
// text as the realm, and the answered origin, at the wall clock's now) and renders
// the content with it; returns the content unchanged when anything before
// rendering fails. The core's answer is never trusted unverified: the check is
// here, not in the caller's wiring.
boost::asio::awaitable<NotificationContent> renderPreview(NotificationContent content, PreviewFunction preview,
                                                          platform::async::Clock& wallClock);

// A shown notification as a record.
realm_presentation::RealmNotificationRecord record(const NotificationRequest& request, bool verifyPresentation);

// Adds "velthor-review-<id>" with the given title and the review body at once,
// unless the payload has no id or the wall clock's now is not before `expiresAt`.
// The centre's error is dropped.
boost::asio::awaitable<void> scheduleReview(NotificationCenter& center, platform::async::Clock& wallClock,
                                            std::string title, realm_presentation::RealmNotificationPayload payload,
                                            std::int64_t expiresAt);

bool matchesVerifiedPresentation(const Display& display, std::string_view compact,
                                 const std::optional<std::string>& id, const std::optional<std::string>& renderedID,
                                 const Verify& verify);

// The display a content shows: body, category identifier, subtitle and title.
Display displayOf(const NotificationContent& content);

// The fields of a verified request that rendering uses.
VerifiedFields verifiedFields(const identity::VerifiedRealmRequest& request);

}  // namespace velthor::notification_support::RealmNotificationContent
