/*
 * Tests the permission decisions, the written form of credential facts and the verification of
 * issued credentials. Small builders make credentials and operations directly, so the permission
 * tests need no signing; the verification test issues real tokens through TestRealm. Failures are
 * compared as Outcome values, which outcomeOf derives from running a call. The operation table
 * runs each row through both the yes/no function and the throwing one and expects matching
 * answers.
 */
#include "identity/credentials.hpp"

#include <gtest/gtest.h>

#include "identity/realm_test_support.hpp"

namespace velthor::identity {
namespace {

using namespace testing;

// Builds an unsigned credential in which just the roles and rights vary. The realm, the 33-byte
// key and the issue time 0 are fillers, since the permission checks do not read them.
RealmCredential holding(std::vector<RealmRole> roles, std::vector<RealmRight> rights) {
    return RealmCredential{"realm", Bytes(33, 2), std::move(roles), 0, std::move(rights)};
}

RealmOperation accessing(std::vector<RealmAccess> accesses) { return RealmOperation::access(std::move(accesses)); }

// Takes the vault first, as a scope does, while RealmAccess is filled with the item first and the
// vault last. Keep the swap in mind when changing either order: both are strings, so a mix-up
// would still compile.
RealmAccess item(std::string vault, std::string name, RealmPermission permission = RealmPermission::read) {
    return RealmAccess{std::move(name), permission, std::move(vault)};
}

// Vault "v" and item "k" are fixed to match the ssh right in the table below, which leaves the
// field to decide the result. The remaining arguments play no part in the permission check.
RealmOperation sshSigning(std::string field) {
    return RealmOperation::sshSign(RealmScope{"v", "k", std::move(field)}, Bytes{1}, Bytes{2}, 0, false);
}

TEST(RealmCredentialPermits, OperationTable) {
    const RealmRight readAll("read", {"*", "*", "*"});
    // Wide in vault and item but narrow in field. An item access asks for the field "*", which
    // "private_key" does not cover.
    const RealmRight readPrivateKeyField("read", {"*", "*", "private_key"});
    const RealmRight sshPrivateKey("ssh_sign", {"v", "k", "private_key"});
    const RealmRight writeVault("write", {"v", "*", "*"});
    const RealmRight readItem("read", {"v", "a", "*"});
    struct Case {
        const char* name;
        RealmCredential credential;
        RealmOperation operation;
        RealmRole role;
        bool permitted;
    };
    // Most refusals keep the rest of the row valid, so that one cause explains the result: a wrong
    // operation, field, role, item or letter case. The rows with an empty access list show that
    // the role is still needed when there is no right to look for.
    const Case cases[] = {
        {"read everything", holding({RealmRole::approver}, {readAll}),
         accessing({item("v", "a"), item("w", "b")}), RealmRole::approver, true},
        {"read right does not cover write", holding({RealmRole::requester}, {readAll}),
         accessing({item("v", "a", RealmPermission::write)}), RealmRole::requester, false},
        {"write right does not cover read", holding({RealmRole::requester}, {writeVault}),
         accessing({item("v", "a")}), RealmRole::requester, false},
        {"write right in its vault", holding({RealmRole::requester}, {writeVault}),
         accessing({item("v", "z", RealmPermission::write)}), RealmRole::requester, true},
        {"ssh right on its field", holding({RealmRole::requester}, {sshPrivateKey}), sshSigning("private_key"),
         RealmRole::requester, true},
        {"ssh right on another field", holding({RealmRole::requester}, {sshPrivateKey}), sshSigning("public_key"),
         RealmRole::requester, false},
        {"read right does not permit ssh", holding({RealmRole::requester}, {readAll}), sshSigning("private_key"),
         RealmRole::requester, false},
        {"field right does not cover an item access", holding({RealmRole::requester}, {readPrivateKeyField}),
         accessing({item("v", "k")}), RealmRole::requester, false},
        {"approver only, asked as requester", holding({RealmRole::approver}, {readAll, sshPrivateKey}),
         accessing({item("v", "a")}), RealmRole::requester, false},
        {"approver only, ssh asked as requester", holding({RealmRole::approver}, {sshPrivateKey}),
         sshSigning("private_key"), RealmRole::requester, false},
        {"no access needs only the role", holding({RealmRole::requester}, {}), accessing({}), RealmRole::requester,
         true},
        {"no access without the role", holding({RealmRole::approver}, {readAll}), accessing({}),
         RealmRole::requester, false},
        {"one item not covered", holding({RealmRole::approver}, {readItem}),
         accessing({item("v", "a"), item("v", "b")}), RealmRole::approver, false},
        {"texts compare exactly", holding({RealmRole::approver}, {readItem}), accessing({item("V", "a")}),
         RealmRole::approver, false},
        {"admin is a role like the others", holding({RealmRole::admin}, {readAll}), accessing({item("v", "a")}),
         RealmRole::admin, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The yes/no answer and the throwing check are both run, so a change that reaches just one
        // of them shows up here.
        EXPECT_EQ(VelthorIdentity::realmCredentialPermits(c.credential, c.operation, c.role), c.permitted);
        EXPECT_EQ(outcomeOf([&] { requireRealmOperationPermitted(c.credential, c.operation, c.role); }),
                  c.permitted ? Outcome::ok : Outcome::invalidToken);
    }
}

// Calls the check with a bare operation and scope instead of a RealmOperation. The credential has
// one role and one right with a wildcard item, and each refused call departs from the permitted
// first one in a single argument.
TEST(RequireRealmPermission, RoleThenRight) {
    const auto credential = holding({RealmRole::approver}, {RealmRight("ssh_sign", {"v", "*", "private_key"})});
    const auto check = [&](std::string_view operation, RealmScope scope, RealmRole role) {
        return outcomeOf([&] { requireRealmPermission(credential, operation, scope, role); });
    };
    EXPECT_EQ(check("ssh_sign", {"v", "k", "private_key"}, RealmRole::approver), Outcome::ok);
    EXPECT_EQ(check("ssh_sign", {"v", "k", "private_key"}, RealmRole::requester), Outcome::invalidToken);
    EXPECT_EQ(check("ssh_sign", {"w", "k", "private_key"}, RealmRole::approver), Outcome::invalidToken);
    EXPECT_EQ(check("read", {"v", "k", "private_key"}, RealmRole::approver), Outcome::invalidToken);
    // A "*" asked for is matched only by a "*" granted.
    EXPECT_EQ(check("ssh_sign", {"v", "k", "*"}, RealmRole::approver), Outcome::invalidToken);
}

// The full list is compared as printed text, so a changed order, name or value type fails the
// test. Two roles and one right follow the five single facts, giving eight entries.
TEST(RealmCredentialFacts, WrittenInOrder) {
    const auto credential = RealmCredential{"root", Bytes(33, 2), {RealmRole::approver, RealmRole::requester}, 7,
                                            {RealmRight("read", {"v", "i", "*"})}};
    std::vector<std::string> printed;
    for (const auto& fact : realmCredentialFacts(credential, RealmCredentialKind::device)) {
        printed.push_back(fact.toString());
    }
    // The key is 33 bytes of value 2, which prints as "02" repeated 33 times, 66 hex digits in
    // all.
    std::string deviceKeyHex;
    for (int i = 0; i < 33; ++i) deviceKeyHex += "02";
    const std::vector<std::string> expected{
        "protocol_version(3)",
        "token_type(\"realm_credential\")",
        "realm(\"root\")",
        "device_key(hex:" + deviceKeyHex + ")",
        "issued_at(7)",
        "role(\"approver\")",
        "role(\"requester\")",
        "right(\"read\", \"v\", \"i\", \"*\")",
    };
    EXPECT_EQ(printed, expected);
    // Index 1 is the token_type fact, right after protocol_version. The kind argument alone
    // selects its text; the credential passed is the same one as above.
    EXPECT_EQ(realmCredentialFacts(credential, RealmCredentialKind::routing)[1].toString(),
              "token_type(\"realm_routing_credential\")");
}

// Issues one token of each kind from the same realm and reads each back with its own function. The
// refusals then change one thing at a time: the clock, the kind or the realm name.
TEST(VerifyRealmCredential, ReadsBothKindsAtTheirTimes) {
    const TestRealm realm;
    const VelthorRootPublicKey root{realm.rootText};
    const Bytes device = realm.issue(realm.deviceCredential(), RealmCredentialKind::device);
    const Bytes routing = realm.issue(realm.routingCredential(), RealmCredentialKind::routing);

    EXPECT_EQ(VelthorIdentity::verifyRealmCredential(device, root, realm.rootText, testNow), realm.deviceCredential());
    EXPECT_EQ(VelthorIdentity::verifyRealmRoutingCredential(routing, root, realm.rootText, testNow),
              realm.routingCredential());
    // The token that reads correctly at testNow is refused when the clock stands 61 seconds
    // earlier.
    EXPECT_EQ(outcomeOf([&] { VelthorIdentity::verifyRealmCredential(device, root, realm.rootText, testNow - 61); }),
              Outcome::invalidToken);
    // A routing token must not pass as a device credential, nor the reverse, although both come
    // from the same root and realm.
    EXPECT_EQ(outcomeOf([&] { VelthorIdentity::verifyRealmCredential(routing, root, realm.rootText, testNow); }),
              Outcome::invalidToken);
    EXPECT_EQ(outcomeOf([&] { VelthorIdentity::verifyRealmRoutingCredential(device, root, realm.rootText, testNow); }),
              Outcome::invalidToken);
    // The root key and token are unchanged here; the expected realm name alone makes the call
    // fail.
    EXPECT_EQ(outcomeOf([&] { VelthorIdentity::verifyRealmCredential(device, root, "other", testNow); }),
              Outcome::invalidToken);
}

}  // namespace
}  // namespace velthor::identity
