/*
 * Reads the realm fields of a notification and judges what may be done with it. A request packet
 * is decoded and verified into a summary, from which the category and the shown text are derived.
 * To check a shown notification, the same text is built again from its packet and compared. The
 * background decision takes the outcome of such a check as a flag from its caller and maps
 * category and action to approve, reject or nothing. The functions keep no state between calls.
 */
#include "realm_presentation/notification_policy.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "identity/errors.hpp"
#include "identity/approval_request.hpp"
#include "realm_presentation/realm_log.hpp"
#include "base/base64.hpp"

namespace velthor::realm_presentation {

using identity::VelthorIdentity::realmPushToken;

// Only a missing packet text makes the payload absent. An empty one is accepted here and refused
// later by verifiedRequest and backgroundDecision.
std::optional<RealmNotificationPayload> RealmNotificationPayload::from(const UserInfo& userInfo) {
    const std::string* compact = userInfoText(userInfo, kRealmRequestKey);
    if (compact == nullptr) {
        return std::nullopt;
    }
    RealmNotificationPayload payload;
    payload.compact = *compact;
    if (const std::string* id = userInfoText(userInfo, kRealmRequestIDKey)) {
        payload.id = *id;
    }
    if (const std::string* renderedID = userInfoText(userInfo, kRealmRenderedIDKey)) {
        payload.renderedID = *renderedID;
    }
    return payload;
}

// Without the rendered id, a payload read back from these fields gets no background decision.
std::map<std::string, std::string> RealmNotificationPayload::userInfo() const {
    std::map<std::string, std::string> info{{std::string(kRealmRequestKey), compact}};
    if (id) {
        info.emplace(std::string(kRealmRequestIDKey), *id);
    }
    return info;
}

namespace RealmNotificationPolicy {

namespace {

// 26 bytes, each "a" to "z" or "0" to "9".
bool isItemIdentifier(std::string_view text) noexcept {
    if (text.size() != 26) {
        return false;
    }
    for (char c : text) {
        // Explicit ranges do not depend on the locale, and the bytes of a multi-byte UTF-8
        // character fail them whether char is signed or not.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// The limit applies to the joined text, separator included: a 60-character item leaves room for
// the three separator characters and one character of the vault.
std::string label(std::string_view item, std::string_view vault) {
    return prefixCharacters(std::string(item) + " \u00B7 " + std::string(vault), labelCharacterLimit);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

}  // namespace

bool opensApp(std::string_view action, std::string_view categoryIdentifier) noexcept {
    if (categoryIdentifier == genericCategory || categoryIdentifier == reviewCategory) {
        return action == reviewAction;
    }
    if (categoryIdentifier == referenceCategory) {
        return action == copyAction;
    }
    return false;
}

// Each category accepts only its own action names, so "approve" counts on a reference notification
// but not on a plain one. Any other pairing gives no decision, which callers must keep apart from
// false, a rejection.
std::optional<bool> backgroundDecision(std::string_view action, std::string_view categoryIdentifier,
                                       const RealmNotificationPayload& payload, bool verifiedPresentation) {
    // Equal ids tie the text that was rendered to the request being decided. The presence tests
    // come first because the comparison reads both values.
    if (!verifiedPresentation || !payload.id || !payload.renderedID || *payload.id != *payload.renderedID ||
        payload.compact.empty()) {
        return std::nullopt;
    }
    if (categoryIdentifier == category) {
        if (action == approveAction) {
            return true;
        }
        if (action == rejectAction) {
            return false;
        }
    } else if (categoryIdentifier == referenceCategory) {
        if (action == referenceApproveAction) {
            return true;
        }
        if (action == referenceRejectAction) {
            return false;
        }
    } else if (categoryIdentifier == reviewCategory) {
        // Review notifications, which include requests to write, can be rejected in the
        // background, but an approve action gives no decision.
        if (action == rejectAction) {
            return false;
        }
    }
    return std::nullopt;
}

std::optional<VerifiedSummary> verifiedRequest(std::string_view compact, const std::optional<std::string>& id,
                                               const Verify& verify) {
    if (!id || compact.empty()) {
        return std::nullopt;
    }
    return platform::recoverFrom<RealmCheckErrors>(realmLog(), "notification request check",
                                                   std::optional<VerifiedSummary>(),
                                                   [&]() -> std::optional<VerifiedSummary> {
                                                       const Bytes packet = realmPushToken(compact);
                                                       VerifiedSummary summary = verify(packet);
                                                       // Comparing the encoded text instead of decoding the
                                                       // given id also refuses padded or otherwise
                                                       // non-canonical spellings of the same bytes.
                                                       if (base::encodeBase64URL(summary.id) != *id) {
                                                           return std::nullopt;
                                                       }
                                                       return summary;
                                                   });
}

std::string_view categoryFor(const identity::RealmOperation& operation) {
    const auto* access = operation.asAccess();
    if (access == nullptr) {
        return category;
    }
    // This loop must finish before the identifier check: a write entry anywhere makes it a review,
    // even when an earlier entry has a name that is not an identifier.
    for (const auto& entry : access->accesses) {
        if (entry.permission == schema::RealmPermission::write) {
            return reviewCategory;
        }
    }
    for (const auto& entry : access->accesses) {
        if (!isItemIdentifier(entry.vault) || !isItemIdentifier(entry.item)) {
            return referenceCategory;
        }
    }
    // One read of a properly identified item gets the plain category; several go to review.
    return access->accesses.size() == 1 ? category : reviewCategory;
}

// The result must depend on the summary alone, because matchesVerifiedPresentation builds it again
// and compares all four fields. Changing any wording here makes notifications shown with the old
// wording fail that check.
Display presentation(const VerifiedSummary& summary) {
    const schema::RealmContext& context = summary.context;
    const auto* access = summary.operation.asAccess();

    std::string firstLine;
    if (context.description) {
        firstLine = prefixCharacters(*context.description, descriptionCharacterLimit);
    } else if (access == nullptr) {
        firstLine = "Sign with SSH key";
    } else {
        firstLine = "Access items";
    }

    std::vector<std::string> labels;
    if (access != nullptr) {
        for (const auto& entry : access->accesses) {
            labels.push_back(label(entry.item, entry.vault));
        }
    } else if (const auto* sign = summary.operation.asSSHSign()) {
        labels.push_back(label(sign->scope.item, sign->scope.vault));
    }

    std::vector<std::string> requesterParts;
    if (context.clientName) {
        requesterParts.push_back(*context.clientName);
    }
    if (context.deviceName) {
        requesterParts.push_back(*context.deviceName);
    }
    const std::string requester = join(requesterParts, " on ");

    // With item "item", vault "vault", client "CLI" and device "laptop" the line reads "item ·
    // vault — CLI on laptop". With only one of the two names " on " is dropped, and with neither
    // the dash is too.
    std::string secondLine = join(labels, ", ");
    if (!requester.empty()) {
        secondLine += " \u2014 " + requester;
    }

    return Display{firstLine + "\n" + secondLine, std::string(categoryFor(summary.operation)), "",
                   std::string(title)};
}

bool matchesVerifiedPresentation(const Display& display, std::string_view compact,
                                 const std::optional<std::string>& id, const std::optional<std::string>& renderedID,
                                 const Verify& verify) {
    if (!id || !renderedID || *id != *renderedID) {
        return false;
    }
    // Verification also requires the packet's own id to equal the given one, so the packet, the id
    // and the rendered id all name one request.
    const auto summary = verifiedRequest(compact, id, verify);
    if (!summary) {
        return false;
    }
    // A failure while building the text, such as missing ICU boundaries, counts as no match.
    return platform::recoverFrom(realmLog(), "notification presentation", false,
                                 [&] { return display == presentation(*summary); });
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> boundaries(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !boundaries) {
        throw std::runtime_error("ICU character boundaries are unavailable");
    }
    // The iterator refers to this string without owning it, so the string must stay alive and
    // unchanged during the walk.
    boundaries->setText(unicode);
    std::int32_t end = boundaries->first();
    // For "abc" and a count of 2, the end moves from 0 to 1 to 2; a boundary at 3 remains, so "ab"
    // is returned. With a count of 3 nothing remains after the loop and the text comes back whole.
    for (std::size_t taken = 0; taken < count; ++taken) {
        const std::int32_t next = boundaries->next();
        if (next == icu::BreakIterator::DONE) {
            // Returning the input keeps its bytes exactly; a cut text is converted back from
            // Unicode, where malformed UTF-8 has become replacement characters.
            return std::string(text);
        }
        end = next;
    }
    if (boundaries->next() == icu::BreakIterator::DONE) {
        return std::string(text);
    }
    std::string out;
    // The end is an offset in UTF-16 units, not bytes, so the cut has to be made on the Unicode
    // string and not on the input.
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
}

}  // namespace RealmNotificationPolicy

namespace RealmNotificationPreview {

std::optional<Bytes> activityAuthenticationKey() noexcept {
    return std::nullopt;
}

Bytes requireActivityAuthenticationKey() {
    // No return statement follows, so this relies on the call never returning, as the declaration
    // promises.
    identity::throwInvalidToken();
}

identity::VerifiedRealmRequest openRequest(const Bytes& /*packet*/) {
    identity::throwInvalidToken();
}

}  // namespace RealmNotificationPreview

}  // namespace velthor::realm_presentation
