/*
 * Turns incoming realm request notifications into what the user sees, and reads them back as
 * records. render() replaces the texts only after the request in userInfo has been verified and,
 * if a record function is given, recorded; renderPreview() first asks a service for the request,
 * verifies the answer and then goes through render(). A successful render leaves the request's
 * expiry and ID in userInfo, and record() later accepts that expiry only if that ID matches the
 * notification's request ID. Failures of the expected kinds are logged and leave the texts as they
 * came.
 */
#include "notification_support/notification_content.hpp"

#include <exception>

#include "identity/approval_request.hpp"
#include "platform/atomic_file.hpp"
#include "realm_presentation/realm_log.hpp"
#include "base/base64.hpp"

namespace velthor::notification_support::RealmNotificationContent {

namespace asio = boost::asio;
namespace Policy = realm_presentation::RealmNotificationPolicy;
namespace Preview_ = realm_presentation::RealmNotificationPreview;
using realm_presentation::kRealmRenderedExpiryKey;
using realm_presentation::kRealmRenderedIDKey;
using realm_presentation::kRealmRequestIDKey;
using realm_presentation::kRealmRequestKey;
using identity::VelthorIdentity::realmPushToken;
using realm_presentation::RealmNotificationPayload;
using realm_presentation::RealmNotificationRecord;
using realm_presentation::userInfoInteger;
using realm_presentation::userInfoText;
using realm_presentation::realmLog;
using realm_presentation::RealmCheckErrors;
using realm_presentation::RealmServiceErrors;

namespace {

constexpr std::size_t kRequestIDBytes = 32;

// The token stays empty when decoding fails, so callers see nullopt. Serves for the compact packet
// and, in renderPreview(), for the request ID as well.
std::optional<Bytes> decodeQuietly(std::string_view text) {
    // Assigned inside the body rather than returned through recoverFrom: moving
    // an empty optional<Bytes> fallback out draws a false -Wmaybe-uninitialized
    // from GCC 12 at -O3.
    std::optional<Bytes> token;
    platform::recoverFrom<RealmCheckErrors>(realmLog(), "notification token", [&] { token = realmPushToken(text); });
    return token;
}

std::optional<std::string> optionalText(const UserInfo& info, std::string_view key) {
    if (const std::string* text = userInfoText(info, key)) {
        return *text;
    }
    return std::nullopt;
}

}  // namespace

std::set<NotificationCategory> categories() {
    const NotificationAction review{std::string(Policy::reviewAction), std::string(reviewActionTitle),
                                    NotificationAction::foreground};
    // render() moves notifications to the generic category, so both categories need the review
    // action to offer it.
    return {
        NotificationCategory{std::string(Policy::category), {review}, {}, 0},
        NotificationCategory{std::string(Policy::genericCategory), {review}, {}, 0},
    };
}

bool opensApp(std::string_view action, std::string_view categoryIdentifier) {
    return action == kDefaultActionIdentifier || Policy::opensApp(action, categoryIdentifier);
}

NotificationContent render(const NotificationContent& content, const Record& record, const Verify& verify) {
    NotificationContent rendered = content;
    // record() reads the expiry from these keys, so values that came with the notification are
    // removed first and stay out on each early return below.
    rendered.userInfo.erase(std::string(kRealmRenderedExpiryKey));
    rendered.userInfo.erase(std::string(kRealmRenderedIDKey));

    const std::string* compact = userInfoText(content.userInfo, kRealmRequestKey);
    if (compact == nullptr) {
        return rendered;
    }
    // Set before verification, so a notification whose request fails it still gets the generic
    // category. Success does not change it again: the category in Display is not copied.
    rendered.categoryIdentifier = std::string(Policy::genericCategory);
    const auto id = optionalText(content.userInfo, kRealmRequestIDKey);

    const auto fields = Policy::verifiedRequest(*compact, id, verify);
    if (!fields) {
        return rendered;
    }
    const auto packet = decodeQuietly(*compact);
    if (!packet) {
        return rendered;
    }
    // A record that cannot be kept leaves the notification as it came.
    const bool recorded = platform::recoverFrom<platform::FileError>(realmLog(), "notification record", false, [&] {
        // Recording comes before any text is changed. An empty function means there is nothing to
        // record and counts as success.
        if (record) {
            record(*packet, *fields);
        }
        return true;
    });
    if (!recorded) {
        return rendered;
    }
    const Display display = Policy::presentation(*fields);
    rendered.title = display.title;
    rendered.subtitle = display.subtitle;
    rendered.body = display.body;
    rendered.userInfo.insert_or_assign(std::string(kRealmRenderedExpiryKey), UserInfoValue(fields->expiresAt));
    // Encoded from the verified fields rather than copied from userInfo, so record() can tell
    // whether the rendered text belongs to the request that userInfo names.
    rendered.userInfo.insert_or_assign(std::string(kRealmRenderedIDKey),
                                       UserInfoValue(base::encodeBase64URL(fields->id)));
    return rendered;
}

// The content is held by value because the coroutine still uses it after suspending; wallClock is
// a reference and must live until the coroutine finishes.
asio::awaitable<NotificationContent> renderPreview(NotificationContent content, PreviewFunction preview,
                                                   platform::async::Clock& wallClock) {
    const auto payload = RealmNotificationPayload::from(content.userInfo);
    if (!payload || !payload->id) {
        co_return content;
    }
    const auto packet = decodeQuietly(payload->compact);
    const auto requestID = packet ? decodeQuietly(*payload->id) : std::nullopt;
    // An ID that decodes to any length other than 32 bytes is not sent to the service.
    if (!packet || !requestID || requestID->size() != kRequestIDBytes) {
        co_return content;
    }

    auto asked = platform::recoverFromAsync<RealmServiceErrors>(realmLog(), "notification preview",
                                                                std::optional<Preview>(), preview(*packet, *requestID));
    const std::optional<Preview> answer = co_await std::move(asked);
    if (!answer) {
        co_return content;
    }

    const std::optional<VerifiedFields> fields = platform::recoverFrom<RealmCheckErrors>(
        realmLog(), "notification preview check", std::optional<VerifiedFields>(), [&] {
            const identity::VelthorRootPublicKey rootPublicKey(answer->rootPublicKey);
            // The time is read after the answer has arrived, so waiting for the service counts
            // towards expiry.
            const std::int64_t now = wallClock.nowSeconds();
            return std::optional<VerifiedFields>(verifiedFields(identity::VelthorIdentity::verifyRealmRequest(
                answer->token, rootPublicKey, answer->rootPublicKey, answer->origin, now)));
        });
    if (!fields) {
        co_return content;
    }
    // The request is already verified, so this Verify function ignores the packet and returns the
    // fields it captured. The empty Record means that a preview records nothing.
    co_return render(content, Record(), [fields = *fields](const Bytes&) { return fields; });
}

RealmNotificationRecord record(const NotificationRequest& request, bool verifyPresentation) {
    const UserInfo& info = request.content.userInfo;
    RealmNotificationRecord out;
    out.identifier = request.identifier;
    out.requestID = optionalText(info, kRealmRequestIDKey);

    const std::string* compact = userInfoText(info, kRealmRequestKey);
    // An empty compact text is a form of its own, marked by isIDOnly below, and is not treated as
    // a packet that failed to decode.
    if (compact != nullptr && !compact->empty()) {
        out.packet = decodeQuietly(*compact);
    }
    if (out.packet && verifyPresentation) {
        out.presentation = platform::recoverFrom<RealmCheckErrors>(
            realmLog(), "notification presentation check",
            std::optional<realm_presentation::RealmNotificationIdentity>(),
            [&]() -> std::optional<realm_presentation::RealmNotificationIdentity> {
                const auto opened = Preview_::openRequest(*out.packet);
                // The request ID inside the packet must match the one in userInfo; otherwise there
                // is no presentation, although the packet itself opened.
                if (out.requestID && base::encodeBase64URL(opened.input.requestID) == *out.requestID) {
                    return realm_presentation::RealmNotificationIdentity{opened.input.requestID, opened.digest};
                }
                return std::nullopt;
            });
    }
    const auto renderedID = optionalText(info, kRealmRenderedIDKey);
    // The first test matters because two empty optionals compare equal: without it, a notification
    // with neither ID could supply an expiry.
    if (out.requestID && renderedID == out.requestID) {
        out.expiresAt = userInfoInteger(info, kRealmRenderedExpiryKey);
    }
    out.isIDOnly = compact != nullptr && compact->empty();
    return out;
}

asio::awaitable<void> scheduleReview(NotificationCenter& center, platform::async::Clock& wallClock, std::string title,
                                     RealmNotificationPayload payload, std::int64_t expiresAt) {
    if (!payload.id) {
        co_return;
    }
    // The expiry second itself counts as expired: with expiresAt 100, a review is scheduled at 99
    // but not at 100.
    if (!(wallClock.nowSeconds() < expiresAt)) {
        co_return;
    }
    NotificationContent content;
    content.title = std::move(title);
    content.body = std::string(reviewBody);
    for (auto& [key, value] : payload.userInfo()) {
        content.userInfo.insert_or_assign(key, UserInfoValue(value));
    }
    // Set after the payload's keys so that these values win. The payload's own ID serves as the
    // rendered ID, as no request is opened here to take one from.
    content.userInfo.insert_or_assign(std::string(kRealmRenderedExpiryKey), UserInfoValue(expiresAt));
    content.userInfo.insert_or_assign(std::string(kRealmRenderedIDKey), UserInfoValue(*payload.id));
    content.sound = NotificationSound::defaultSound;

    // The identifier depends only on the request ID, so repeated calls for one request use the
    // same one.
    NotificationRequest request{std::string(reviewIdentifierPrefix) + *payload.id, std::move(content)};
    // The centre's refusal is logged and dropped: the review notification is a courtesy.
    auto added = platform::recoverFromAsync(realmLog(), "review notification", center.add(std::move(request)));
    co_await std::move(added);
}

bool matchesVerifiedPresentation(const Display& display, std::string_view compact,
                                 const std::optional<std::string>& id, const std::optional<std::string>& renderedID,
                                 const Verify& verify) {
    return Policy::matchesVerifiedPresentation(display, compact, id, renderedID, verify);
}

Display displayOf(const NotificationContent& content) {
    // Filled by position: body, category, subtitle, title. A swapped pair of texts would still
    // compile.
    return Display{content.body, content.categoryIdentifier, content.subtitle, content.title};
}

VerifiedFields verifiedFields(const identity::VerifiedRealmRequest& request) {
    return VerifiedFields{request.input.requestID, request.input.operation, request.input.context,
                          request.input.expiresAt};
}

}  // namespace velthor::notification_support::RealmNotificationContent
