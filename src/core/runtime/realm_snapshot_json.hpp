#pragma once
// The JSON of a realm snapshot as the app pages it in, kept in a unit of its
// own so that the JSON library stays out of the runtime's units.

#include "base/bytes.hpp"

namespace velthor::schema {
struct RealmSnapshot;
}  // namespace velthor::schema

namespace velthor::core::runtime {

base::Bytes encodeRealmSnapshot(const schema::RealmSnapshot& snapshot);

}  // namespace velthor::core::runtime
