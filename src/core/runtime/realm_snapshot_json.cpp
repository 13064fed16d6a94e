/*
 * Passes a realm snapshot to the schema codec and returns its JSON as bytes.
 */
#include "core/runtime/realm_snapshot_json.hpp"

#include "schema/json_codec.hpp"
#include "schema/presentation.hpp"

namespace velthor::core::runtime {

base::Bytes encodeRealmSnapshot(const schema::RealmSnapshot& snapshot) { return schema::encodeJsonData(snapshot); }

}  // namespace velthor::core::runtime
