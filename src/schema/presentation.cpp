/*
 * Builds the presented form of a request, derives two flags from its access list, and converts the
 * presentation types to and from JSON. For all but the bookmark, one writeFields template holds
 * the field list and serves both outputs: toJson hands it a Json object, toJsonText a
 * JsonTextObject over the text writer, so both forms get the same keys. Reading goes the other way
 * through fromJson, which asks a JsonReader for each key. Nested values use the functions of their
 * own type, so a snapshot reads its requests and each request its accesses.
 */
#include "schema/presentation.hpp"

#include <algorithm>

#include "schema/json_codec.hpp"

namespace velthor::schema {

// The arguments come by value and are moved into place, so temporaries are not deep-copied. Their
// order is not the member order, where decisionPending stands first. Neighbours such as operation
// and realm share a type, so the compiler does not notice when a call swaps them.
RealmPresentationRequest RealmPresentationRequest::make(
    std::vector<RealmPresentationAccess> access, bool allowExport, RealmContext context, bool decisionPending,
    Bytes digest, std::optional<RealmScope> displayScope, std::int64_t expiresAt, std::string operation,
    std::string realm, Bytes requestID, std::string requester, std::optional<RealmScope> scope) {
    RealmPresentationRequest request;
    // Assigning the plain flag would store a present false, which is written as a key and compares
    // unequal to an absent value. The explicit optional gives both branches of the conditional a
    // common type.
    request.decisionPending = decisionPending ? std::optional<bool>(true) : std::nullopt;
    request.access = std::move(access);
    request.allowExport = allowExport;
    request.context = std::move(context);
    request.digest = std::move(digest);
    request.displayScope = std::move(displayScope);
    request.expiresAt = expiresAt;
    request.operation = std::move(operation);
    request.realm = std::move(realm);
    request.requestID = std::move(requestID);
    request.requester = std::move(requester);
    request.scope = std::move(scope);
    return request;
}

// Only presence counts: a displayItem holding an empty text is taken as shown, and missing vaultID
// or itemID do not matter.
bool RealmPresentationRequest::needsItemChoice() const noexcept {
    return std::any_of(access.begin(), access.end(),
                       [](const RealmPresentationAccess& entry) { return !entry.displayItem.has_value(); });
}

bool RealmPresentationRequest::containsWriteAccess() const noexcept {
    return std::any_of(access.begin(), access.end(), [](const RealmPresentationAccess& entry) {
        return entry.access.permission == RealmPermission::write;
    });
}

namespace {
// The fields in key order: the order of the written object.
template <class Out>
void writeFields(Out& out, const RealmPresentationAccess& value) {
    // An absent optional leaves its key out. Order can matter only for the text form, because
    // nlohmann::json sorts object keys itself; a new field belongs at its sorted place.
    writeField(out, "access", value.access);
    writeField(out, "accountID", value.accountID);
    writeField(out, "displayItem", value.displayItem);
    writeField(out, "displayVault", value.displayVault);
    writeField(out, "itemID", value.itemID);
    writeField(out, "vaultID", value.vaultID);
}
}  // namespace

void toJson(Json& out, const RealmPresentationAccess& value) {
    // Replaces whatever out held, so no key of an earlier value survives into the result.
    out = Json::object();
    writeFields(out, value);
}

void toJsonText(JsonTextWriter& out, const RealmPresentationAccess& value) {
    JsonTextObject object(out);
    writeFields(object, value);
    // Must follow the last field. An exception thrown by writeFields skips this call.
    object.close();
}

// The fields are assigned one at a time, so a failure midway leaves out partly overwritten.
void fromJson(const JsonReader& in, RealmPresentationAccess& out) {
    // Read first, so an object without access that also has a badly typed displayItem reports
    // access.
    out.access = in.read<RealmAccess>("access");
    out.displayItem = in.readOptional<std::string>("displayItem");
    out.displayVault = in.readOptional<std::string>("displayVault");
    out.vaultID = in.readOptional<std::string>("vaultID");
    out.itemID = in.readOptional<std::string>("itemID");
    out.accountID = in.readOptional<std::string>("accountID");
}

namespace {
// The fields in key order: the order of the written object.
template <class Out>
void writeFields(Out& out, const RealmPresentationRequest& value) {
    writeField(out, "access", value.access);
    writeField(out, "allowExport", value.allowExport);
    writeField(out, "context", value.context);
    writeField(out, "decisionPending", value.decisionPending);
    writeField(out, "digest", value.digest);
    writeField(out, "displayScope", value.displayScope);
    writeField(out, "expiresAt", value.expiresAt);
    writeField(out, "operation", value.operation);
    writeField(out, "realm", value.realm);
    writeField(out, "requestID", value.requestID);
    writeField(out, "requester", value.requester);
    writeField(out, "scope", value.scope);
}
}  // namespace

void toJson(Json& out, const RealmPresentationRequest& value) {
    out = Json::object();
    writeFields(out, value);
}

void toJsonText(JsonTextWriter& out, const RealmPresentationRequest& value) {
    JsonTextObject object(out);
    writeFields(object, value);
    object.close();
}

// Nine keys are required and three optional: decisionPending, displayScope and scope. The order of
// the reads decides which of several faults is reported. The operation is read as free text and
// not matched against known names here.
void fromJson(const JsonReader& in, RealmPresentationRequest& out) {
    out.decisionPending = in.readOptional<bool>("decisionPending");
    out.access = in.read<std::vector<RealmPresentationAccess>>("access");
    out.allowExport = in.read<bool>("allowExport");
    out.context = in.read<RealmContext>("context");
    out.digest = in.read<Bytes>("digest");
    out.displayScope = in.readOptional<RealmScope>("displayScope");
    out.expiresAt = in.read<std::int64_t>("expiresAt");
    out.operation = in.read<std::string>("operation");
    out.realm = in.read<std::string>("realm");
    out.requestID = in.read<Bytes>("requestID");
    out.requester = in.read<std::string>("requester");
    out.scope = in.readOptional<RealmScope>("scope");
}

namespace {
// The fields in key order: the order of the written object.
template <class Out>
void writeFields(Out& out, const RealmRequestHistoryEntry& value) {
    writeField(out, "endedAt", value.endedAt);
    writeField(out, "request", value.request);
    writeField(out, "status", value.status);
}
}  // namespace

void toJson(Json& out, const RealmRequestHistoryEntry& value) {
    out = Json::object();
    writeFields(out, value);
}

void toJsonText(JsonTextWriter& out, const RealmRequestHistoryEntry& value) {
    JsonTextObject object(out);
    writeFields(object, value);
    object.close();
}

void fromJson(const JsonReader& in, RealmRequestHistoryEntry& out) {
    // Read before status, although written after endedAt: an entry holding only a status fails at
    // request.
    out.request = in.read<RealmPresentationRequest>("request");
    out.status = in.read<RealmRequestHistoryStatus>("status");
    out.endedAt = in.readOptional<std::int64_t>("endedAt");
}

// The calls are not in key order, which has no effect here because the Json object sorts its keys.
// A text form would need the sorted order.
void toJson(Json& out, const RealmSSHBookmark& value) {
    out = Json::object();
    writeField(out, "vault", value.vault);
    writeField(out, "item", value.item);
    writeField(out, "publicKey", value.publicKey);
    writeField(out, "title", value.title);
}

void fromJson(const JsonReader& in, RealmSSHBookmark& out) {
    out.vault = in.read<std::string>("vault");
    out.item = in.read<std::string>("item");
    out.publicKey = in.read<Bytes>("publicKey");
    out.title = in.read<std::string>("title");
}

namespace {
// The fields in key order: the order of the written object.
template <class Out>
void writeFields(Out& out, const RealmSnapshot& value) {
    // The plain flags and both lists are written even when false or empty; only realm and
    // hasApproverToken can be left out.
    writeField(out, "canApprove", value.canApprove);
    writeField(out, "canRequest", value.canRequest);
    writeField(out, "enabled", value.enabled);
    writeField(out, "hasApproverToken", value.hasApproverToken);
    writeField(out, "history", value.history);
    writeField(out, "realm", value.realm);
    writeField(out, "requests", value.requests);
}
}  // namespace

void toJson(Json& out, const RealmSnapshot& value) {
    out = Json::object();
    writeFields(out, value);
}

void toJsonText(JsonTextWriter& out, const RealmSnapshot& value) {
    JsonTextObject object(out);
    writeFields(object, value);
    object.close();
}

// Read in the order the snapshot fixes; the first failure ends the read.
void fromJson(const JsonReader& in, RealmSnapshot& out) {
    out.enabled = in.read<bool>("enabled");
    out.realm = in.readOptional<std::string>("realm");
    out.canApprove = in.read<bool>("canApprove");
    // The fallback covers a missing or null key only. A value of the wrong type, such as "yes",
    // still fails the read.
    out.canRequest = in.readOr<bool>("canRequest", false);
    // Stays optional so that "not reported" remains distinct from a reported false.
    out.hasApproverToken = in.readOptional<bool>("hasApproverToken");
    // One malformed element fails the whole snapshot; no shorter list is returned.
    out.requests = in.read<std::vector<RealmPresentationRequest>>("requests");
    out.history = in.readOr<std::vector<RealmRequestHistoryEntry>>("history", {});
}

}  // namespace velthor::schema
