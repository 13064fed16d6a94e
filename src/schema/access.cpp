/*
 * Converts the access values to and from JSON and hashes those that serve as keys of unordered
 * containers. For the three types that also have a streaming text form, one writeFields template
 * feeds both the Json tree and the text writer, so the two forms cannot drift apart in fields or
 * order. Selections and candidates have the tree form only. Reading fetches each field by its key,
 * so the order of keys in the input does not matter and unknown keys are passed over.
 */
#include "schema/access.hpp"

#include <functional>

#include "schema/json_codec.hpp"

namespace velthor::schema {

namespace {
// The fields in key order: the order of the written object.
template <class Out>
void writeFields(Out& out, const RealmAccess& value) {
    writeField(out, "item", value.item);
    writeField(out, "permission", value.permission);
    writeField(out, "vault", value.vault);
}
}  // namespace

void toJson(Json& out, const RealmAccess& value) {
    // Replaces whatever out held before, so no old keys survive into the result.
    out = Json::object();
    writeFields(out, value);
}

void toJsonText(JsonTextWriter& out, const RealmAccess& value) {
    JsonTextObject object(out);
    writeFields(object, value);
    // Ends the object, so it has to come after the last field is written.
    object.close();
}

// All three keys are required: a missing key, a null or a wrong type is a decoding error. Fields
// are assigned one after another, so a failing read leaves the earlier ones already changed in
// out.
void fromJson(const JsonReader& in, RealmAccess& out) {
    out.item = in.read<std::string>("item");
    out.permission = in.read<RealmPermission>("permission");
    out.vault = in.read<std::string>("vault");
}

namespace {
// The fields in key order: the order of the written object.
template <class Out>
void writeFields(Out& out, const RealmContext& value) {
    // An absent optional leaves its key out altogether, while an empty text is written as "". A
    // context with nothing set becomes {}.
    writeField(out, "clientName", value.clientName);
    writeField(out, "description", value.description);
    writeField(out, "destination", value.destination);
    writeField(out, "deviceName", value.deviceName);
    writeField(out, "model", value.model);
    writeField(out, "path", value.path);
    writeField(out, "sessionTitle", value.sessionTitle);
    writeField(out, "sshOperation", value.sshOperation);
}
}  // namespace

void toJson(Json& out, const RealmContext& value) {
    out = Json::object();
    writeFields(out, value);
}

void toJsonText(JsonTextWriter& out, const RealmContext& value) {
    JsonTextObject object(out);
    writeFields(object, value);
    object.close();
}

void fromJson(const JsonReader& in, RealmContext& out) {
    // A missing key and an explicit null both give an absent field, but a value of another type
    // still fails. Every field is assigned, so old values in out are cleared.
    out.clientName = in.readOptional<std::string>("clientName");
    out.description = in.readOptional<std::string>("description");
    out.destination = in.readOptional<std::string>("destination");
    out.deviceName = in.readOptional<std::string>("deviceName");
    out.model = in.readOptional<std::string>("model");
    out.path = in.readOptional<std::string>("path");
    out.sessionTitle = in.readOptional<std::string>("sessionTitle");
    out.sshOperation = in.readOptional<std::string>("sshOperation");
}

namespace {
// The fields in key order: the order of the written object.
template <class Out>
void writeFields(Out& out, const RealmResolvedAccess& value) {
    writeField(out, "item", value.item);
    writeField(out, "permission", value.permission);
    // The requested names travel beside the resolved item and vault, so a reader can compare what
    // was asked with what was chosen.
    writeField(out, "requestedItem", value.requestedItem);
    writeField(out, "requestedVault", value.requestedVault);
    writeField(out, "vault", value.vault);
}
}  // namespace

void toJson(Json& out, const RealmResolvedAccess& value) {
    out = Json::object();
    writeFields(out, value);
}

void toJsonText(JsonTextWriter& out, const RealmResolvedAccess& value) {
    JsonTextObject object(out);
    writeFields(object, value);
    object.close();
}

void fromJson(const JsonReader& in, RealmResolvedAccess& out) {
    out.item = in.read<std::string>("item");
    // Only the exact raw values "read" and "write" are accepted; "Write" is an error reported at
    // the path "permission".
    out.permission = in.read<RealmPermission>("permission");
    out.requestedItem = in.read<std::string>("requestedItem");
    out.requestedVault = in.read<std::string>("requestedVault");
    out.vault = in.read<std::string>("vault");
}

void toJson(Json& out, const RealmItemSelection& value) {
    out = Json::object();
    // The access becomes a nested object with its own item and vault, separate from the chosen
    // ones next to it.
    writeField(out, "access", value.access);
    writeField(out, "item", value.item);
    writeField(out, "vault", value.vault);
}

void fromJson(const JsonReader& in, RealmItemSelection& out) {
    // Decodes the nested object by the rules of RealmAccess; an error inside it carries the outer
    // key too, as in "access.vault".
    out.access = in.read<RealmAccess>("access");
    out.item = in.read<std::string>("item");
    out.vault = in.read<std::string>("vault");
}

void toJson(Json& out, const RealmItemCandidate& value) {
    out = Json::object();
    writeField(out, "item", value.item);
    writeField(out, "templateID", value.templateID);
    writeField(out, "title", value.title);
    writeField(out, "vault", value.vault);
    writeField(out, "vaultName", value.vaultName);
}

void fromJson(const JsonReader& in, RealmItemCandidate& out) {
    out.item = in.read<std::string>("item");
    // Required, but may be empty: a missing key fails, "" does not.
    out.templateID = in.read<std::string>("templateID");
    out.title = in.read<std::string>("title");
    out.vault = in.read<std::string>("vault");
    out.vaultName = in.read<std::string>("vaultName");
}

}  // namespace velthor::schema

namespace {

// Folds one more hash into a running seed (the boost::hash_combine mix).
void combine(std::size_t& seed, std::size_t hash) noexcept {
    // The result depends on the order of the calls, because the running seed is shifted and mixed
    // in each time. The added constant makes even a zero hash change a zero seed. Unsigned
    // arithmetic wraps on overflow, which is harmless here.
    seed ^= hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hashText(const std::string& text) noexcept { return std::hash<std::string>{}(text); }

std::size_t hashPermission(velthor::schema::RealmPermission permission) noexcept {
    return std::hash<velthor::schema::RealmPermission>{}(permission);
}

}  // namespace

// Covers the same fields as operator==, which keeps equal values at equal hashes. A field left out
// here would only cost more collisions, but hashing something that equality ignores would break
// lookups.
std::size_t std::hash<velthor::schema::RealmAccess>::operator()(
    const velthor::schema::RealmAccess& value) const noexcept {
    std::size_t seed = hashText(value.item);
    combine(seed, hashPermission(value.permission));
    combine(seed, hashText(value.vault));
    return seed;
}

std::size_t std::hash<velthor::schema::RealmResolvedAccess>::operator()(
    const velthor::schema::RealmResolvedAccess& value) const noexcept {
    std::size_t seed = hashText(value.item);
    combine(seed, hashPermission(value.permission));
    combine(seed, hashText(value.requestedItem));
    combine(seed, hashText(value.requestedVault));
    combine(seed, hashText(value.vault));
    return seed;
}

std::size_t std::hash<velthor::schema::RealmItemSelection>::operator()(
    const velthor::schema::RealmItemSelection& value) const noexcept {
    // Starts from the hash of the whole nested access, so a field added to that hash counts here
    // without a change.
    std::size_t seed = std::hash<velthor::schema::RealmAccess>{}(value.access);
    combine(seed, hashText(value.item));
    combine(seed, hashText(value.vault));
    return seed;
}
