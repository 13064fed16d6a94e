/*
 * Turns a realm credential into its list of facts and decides what that credential allows. A
 * decision first looks for the asked role, then for a right that covers the operation and scope.
 * The throwing check for whole operations and its yes/no counterpart share one helper, so their
 * answers cannot drift apart. Verification is delegated to readRealmCredential with the credential
 * kind fixed by the function called, and the permission checks here read the credential's fields
 * without verifying it again.
 */
#include "identity/credentials.hpp"

#include <algorithm>

namespace velthor::identity {
namespace {

// Plain equality: no role implies another, so an admin asked to act as approver needs the approver
// role too.
bool holdsRole(const RealmCredential& credential, RealmRole role) {
    return std::find(credential.roles.begin(), credential.roles.end(), role) != credential.roles.end();
}

// The wildcard works on the granted side alone. An asked "*" is an ordinary text here, matched by
// a granted "*" and not by a granted "a".
bool covers(std::string_view granted, std::string_view asked) { return granted == "*" || granted == asked; }

// One right has to match on all four parts; rights are not combined. Rights to read (v, a) and (w,
// b) together do not permit reading (v, b). The operation has no wildcard.
bool permits(const RealmCredential& credential, std::string_view operation, const RealmScope& scope) {
    return std::any_of(credential.scopes.begin(), credential.scopes.end(), [&](const RealmRight& right) {
        return right.operation == operation && covers(right.scope.vault, scope.vault) &&
               covers(right.scope.item, scope.item) && covers(right.scope.field, scope.field);
    });
}

// The one walk behind both the throwing check and the yes/no answer.
bool operationPermitted(const RealmCredential& credential, const RealmOperation& operation, RealmRole role) {
    // Tested before the operation is looked at, so an access list with no entries still needs the
    // role.
    if (!holdsRole(credential, role)) return false;
    if (const auto* ssh = operation.asSSHSign()) return permits(credential, "ssh_sign", ssh->scope);
    for (const RealmAccess& access : operation.asAccess()->accesses) {
        // An item access asks for the whole item: only a right whose field is "*"
        // covers it.
        const RealmScope scope{access.vault, access.item, "*"};
        // One uncovered access refuses the whole operation; there is no partial permission.
        if (!permits(credential, rawValue(access.permission), scope)) return false;
    }
    // Also reached when the access list is empty: the role alone then suffices.
    return true;
}

}  // namespace

std::vector<biscuit::Fact> realmCredentialFacts(const RealmCredential& credential, RealmCredentialKind kind) {
    std::vector<biscuit::Fact> facts;
    // The 5 stands for the single facts pushed below, from protocol_version to issued_at. Two
    // roles and one right make 5 + 2 + 1 = 8.
    facts.reserve(5 + credential.roles.size() + credential.scopes.size());
    facts.push_back(realmIntegerFact("protocol_version", realmProtocolVersion));
    facts.push_back(realmFact("token_type", kind == RealmCredentialKind::routing ? "realm_routing_credential"
                                                                                  : "realm_credential"));
    facts.push_back(realmFact("realm", credential.realm));
    facts.push_back(realmFact("device_key", ByteView(credential.devicePublicKey)));
    facts.push_back(realmIntegerFact("issued_at", credential.issuedAt));
    // Roles and rights keep the credential's own order, so the same entries in another order give
    // a different fact list.
    for (RealmRole role : credential.roles) facts.push_back(realmFact("role", rawValue(role)));
    for (const RealmRight& right : credential.scopes) {
        facts.push_back(biscuit::Fact{"right",
                                      {biscuit::Term::text(right.operation), biscuit::Term::text(right.scope.vault),
                                       biscuit::Term::text(right.scope.item), biscuit::Term::text(right.scope.field)}});
    }
    return facts;
}

void requireRealmPermission(const RealmCredential& credential, std::string_view operation, const RealmScope& scope,
                            RealmRole role) {
    // A missing role and a missing right raise the same error, so the caller cannot tell from it
    // which one failed.
    if (!holdsRole(credential, role)) throwInvalidToken();
    if (!permits(credential, operation, scope)) throwInvalidToken();
}

void requireRealmOperationPermitted(const RealmCredential& credential, const RealmOperation& operation,
                                    RealmRole role) {
    if (!operationPermitted(credential, operation, role)) throwInvalidToken();
}

namespace VelthorIdentity {

RealmCredential verifyRealmCredential(ByteView credential, const VelthorRootPublicKey& rootPublicKey,
                                      std::string_view realm, Seconds now) {
    return readRealmCredential(credential, rootPublicKey.base58(), realm, now, RealmTokenShape::credential,
                               RealmCredentialKind::device)
        .credential;
}

RealmCredential verifyRealmRoutingCredential(ByteView credential, const VelthorRootPublicKey& rootPublicKey,
                                             std::string_view realm, Seconds now) {
    return readRealmCredential(credential, rootPublicKey.base58(), realm, now, RealmTokenShape::credential,
                               RealmCredentialKind::routing)
        .credential;
}

bool realmCredentialPermits(const RealmCredential& credential, const RealmOperation& operation, RealmRole role) {
    return operationPermitted(credential, operation, role);
}

}  // namespace VelthorIdentity

}  // namespace velthor::identity
