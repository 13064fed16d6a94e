#include "schema/scope.hpp"

#include "schema/json_codec.hpp"

namespace velthor::schema {

void toJson(Json& out, const RealmScope& value) {
    out = Json::object();
    writeField(out, "vault", value.vault);
    writeField(out, "item", value.item);
    writeField(out, "field", value.field);
}

void fromJson(const JsonReader& in, RealmScope& out) {
    out.vault = in.read<std::string>("vault");
    out.item = in.read<std::string>("item");
    out.field = in.read<std::string>("field");
}

}  // namespace velthor::schema
