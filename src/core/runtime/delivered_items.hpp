#pragma once
// The check that an approved access reply delivers, one to one and in order,
// the items of the accesses the approver resolved.
//
// The items are the reply's JSON array of {"item": {"id"}, "requested":
// {"item", "vault"}, "vault": {"id"}} (other members ignored, these required).
// Entry i matches resolved access i when item.id == item, vault.id == vault,
// requested.item == requestedItem and requested.vault == requestedVault, each
// compared as Unicode canonically equivalent texts (an NFC and an NFD spelling
// of one id are equal). The permission takes no part. Items that do not decode,
// a length that differs or the first entry that differs answer false; two
// empty lists match. No side effects, no failure.

#include <vector>

#include "base/bytes.hpp"
#include "schema/access.hpp"

namespace velthor::core::runtime {

bool deliveredItemsMatch(base::ByteView items, const std::vector<schema::RealmResolvedAccess>& resolved);

}  // namespace velthor::core::runtime
