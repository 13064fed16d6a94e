#pragma once
// Realm credentials: the device credential ("realm_credential", roles and
// rights) and the routing credential ("realm_routing_credential", the same key
// and roles, no rights), their canonical facts, their verification and the
// permission checks that every request and answer relies on.

#include <string_view>
#include <vector>

#include "biscuit/term.hpp"
#include "identity/frame.hpp"
#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"

namespace velthor::identity {

// The credential facts in their written order: protocol_version 3, token_type,
// realm, device_key, issued_at, one role fact per role and one right fact
// (operation, vault, item, field) per right.
std::vector<biscuit::Fact> realmCredentialFacts(const RealmCredential& credential, RealmCredentialKind kind);

// The role must be among the credential's roles, and a right with this
// operation must cover the scope ("*" in a right's vault, item or field matches
// anything). Texts compare exactly. Else invalidToken.
void requireRealmPermission(const RealmCredential& credential, std::string_view operation, const RealmScope& scope,
                            RealmRole role);

// SSH signing: "ssh_sign" on the operation's scope. Access: the role, then
// every access's permission on (vault, item, "*"), in order. Else invalidToken.
void requireRealmOperationPermitted(const RealmCredential& credential, const RealmOperation& operation,
                                    RealmRole role);

namespace VelthorIdentity {

// readRealmCredential in credential shape as a device credential; the parsed
// token is dropped.
RealmCredential verifyRealmCredential(ByteView credential, const VelthorRootPublicKey& rootPublicKey,
                                      std::string_view realm, Seconds now);

// The same as a routing credential.
RealmCredential verifyRealmRoutingCredential(ByteView credential, const VelthorRootPublicKey& rootPublicKey,
                                             std::string_view realm, Seconds now);

// Whether requireRealmOperationPermitted would succeed; never fails.
bool realmCredentialPermits(const RealmCredential& credential, const RealmOperation& operation, RealmRole role);

}  // namespace VelthorIdentity

}  // namespace velthor::identity
