#pragma once
// The request of the "realm" domain of the core protocol: one of 19
// operations, written and read with the shared JSON codec
// (schema/json_codec.hpp): fields under their names, bytes as padded standard
// base64, identifiers as upper-case text, absent optionals left out, and the
// operation as a one-key object {"<case>": {payload}} with an unlabelled
// payload under "_0" and {} for a case without payload.
//
// The core admits a request in this order (admitRealmRequest): decode, the
// domain "realm" exactly, the role gate, then the checks of single cases.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/mac_core_identity.hpp"
#include "schema/access.hpp"
#include "schema/json_fwd.hpp"
#include "schema/uuid.hpp"

namespace velthor::protocol {

using schema::Uuid;

// Where a page of the pending snapshot download starts.
struct MacRealmSnapshotCursor {
    Uuid snapshotID;
    std::int64_t offset = 0;  // byte offset into that download's JSON

    bool operator==(const MacRealmSnapshotCursor&) const = default;
};

// The 1Password item that holds the realm's root keys.
struct MacRealmRootItem {
    std::string itemTitle;
    std::string vaultID;

    bool operator==(const MacRealmRootItem&) const = default;
};

// The payloads of the operations, one record per case in declaration order.
namespace realm_operation {

// Opens an alert push's sealed request packet and answers a preview.
struct PreviewNotification {
    static constexpr std::string_view caseName = "previewNotification";
    Bytes packet;
    Bytes requestID;
    bool operator==(const PreviewNotification&) const = default;
};
struct Snapshot {
    static constexpr std::string_view caseName = "snapshot";
    bool operator==(const Snapshot&) const = default;
};
struct PublicKey {
    static constexpr std::string_view caseName = "publicKey";
    bool operator==(const PublicKey&) const = default;
};
struct VaultSyncSnapshot {
    static constexpr std::string_view caseName = "vaultSyncSnapshot";
    bool operator==(const VaultSyncSnapshot&) const = default;
};
struct SyncVaults {
    static constexpr std::string_view caseName = "syncVaults";
    bool operator==(const SyncVaults&) const = default;
};
struct Activate {
    static constexpr std::string_view caseName = "activate";
    bool operator==(const Activate&) const = default;
};
struct SnapshotPage {
    static constexpr std::string_view caseName = "snapshotPage";
    MacRealmSnapshotCursor cursor;  // "_0"
    bool operator==(const SnapshotPage&) const = default;
};
// Imports an enrollment document (its JSON bytes under "_0").
struct Configure {
    static constexpr std::string_view caseName = "configure";
    Bytes document;  // "_0"
    std::optional<MacRealmRootItem> rootItem;
    bool operator==(const Configure&) const = default;
};
// Admits the request of a push packet ("_0") announced with expectedRequestID.
struct Receive {
    static constexpr std::string_view caseName = "receive";
    Bytes packet;  // "_0"
    Bytes expectedRequestID;
    bool operator==(const Receive&) const = default;
};
struct ReceiveByID {
    static constexpr std::string_view caseName = "receiveByID";
    Bytes requestID;  // "_0"
    bool operator==(const ReceiveByID&) const = default;
};
struct ReconcileNotifications {
    static constexpr std::string_view caseName = "reconcileNotifications";
    std::set<std::string> requestIDs;
    std::map<std::string, std::vector<Bytes>> originals;
    std::optional<Bytes> cancellation;
    bool operator==(const ReconcileNotifications&) const = default;
};
struct Decide {
    static constexpr std::string_view caseName = "decide";
    Bytes requestID;
    Bytes requestDigest;
    bool approve = false;
    std::optional<std::int64_t> reuseSeconds;
    std::vector<schema::RealmItemSelection> selections;
    bool operator==(const Decide&) const = default;
};
struct ItemCandidates {
    static constexpr std::string_view caseName = "itemCandidates";
    bool operator==(const ItemCandidates&) const = default;
};
struct ReportPresentation {
    static constexpr std::string_view caseName = "reportPresentation";
    Bytes requestID;
    Bytes requestDigest;
    bool operator==(const ReportPresentation&) const = default;
};
struct RegisterPush {
    static constexpr std::string_view caseName = "registerPush";
    Bytes token;
    std::string environment;  // "production" or "sandbox"
    bool operator==(const RegisterPush&) const = default;
};
struct RefreshPush {
    static constexpr std::string_view caseName = "refreshPush";
    bool operator==(const RefreshPush&) const = default;
};
struct PushStatus {
    static constexpr std::string_view caseName = "pushStatus";
    bool operator==(const PushStatus&) const = default;
};
// Read access to items, asked as requester; the core replaces context.deviceName.
struct Access {
    static constexpr std::string_view caseName = "access";
    std::vector<schema::RealmAccess> entries;
    schema::RealmContext context;
    bool operator==(const Access&) const = default;
};
struct EnrollApprover {
    static constexpr std::string_view caseName = "enrollApprover";
    std::string devicePublicKey;
    std::vector<std::string> roles;
    bool operator==(const EnrollApprover&) const = default;
};

void toJson(schema::Json& out, const PreviewNotification& value);
void fromJson(const schema::JsonReader& in, PreviewNotification& out);
void toJson(schema::Json& out, const SnapshotPage& value);
void fromJson(const schema::JsonReader& in, SnapshotPage& out);
void toJson(schema::Json& out, const Configure& value);
void fromJson(const schema::JsonReader& in, Configure& out);
void toJson(schema::Json& out, const Receive& value);
void fromJson(const schema::JsonReader& in, Receive& out);
void toJson(schema::Json& out, const ReceiveByID& value);
void fromJson(const schema::JsonReader& in, ReceiveByID& out);
void toJson(schema::Json& out, const ReconcileNotifications& value);
void fromJson(const schema::JsonReader& in, ReconcileNotifications& out);
void toJson(schema::Json& out, const Decide& value);
void fromJson(const schema::JsonReader& in, Decide& out);
void toJson(schema::Json& out, const ReportPresentation& value);
void fromJson(const schema::JsonReader& in, ReportPresentation& out);
void toJson(schema::Json& out, const RegisterPush& value);
void fromJson(const schema::JsonReader& in, RegisterPush& out);
void toJson(schema::Json& out, const Access& value);
void fromJson(const schema::JsonReader& in, Access& out);
void toJson(schema::Json& out, const EnrollApprover& value);
void fromJson(const schema::JsonReader& in, EnrollApprover& out);

}  // namespace realm_operation

struct MacRealmRequest {
    using Operation = std::variant<
        realm_operation::PreviewNotification, realm_operation::Snapshot, realm_operation::PublicKey,
        realm_operation::VaultSyncSnapshot, realm_operation::SyncVaults, realm_operation::Activate,
        realm_operation::SnapshotPage, realm_operation::Configure, realm_operation::Receive,
        realm_operation::ReceiveByID, realm_operation::ReconcileNotifications, realm_operation::Decide,
        realm_operation::ItemCandidates, realm_operation::ReportPresentation, realm_operation::RegisterPush,
        realm_operation::RefreshPush, realm_operation::PushStatus, realm_operation::Access,
        realm_operation::EnrollApprover>;

    // The names of the two notifications by which the core tells the app to
    // read its state again: a request reached its final state, or the push
    // registration reported a status. They carry nothing.
    static constexpr std::string_view stateChanged = "me.qlx.velthor.realm.coreStateChanged.v3";
    static constexpr std::string_view pushStatusChanged = "me.qlx.velthor.realm.pushStatusChanged.v3";

    static constexpr std::string_view realmDomain = "realm";

    std::string domain;  // "realm" when built here; read as any text and checked by the core
    Operation operation;

    MacRealmRequest() = default;  // for decoding
    explicit MacRealmRequest(Operation operation)
        : domain(realmDomain), operation(std::move(operation)) {}

    // The case name of the operation ("snapshot", "decide", ...).
    std::string_view operationName() const noexcept;

    // The request's JSON bytes. Throws JsonEncodingError (a text that is not UTF-8).
    Bytes encoded() const;
    // Reads request bytes; throws JsonDecodingError.
    static MacRealmRequest decode(ByteView bytes);

    bool operator==(const MacRealmRequest&) const = default;
};

void toJson(schema::Json& out, const MacRealmSnapshotCursor& value);
void fromJson(const schema::JsonReader& in, MacRealmSnapshotCursor& out);
void toJson(schema::Json& out, const MacRealmRootItem& value);
void fromJson(const schema::JsonReader& in, MacRealmRootItem& out);
void toJson(schema::Json& out, const MacRealmRequest& value);
void fromJson(const schema::JsonReader& in, MacRealmRequest& out);

// The largest packet of previewNotification, and the size of a request id.
inline constexpr std::size_t maximumPreviewPacketBytes = 4096;
inline constexpr std::size_t realmRequestIDBytes = 32;

// The role gate: enrollApprover from ui or requester; access from requester;
// previewNotification from notificationService with a packet of at most 4096
// bytes and a request id of exactly 32 bytes; every other case from ui.
bool realmOperationPermitted(MacCoreClientRole role, const MacRealmRequest::Operation& operation) noexcept;

// The core's admission of a realm request, in this order:
//  1. decode the bytes (JsonDecodingError);
//  2. domain exactly "realm", else MacCoreIPCError(invalidRequest);
//  3. the role gate, else MacCoreIPCError(unauthorized);
//  4. receive needs an expectedRequestID of exactly 32 bytes, else
//     RealmProtocolError(invalidToken).
MacRealmRequest admitRealmRequest(MacCoreClientRole role, ByteView bytes);

}  // namespace velthor::protocol
