/*
 * Converts realm requests to and from JSON and decides which of them are admitted. Each operation
 * with a payload has a toJson and fromJson pair that must agree on its keys, and the request's own
 * pair nests the operation beside the domain. The conversions check structure and types only, so
 * sizes and permissions are left to admitRealmRequest. That function decodes first, then checks
 * the domain, asks realmOperationPermitted about the caller's role, and last checks the id length
 * of a receive.
 */
#include "protocol/realm_request.hpp"

#include "identity/errors.hpp"
#include "schema/json_codec.hpp"

namespace velthor::protocol {

using schema::Json;
using schema::JsonReader;
using schema::writeField;

namespace realm_operation {

// Assigning an empty object first drops whatever out held, and gives an object even before a field
// is written. The other toJson functions here start the same way.
void toJson(Json& out, const PreviewNotification& value) {
    out = Json::object();
    writeField(out, "packet", value.packet);
    writeField(out, "requestID", value.requestID);
}

// Any length is accepted here; the limits on both fields are applied later by
// realmOperationPermitted.
void fromJson(const JsonReader& in, PreviewNotification& out) {
    out.packet = in.read<Bytes>("packet");
    out.requestID = in.read<Bytes>("requestID");
}

// The cursor is nested under "_0" and not spread into the payload, as in
// {"snapshotPage":{"_0":{"snapshotID":"...","offset":524288}}}.
void toJson(Json& out, const SnapshotPage& value) {
    out = Json::object();
    writeField(out, "_0", value.cursor);
}

void fromJson(const JsonReader& in, SnapshotPage& out) { out.cursor = in.read<MacRealmSnapshotCursor>("_0"); }

void toJson(Json& out, const Configure& value) {
    out = Json::object();
    writeField(out, "_0", value.document);
    writeField(out, "rootItem", value.rootItem);
}

void fromJson(const JsonReader& in, Configure& out) {
    out.document = in.read<Bytes>("_0");
    // A configure without a root item is valid: the missing key leaves the optional empty instead
    // of failing the decoding.
    out.rootItem = in.readOptional<MacRealmRootItem>("rootItem");
}

void toJson(Json& out, const Receive& value) {
    out = Json::object();
    writeField(out, "_0", value.packet);
    writeField(out, "expectedRequestID", value.expectedRequestID);
}

// An expectedRequestID of the wrong length still decodes, so that admitRealmRequest can answer it
// with its own error.
void fromJson(const JsonReader& in, Receive& out) {
    out.packet = in.read<Bytes>("_0");
    out.expectedRequestID = in.read<Bytes>("expectedRequestID");
}

void toJson(Json& out, const ReceiveByID& value) {
    out = Json::object();
    writeField(out, "_0", value.requestID);
}

void fromJson(const JsonReader& in, ReceiveByID& out) { out.requestID = in.read<Bytes>("_0"); }

void toJson(Json& out, const ReconcileNotifications& value) {
    out = Json::object();
    writeField(out, "requestIDs", value.requestIDs);
    writeField(out, "originals", value.originals);
    writeField(out, "cancellation", value.cancellation);
}

void fromJson(const JsonReader& in, ReconcileNotifications& out) {
    out.requestIDs = in.read<std::set<std::string>>("requestIDs");
    out.originals = in.read<std::map<std::string, std::vector<Bytes>>>("originals");
    // An absent cancellation stays distinct from one that is present but holds no bytes.
    out.cancellation = in.readOptional<Bytes>("cancellation");
}

void toJson(Json& out, const Decide& value) {
    out = Json::object();
    writeField(out, "requestID", value.requestID);
    writeField(out, "requestDigest", value.requestDigest);
    writeField(out, "approve", value.approve);
    writeField(out, "reuseSeconds", value.reuseSeconds);
    writeField(out, "selections", value.selections);
}

// Only reuseSeconds may be missing. The approve key must be present, so a decision without it is
// an error and is not taken as a refusal through the field's default of false.
void fromJson(const JsonReader& in, Decide& out) {
    out.requestID = in.read<Bytes>("requestID");
    out.requestDigest = in.read<Bytes>("requestDigest");
    out.approve = in.read<bool>("approve");
    out.reuseSeconds = in.readOptional<std::int64_t>("reuseSeconds");
    out.selections = in.read<std::vector<schema::RealmItemSelection>>("selections");
}

void toJson(Json& out, const ReportPresentation& value) {
    out = Json::object();
    writeField(out, "requestID", value.requestID);
    writeField(out, "requestDigest", value.requestDigest);
}

void fromJson(const JsonReader& in, ReportPresentation& out) {
    out.requestID = in.read<Bytes>("requestID");
    out.requestDigest = in.read<Bytes>("requestDigest");
}

void toJson(Json& out, const RegisterPush& value) {
    out = Json::object();
    writeField(out, "token", value.token);
    writeField(out, "environment", value.environment);
}

// The environment is plain text, not an enumeration, so a name other than the two expected ones
// still decodes.
void fromJson(const JsonReader& in, RegisterPush& out) {
    out.token = in.read<Bytes>("token");
    out.environment = in.read<std::string>("environment");
}

void toJson(Json& out, const Access& value) {
    out = Json::object();
    writeField(out, "entries", value.entries);
    writeField(out, "context", value.context);
}

void fromJson(const JsonReader& in, Access& out) {
    out.entries = in.read<std::vector<schema::RealmAccess>>("entries");
    out.context = in.read<schema::RealmContext>("context");
}

void toJson(Json& out, const EnrollApprover& value) {
    out = Json::object();
    writeField(out, "devicePublicKey", value.devicePublicKey);
    writeField(out, "roles", value.roles);
}

void fromJson(const JsonReader& in, EnrollApprover& out) {
    out.devicePublicKey = in.read<std::string>("devicePublicKey");
    out.roles = in.read<std::vector<std::string>>("roles");
}

}  // namespace realm_operation

void toJson(Json& out, const MacRealmSnapshotCursor& value) {
    out = Json::object();
    writeField(out, "snapshotID", value.snapshotID);
    writeField(out, "offset", value.offset);
}

// The offset is signed and its range is not checked here, so a negative value decodes and has to
// be judged where the page is served.
void fromJson(const JsonReader& in, MacRealmSnapshotCursor& out) {
    out.snapshotID = in.read<Uuid>("snapshotID");
    out.offset = in.read<std::int64_t>("offset");
}

void toJson(Json& out, const MacRealmRootItem& value) {
    out = Json::object();
    writeField(out, "itemTitle", value.itemTitle);
    writeField(out, "vaultID", value.vaultID);
}

void fromJson(const JsonReader& in, MacRealmRootItem& out) {
    out.itemTitle = in.read<std::string>("itemTitle");
    out.vaultID = in.read<std::string>("vaultID");
}

// The operation becomes a one-key object, so a snapshot request reads
// {"domain":"realm","operation":{"snapshot":{}}}.
void toJson(Json& out, const MacRealmRequest& value) {
    out = Json::object();
    writeField(out, "domain", value.domain);
    writeField(out, "operation", value.operation);
}

// The domain is not compared here. A request for another domain therefore decodes, and
// admitRealmRequest can report it as invalidRequest and not as a decoding error.
void fromJson(const JsonReader& in, MacRealmRequest& out) {
    out.domain = in.read<std::string>("domain");
    out.operation = in.read<MacRealmRequest::Operation>("operation");
}

std::string_view MacRealmRequest::operationName() const noexcept { return schema::caseName(operation); }

Bytes MacRealmRequest::encoded() const { return schema::encodeJsonData(*this); }

MacRealmRequest MacRealmRequest::decode(ByteView bytes) { return schema::decodeJsonData<MacRealmRequest>(bytes); }

// Goes from the special cases to the general one. An operation added to the variant without a
// branch here falls through to the last line and is open to ui alone.
bool realmOperationPermitted(MacCoreClientRole role, const MacRealmRequest::Operation& operation) noexcept {
    using Role = MacCoreClientRole;
    if (std::holds_alternative<realm_operation::EnrollApprover>(operation)) {
        return role == Role::ui || role == Role::requester;
    }
    if (std::holds_alternative<realm_operation::Access>(operation)) {
        return role == Role::requester;
    }
    // The size limits are part of the gate, so a preview of 4097 bytes is refused as unauthorized
    // even from the right role, while 4096 bytes pass.
    if (const auto* preview = std::get_if<realm_operation::PreviewNotification>(&operation)) {
        return role == Role::notificationService && preview->packet.size() <= maximumPreviewPacketBytes &&
               preview->requestID.size() == realmRequestIDBytes;
    }
    return role == Role::ui;
}

// The order of the checks decides which error a caller sees when several things are wrong, so
// moving one changes the visible behaviour.
MacRealmRequest admitRealmRequest(MacCoreClientRole role, ByteView bytes) {
    MacRealmRequest request = MacRealmRequest::decode(bytes);
    // Comes before the role gate, so a foreign domain gives invalidRequest whatever the caller's
    // role is.
    if (request.domain != MacRealmRequest::realmDomain) {
        throwMacCoreIPCError(MacCoreIPCErrorCode::invalidRequest);
    }
    if (!realmOperationPermitted(role, request.operation)) {
        throwMacCoreIPCError(MacCoreIPCErrorCode::unauthorized);
    }
    // Runs after the gate, so a role that may not send receive gets unauthorized and learns
    // nothing about the id. For ui, an id of 31 or 33 bytes ends here.
    if (const auto* receive = std::get_if<realm_operation::Receive>(&request.operation);
        receive != nullptr && receive->expectedRequestID.size() != realmRequestIDBytes) {
        identity::throwInvalidToken();
    }
    return request;
}

}  // namespace velthor::protocol
