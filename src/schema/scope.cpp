/*
 * Converts a RealmScope to and from a JSON object with three required texts; the tree and the
 * streamed text are written from one shared field list, so both carry the same keys, while reading
 * goes by key, whatever the order.
 */
#include "schema/scope.hpp"

#include "schema/json_codec.hpp"

namespace velthor::schema {

namespace {
// The fields in key order: the order of the written object.
template <class Out>
void writeFields(Out& out, const RealmScope& value) {
    writeField(out, "field", value.field);
    writeField(out, "item", value.item);
    writeField(out, "vault", value.vault);
}
}  // namespace

void toJson(Json& out, const RealmScope& value) {
    out = Json::object();
    writeFields(out, value);
}

void toJsonText(JsonTextWriter& out, const RealmScope& value) {
    JsonTextObject object(out);
    writeFields(object, value);
    object.close();
}

void fromJson(const JsonReader& in, RealmScope& out) {
    out.vault = in.read<std::string>("vault");
    out.item = in.read<std::string>("item");
    out.field = in.read<std::string>("field");
}

}  // namespace velthor::schema
