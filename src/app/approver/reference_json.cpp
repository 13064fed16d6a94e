// JSON of the reference matching values (rules in reference_matching.hpp).

#include "app/approver/reference_matching.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::approver {

using schema::writeField;

// Serves the optional "section" of a ReferenceField, which the overloads below nest through
// writeField and readOptional. Assigning a new object first drops whatever out held before.
void toJson(schema::Json& out, const ReferenceField::Section& value) {
    out = schema::Json::object();
    writeField(out, "id", value.id);
    writeField(out, "label", value.label);
}

void fromJson(const schema::JsonReader& in, ReferenceField::Section& out) {
    out.id = in.read<std::string>("id");
    out.label = in.read<std::string>("label");
}

void toJson(schema::Json& out, const ReferenceField& value) {
    out = schema::Json::object();
    writeField(out, "id", value.id);
    writeField(out, "label", value.label);
    // This key is camel case, unlike the snake-case keys of the candidate and the metadata, and
    // has to stay equal to the one fromJson reads.
    writeField(out, "nativeType", value.nativeType);
    writeField(out, "section", value.section);
}

void fromJson(const schema::JsonReader& in, ReferenceField& out) {
    out.id = in.read<std::string>("id");
    out.label = in.read<std::string>("label");
    out.nativeType = in.read<std::string>("nativeType");
    // Assigning the result also clears a section that out held before, so a reused object keeps
    // nothing of an earlier field.
    out.section = in.readOptional<ReferenceField::Section>("section");
}

void toJson(schema::Json& out, const RequestedReference& value) {
    out = schema::Json::object();
    writeField(out, "reference", value.reference);
    writeField(out, "permission", value.permission);
}

void fromJson(const schema::JsonReader& in, RequestedReference& out) {
    out.reference = in.read<std::string>("reference");
    // Read as a required key, so the struct's default of read does not stand in for a missing
    // permission.
    out.permission = in.read<schema::RealmPermission>("permission");
}

// The candidate's id is not written because id() derives it from two written members: vault "v1"
// and item "i1" give "v1/i1".
void toJson(schema::Json& out, const ReferenceCandidate& value) {
    out = schema::Json::object();
    writeField(out, "vault_id", value.vaultID);
    writeField(out, "vault_name", value.vaultName);
    writeField(out, "item_id", value.itemID);
    writeField(out, "item_title", value.itemTitle);
    writeField(out, "fields", value.fields);
    writeField(out, "tags", value.tags);
    writeField(out, "template_id", value.templateID);
}

void fromJson(const schema::JsonReader& in, ReferenceCandidate& out) {
    out.vaultID = in.read<std::string>("vault_id");
    out.vaultName = in.read<std::string>("vault_name");
    out.itemID = in.read<std::string>("item_id");
    out.itemTitle = in.read<std::string>("item_title");
    // An absent list and an empty one differ: fieldNote gives no note without a list, but with an
    // empty one it reports the field of every reference of three or more segments as missing.
    out.fields = in.readOptional<std::vector<ReferenceField>>("fields");
    out.tags = in.readOptional<std::vector<std::string>>("tags");
    out.templateID = in.readOptional<std::string>("template_id");
}

void toJson(schema::Json& out, const ReferenceSourceMetadata& value) {
    out = schema::Json::object();
    writeField(out, "reference", value.reference);
    writeField(out, "fields", value.fields);
    writeField(out, "tags", value.tags);
    writeField(out, "vault_id", value.vaultID);
    writeField(out, "vault_name", value.vaultName);
    writeField(out, "item_id", value.itemID);
    writeField(out, "item_title", value.itemTitle);
    writeField(out, "template_id", value.templateID);
}

void fromJson(const schema::JsonReader& in, ReferenceSourceMetadata& out) {
    out.reference = in.read<std::string>("reference");
    out.fields = in.readOptional<std::vector<ReferenceField>>("fields");
    out.tags = in.readOptional<std::vector<std::string>>("tags");
    // Required in a candidate but optional here, since ReferenceItemGroup::make leaves an id out
    // when the requester's text is not shaped like one. expectedOf then falls back to the primary
    // reference's text.
    out.vaultID = in.readOptional<std::string>("vault_id");
    out.vaultName = in.readOptional<std::string>("vault_name");
    out.itemID = in.readOptional<std::string>("item_id");
    out.itemTitle = in.readOptional<std::string>("item_title");
    out.templateID = in.readOptional<std::string>("template_id");
}

}  // namespace velthor::app::approver
