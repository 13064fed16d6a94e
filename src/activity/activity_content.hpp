#pragma once
// What the activity surface shows for the approver's pending requests: how
// many are pending and the summary of the one in front. A content is written
// in one of three forms, chosen by the content alone:
//
//   remote  {"packet","pending"}: a request packet as it travels through the
//           relay broker; the reader opens and verifies the packet itself and
//           derives the summary from the verified request;
//   empty   {"pending"}: nothing pending;
//   local   {"pending","summary","tag"[,"broker":true]}: the summary in clear,
//           authenticated by an HMAC-SHA256 tag under the device's activity
//           authentication key over the canonical JSON of broker, pending and
//           summary.
//
// Reading is lenient: a packet that does not open gives the packet without a
// summary, a local form that fails authentication gives the empty content, and
// the cause goes to the activity log. Unverified summary text is never produced.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_summary.hpp"
#include "base/secret_bytes.hpp"
#include "base/typed_error.hpp"
#include "identity/protocol_values.hpp"
#include "platform/logger.hpp"
#include "schema/json_fwd.hpp"
#include "schema/presentation.hpp"

namespace velthor::activity {

enum class RealmActivityContentError { invalidLocalAuthentication, missingAuthenticationKey, missingSummary };
const char* errorText(RealmActivityContentError error) noexcept;
using RealmActivityContentFailure = base::TypedError<RealmActivityContentError>;

// Packet bytes to a verified request; the standard opener verifies as the
// notification preview does.
struct RealmActivityPacketOpener {
    std::function<identity::VerifiedRealmRequest(const base::Bytes&)> verify;

    static RealmActivityPacketOpener standard();
    // The summary of the verified packet (item choice not considered). Fails
    // with RealmProtocolError(invalidToken) for a packet text over 4096 bytes,
    // else as decoding or verifying fails; each failure is logged by stage.
    RealmActivitySummary open(std::string_view packet) const;
};

// What the writer or reader of a content carries besides the content: the
// opener for remote forms and the key for local forms. Absent: the standard
// opener, and the key the notification preview provisions.
struct ActivityCoding {
    std::optional<RealmActivityPacketOpener> opener;
    std::shared_ptr<const base::SecretBytes> authenticationKey;
};

struct RealmActivityContent {
    std::optional<std::string> packet;  // base64url of the packet bytes
    std::int64_t pendingCount = 0;
    std::optional<RealmActivitySummary> summary;
    bool retainsBrokerCount = false;  // `pendingCount` is the broker's count, not this device's

    static RealmActivityContent empty() { return {}; }
    // Front first: the count and the summary of the first (item choice considered).
    static RealmActivityContent fromPendingRequests(const std::vector<schema::RealmPresentationRequest>& requests);

    bool hasUnopenedPacket() const noexcept { return packet && !summary && pendingCount > 0; }
    // Fails as writing would, without writing anything.
    void validateLocalForm(const ActivityCoding& coding = {}) const;

    bool operator==(const RealmActivityContent&) const = default;
};

std::size_t hashValue(const RealmActivityContent& content) noexcept;

// Fails with missingSummary or missingAuthenticationKey for a content that
// needs the local form and cannot have it.
schema::Json encodeActivityContent(const RealmActivityContent& content, const ActivityCoding& coding = {});
// Fails (JsonDecodingError) only when the value is not a JSON object.
RealmActivityContent decodeActivityContent(const schema::Json& value, const ActivityCoding& coding = {});

// The bytes the tag authenticates: compact JSON, keys sorted by byte order at
// every level, "/" unescaped, non-ASCII as UTF-8.
std::string canonicalLocalState(bool broker, std::int64_t pending, const RealmActivitySummary& summary);

// The request a verified packet stands for, as the surface presents it.
schema::RealmPresentationRequest presentationRequest(const identity::VerifiedRealmRequest& verified);

// "stage=<stage> type=<type> domain=<domain> code=<n>" at error level on the activity log.
const platform::Logger& activityLogger();
void logFailure(std::string_view stage, const std::exception_ptr& failure);

}  // namespace velthor::activity
