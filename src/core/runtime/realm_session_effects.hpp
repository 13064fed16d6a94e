#pragma once
// The effects a realm session hands to its approval client, requester and
// presentation receipts that carry logic of their own: the approving side's
// `resolve` and `execute` over the vault access and the native SSH function,
// the requesting side's `validateResponse`, and the presentation receipt.
// Every other effect of a session only forwards (realm_session_factory.cpp).
//
// execute(operation, resolution, reuse), checks in this order:
//  1. access with an access resolution: the approved-item reply of the
//     resolved list (readApprovedItems), unchanged.
//  2. any pairing other than sshSign with an ssh resolution: invalidToken.
//  3. the key item of the resolved scope (vault.readSSH; its errors pass).
//  4. the key must be the one asked for: the item's public key text split at
//     spaces has at least two pieces, the second is strict base64 and equals
//     the request's key blob; the flags fit 32 bits. Else invalidToken,
//     before any native call.
//  5. no reuse: the native "sign" call over the request's input, kind
//     sshSignature. Reuse: the private key itself, kind sshKey, only when the
//     request allows export (else invalidToken); no native call.
//
// validateResponse(operation, response): anything but approved passes. An
// access answer must be of kind items with a resolved list that the items
// match one to one (deliveredItemsMatch), else invalidReply. An SSH answer:
// flags outside 32 bits invalidToken, then one native call whose answer is
// not read: "check_key" with the returned key (kind sshKey), "verify" with
// the returned signature (sshSignature), "verify" with neither otherwise;
// its failure is the validation's.
//
// Private keys stay in wiping buffers; the native call's JSON is one too.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/approval/realm_approval_client.hpp"
#include "core/vault/item_fields.hpp"
#include "core/ssh/native_ssh.hpp"
#include "identity/identity_store.hpp"
#include "identity/protocol_values.hpp"

namespace velthor::realm_presentation {
class RealmBrokerClient;
}

namespace velthor::core::runtime {

namespace asio = boost::asio;

class RealmVaultAccess;

// The flags of an SSH request as the native call carries them;
// RealmProtocolError invalidToken outside 0 ... 4294967295.
std::uint32_t realmSSHFlags(std::int64_t flags);

// Steps 4 and 5 above for a key already read.
core::approval::RealmProtectedResult signWithSSHKey(const identity::RealmOperation::SSHSign& request,
                                          const core::vault::OnePasswordSSHMaterial& key, bool reuseRequested,
                                          const core::ssh::NativeFunction& ssh);

// The approval client's resolve: the item resolution of the accesses with the
// user's selections, or the resolved scope of an SSH request.
asio::awaitable<core::approval::RealmResolution> resolveRealmOperation(std::shared_ptr<RealmVaultAccess> vault,
                                                             identity::RealmOperation operation,
                                                             std::vector<schema::RealmItemSelection> selections);

// The approval client's execute (above).
asio::awaitable<core::approval::RealmProtectedResult> executeRealmOperation(std::shared_ptr<RealmVaultAccess> vault,
                                                                  core::ssh::NativeFunction ssh,
                                                                  identity::RealmOperation operation,
                                                                  core::approval::RealmResolution resolution,
                                                                  std::optional<std::int64_t> reuseSeconds);

// The requester's validateResponse (above).
void validateRealmResponse(const identity::RealmOperation& operation, const identity::VerifiedRealmResponse& response,
                           const core::ssh::NativeFunction& ssh);

// The presentation receipt of a request this device shows: the stored request
// under the id with that digest (none: RealmRequestError unavailable), its
// realm_receipt minted from the material at `now`, TaskCancelled when the
// caller was cancelled meanwhile, then posted to the broker's "receipts".
// Each step's failure passes unchanged.
asio::awaitable<void> postPresentationReceipt(std::shared_ptr<core::approval::RealmApprovalClient> approver,
                                              std::shared_ptr<const realm_presentation::RealmBrokerClient> broker,
                                              std::shared_ptr<const identity::RealmIdentityMaterial> material,
                                              base::Bytes requestID, base::Bytes digest, std::int64_t now);

}  // namespace velthor::core::runtime
