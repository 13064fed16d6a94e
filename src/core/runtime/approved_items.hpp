#pragma once
// The approval path of an access request on the approving device: pinning
// each requested access to one item of this device's replica, and the
// approved-item array that the agent finally receives.
//
// resolveItemAccess(accesses, selections, vault), before any read:
//  1. two selections for one access: RealmProtocolError.invalidToken;
//  2. a selection whose access is not one of the request's (item, permission
//     and vault all compared): invalidToken;
//  3. no accesses: an empty list.
// Then, one access after another in request order: the first selection for
// it names the vault and item to read, else the access's own references are
// read (vault.readItem: one refresh and retry on notFound; its errors pass
// unchanged). A selection must be confirmed by the read (vault id and item id
// equal), else invalidToken. The entry: {item id read, permission copied,
// requested item and vault as written, vault id read}.
//
// readApprovedItems(resolved, vault): one JSON array, one element per resolved
// access in order: {"item": <the item's JSON>, "requested": {"item", "vault"},
// "vault": {"id", "name"}}. Each distinct (vault, item) pair is read once per
// call (reads strictly one after another); the read must return exactly the
// resolved vault id and item id, else invalidToken. The item's JSON
// (core::vault::itemJSON) is parsed and written again as a plain JSON value:
// null, booleans, numbers as binary64 (an integral value is written without
// a fraction), strings, objects, arrays; booleans stay booleans and quoted
// numbers stay strings. An empty list is "[]". Kind `items`. Item values are
// held in wiping buffers and wiped trees only.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "core/approval/realm_approval_client.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "schema/access.hpp"

namespace velthor::core::runtime {

asio::awaitable<std::vector<schema::RealmResolvedAccess>> resolveItemAccess(
    std::vector<schema::RealmAccess> accesses, std::vector<schema::RealmItemSelection> selections,
    std::shared_ptr<RealmVaultAccess> vault);

asio::awaitable<core::approval::RealmProtectedResult> readApprovedItems(std::vector<schema::RealmResolvedAccess> resolved,
                                                              std::shared_ptr<RealmVaultAccess> vault);

// The item's JSON bytes written again as one plain JSON value (above), in
// wiping storage. Text that is not JSON fails with the codec's decoding error.
SecretBytes rewriteItemJSON(base::ByteView itemJSON);

}  // namespace velthor::core::runtime
