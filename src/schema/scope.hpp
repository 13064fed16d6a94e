#pragma once
// One field of one item in one vault: what a realm right grants, what an SSH
// signature request names as its key, what a response resolved to.

#include <string>

#include "schema/json_fwd.hpp"

namespace velthor::schema {

struct RealmScope {
    std::string vault;  // as the producer of the scope names it; not interpreted here
    std::string item;
    std::string field;

    bool operator==(const RealmScope&) const = default;
};

void toJson(Json& out, const RealmScope& value);
void toJsonText(JsonTextWriter& out, const RealmScope& value);
void fromJson(const JsonReader& in, RealmScope& out);

}  // namespace velthor::schema
