#pragma once
// The replies of the "realm" domain. JSON replies are written with the shared
// codec (see realm_request.hpp); the reply of `access` is assembled as text;
// `publicKey` and `enrollApprover` answer UTF-8 text that is not JSON-quoted;
// `pushStatus` answers a bare JSON string; `activate`, `configure`,
// `reportPresentation`, `registerPush` and `refreshPush` answer zero bytes.
// The other replies are shared values: VaultSyncSnapshot and VaultSyncResult
// (schema/vault_sync.hpp), arrays of RealmItemCandidate (schema/access.hpp) and
// of RealmNotificationCompletion (realm_presentation), and RealmPushStatus
// (core/approval).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/realm_request.hpp"
#include "base/secret_bytes.hpp"
#include "schema/failures.hpp"
#include "schema/presentation.hpp"

namespace velthor::protocol {

// The answer to `decide`.
namespace decision_result {
struct Failed {
    static constexpr std::string_view caseName = "failed";
    schema::RealmDecisionFailure reason = schema::RealmDecisionFailure::other;  // "_0"
    bool operator==(const Failed&) const = default;
};
struct AlreadyDecided {
    static constexpr std::string_view caseName = "alreadyDecided";
    bool operator==(const AlreadyDecided&) const = default;
};
struct Completed {
    static constexpr std::string_view caseName = "completed";
    bool operator==(const Completed&) const = default;
};
void toJson(schema::Json& out, const Failed& value);
void fromJson(const schema::JsonReader& in, Failed& out);
}  // namespace decision_result

using MacRealmDecisionResult =
    std::variant<decision_result::Failed, decision_result::AlreadyDecided, decision_result::Completed>;

// The app counts completed and alreadyDecided alike as a completed decision.
constexpr bool decisionCompleted(const MacRealmDecisionResult& result) noexcept {
    return !std::holds_alternative<decision_result::Failed>(result);
}

// A request that is valid but already in a final state.
struct MacRealmRequestIdentity {
    std::string realm;
    Bytes id;  // 32 bytes
    Bytes digest;
    std::int64_t expiresAt = 0;  // whole seconds since 1970

    bool operator==(const MacRealmRequestIdentity&) const = default;
};

// The answer to `receive` and `receiveByID`.
namespace request_receipt {
// Admitted and pending: the request as the app shows it ("_0").
struct Presented {
    static constexpr std::string_view caseName = "presented";
    schema::RealmPresentationRequest request;
    bool operator==(const Presented&) const = default;
};
struct Finalized {
    static constexpr std::string_view caseName = "finalized";
    MacRealmRequestIdentity identity;  // "_0"
    bool operator==(const Finalized&) const = default;
};
// The core has no request to present for it.
struct Unavailable {
    static constexpr std::string_view caseName = "unavailable";
    bool operator==(const Unavailable&) const = default;
};
void toJson(schema::Json& out, const Presented& value);
void fromJson(const schema::JsonReader& in, Presented& out);
void toJson(schema::Json& out, const Finalized& value);
void fromJson(const schema::JsonReader& in, Finalized& out);
}  // namespace request_receipt

using MacRealmRequestReceipt =
    std::variant<request_receipt::Presented, request_receipt::Finalized, request_receipt::Unavailable>;

// One slice of the JSON of a RealmSnapshot, and where the next one starts.
struct MacRealmSnapshotPage {
    using Cursor = MacRealmSnapshotCursor;

    // The largest payload of one page. Its base64 (699,052 characters) keeps a
    // page reply below the 1 MiB reply limit.
    static constexpr std::size_t maximumPayloadBytes = 524'288;

    Bytes payload;
    std::optional<Cursor> next;  // absent on the last page

    bool operator==(const MacRealmSnapshotPage&) const = default;
};

// The words of the "outcome" key of the access reply.
enum class MacRealmAccessOutcome { approved, denied, expired, failed, invalid, unavailable };

// The preview of an alert push's request.
struct MacRealmNotificationPreview {
    std::string origin;         // the realm origin of this device's enrolled identity
    Bytes request;              // the signed request token opened from the packet
    std::string rootPublicKey;  // base58 text of the realm's root public key

    bool operator==(const MacRealmNotificationPreview&) const = default;
};

void toJson(schema::Json& out, const MacRealmRequestIdentity& value);
void fromJson(const schema::JsonReader& in, MacRealmRequestIdentity& out);
void toJson(schema::Json& out, const MacRealmSnapshotPage& value);
void toJsonText(schema::JsonTextWriter& out, const MacRealmSnapshotPage& value);
void fromJson(const schema::JsonReader& in, MacRealmSnapshotPage& out);
void toJson(schema::Json& out, const MacRealmNotificationPreview& value);
void fromJson(const schema::JsonReader& in, MacRealmNotificationPreview& out);

// The access reply of an approval: the 30 bytes {"outcome":"approved","items":
// then the approver's item document unchanged, then }. It carries item values,
// so it is built in wiping storage. An empty document cannot make a JSON
// reply: it gives the failed reply instead.
base::SecretBytes approvedAccessReply(ByteView itemDocument);
// The access reply of every other outcome, exactly {"outcome":"<word>"}
// (20 bytes for denied). An approval has no reply without its items: given
// approved, this gives the failed reply.
Bytes accessReply(MacRealmAccessOutcome outcome);

}  // namespace velthor::protocol

template <>
struct velthor::schema::EnumTraits<velthor::protocol::MacRealmAccessOutcome> {
    static constexpr std::string_view typeName = "MacRealmAccessOutcome";
    static constexpr std::array<std::pair<velthor::protocol::MacRealmAccessOutcome, std::string_view>, 6> cases{{
        {velthor::protocol::MacRealmAccessOutcome::approved, "approved"},
        {velthor::protocol::MacRealmAccessOutcome::denied, "denied"},
        {velthor::protocol::MacRealmAccessOutcome::expired, "expired"},
        {velthor::protocol::MacRealmAccessOutcome::failed, "failed"},
        {velthor::protocol::MacRealmAccessOutcome::invalid, "invalid"},
        {velthor::protocol::MacRealmAccessOutcome::unavailable, "unavailable"},
    }};
};
