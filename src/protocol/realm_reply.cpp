/*
 * Writes and reads the JSON forms of the realm replies and assembles the access reply by hand.
 * toJson and fromJson are pairs that use the same keys, so a new field has to be added to both.
 * Snapshot pages can also be written straight to text, and an approval's items are copied byte for
 * byte into the reply's buffer instead of going through a JSON tree.
 */
#include "protocol/realm_reply.hpp"

#include <cstring>

#include "schema/json_codec.hpp"

namespace velthor::protocol {

using schema::Json;
using schema::JsonReader;
using schema::writeField;

namespace decision_result {
// The target is replaced with a new object first, so nothing it held before survives.
void toJson(Json& out, const Failed& value) {
    out = Json::object();
    writeField(out, "_0", value.reason);
}
void fromJson(const JsonReader& in, Failed& out) { out.reason = in.read<schema::RealmDecisionFailure>("_0"); }
}  // namespace decision_result

namespace request_receipt {
void toJson(Json& out, const Presented& value) {
    out = Json::object();
    writeField(out, "_0", value.request);
}
void fromJson(const JsonReader& in, Presented& out) {
    out.request = in.read<schema::RealmPresentationRequest>("_0");
}
void toJson(Json& out, const Finalized& value) {
    out = Json::object();
    writeField(out, "_0", value.identity);
}
void fromJson(const JsonReader& in, Finalized& out) { out.identity = in.read<MacRealmRequestIdentity>("_0"); }
}  // namespace request_receipt

void toJson(Json& out, const MacRealmRequestIdentity& value) {
    out = Json::object();
    writeField(out, "realm", value.realm);
    writeField(out, "id", value.id);
    writeField(out, "digest", value.digest);
    writeField(out, "expiresAt", value.expiresAt);
}

void fromJson(const JsonReader& in, MacRealmRequestIdentity& out) {
    out.realm = in.read<std::string>("realm");
    out.id = in.read<Bytes>("id");
    out.digest = in.read<Bytes>("digest");
    out.expiresAt = in.read<std::int64_t>("expiresAt");
}

namespace {
// The fields in key order: the order of the written object.
template <class Out>
void writeFields(Out& out, const MacRealmSnapshotPage& value) {
    // Shared by the tree and the text writer, so both write the same fields in the same order.
    writeField(out, "next", value.next);
    writeField(out, "payload", value.payload);
}
}  // namespace

void toJson(Json& out, const MacRealmSnapshotPage& value) {
    out = Json::object();
    writeFields(out, value);
}

// A page carries up to the whole snapshot: its bytes go into the text as
// base64 once, without a tree in between.
void toJsonText(schema::JsonTextWriter& out, const MacRealmSnapshotPage& value) {
    schema::JsonTextObject object(out);
    writeFields(object, value);
    object.close();
}

void fromJson(const JsonReader& in, MacRealmSnapshotPage& out) {
    out.payload = in.read<Bytes>("payload");
    out.next = in.readOptional<MacRealmSnapshotCursor>("next");
}

void toJson(Json& out, const MacRealmNotificationPreview& value) {
    out = Json::object();
    writeField(out, "origin", value.origin);
    writeField(out, "request", value.request);
    writeField(out, "rootPublicKey", value.rootPublicKey);
}

void fromJson(const JsonReader& in, MacRealmNotificationPreview& out) {
    out.origin = in.read<std::string>("origin");
    out.request = in.read<Bytes>("request");
    out.rootPublicKey = in.read<std::string>("rootPublicKey");
}

namespace {
constexpr std::string_view approvedHead = R"({"outcome":"approved","items":)";
}  // namespace

Bytes accessReply(MacRealmAccessOutcome outcome) {
    if (outcome == MacRealmAccessOutcome::approved) {
        outcome = MacRealmAccessOutcome::failed;
    }
    // The word is inserted without escaping, which works because the outcome names contain no
    // quotes or backslashes. For expired the reply is 12 + 7 + 2 = 21 bytes.
    std::string text = R"({"outcome":")";
    text.append(schema::rawValue(outcome)).append(R"("})");
    return Bytes(text.begin(), text.end());
}

base::SecretBytes approvedAccessReply(ByteView itemDocument) {
    // Without this test the text would end in "items":} with no value after the colon.
    if (itemDocument.empty()) {
        const Bytes failed = accessReply(MacRealmAccessOutcome::failed);
        return base::SecretBytes(std::span<const std::uint8_t>(failed));
    }
    // Sized once to the exact total, so the items need no move to a larger buffer. For the
    // document [] it is 30 + 2 + 1 = 33 bytes, with the items at offset 30 and the brace at 32.
    // The document is not parsed here, so it must already be one JSON value.
    base::SecretBytes reply(approvedHead.size() + itemDocument.size() + 1);
    std::memcpy(reply.data(), approvedHead.data(), approvedHead.size());
    std::memcpy(reply.data() + approvedHead.size(), itemDocument.data(), itemDocument.size());
    reply[reply.size() - 1] = '}';
    return reply;
}

}  // namespace velthor::protocol
