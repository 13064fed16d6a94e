/*
 * Issues enrollments from a set of arguments that fit together and checks what reaches the device
 * or which error comes back. IssueInputs holds the valid defaults; a test changes some of them,
 * calls issue(), and then either opens the envelope with the same device key or turns the failure
 * into text with failureOf. The two credentials inside the opened document are verified in their
 * own step against the realm's root key. Two further tests cover the texts of a generated key pair
 * and the wiping of buffers in place.
 */
#include "identity/enrollment_issuing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/credentials.hpp"
#include "identity/enrollment_test_support.hpp"

namespace velthor::identity {
namespace {

using namespace testing;

// The rights differ only in their vault (vault0, vault1, ...). That is enough to give each its own
// fact, so a list from here can fail on its length but not on a repeated fact.
std::vector<RealmRight> distinctRights(std::size_t count) {
    std::vector<RealmRight> rights;
    for (std::size_t i = 0; i < count; ++i) rights.emplace_back("read", RealmScope{"vault" + std::to_string(i), "*", "*"});
    return rights;
}

// Every argument of issueRealmEnrollment, valid by default.
struct IssueInputs {
    // Must stay the first member: the defaults below read its keys and rights, and members are
    // initialized in declaration order.
    EnrollmentRealm realm;
    ApproverSigningKey device{crypto::P256PrivateKey::generate()};
    std::string deviceKey = device.identity().publicKeyBase58();
    // The approver role and requestPrivateKey go together. Issuing refuses one without the other,
    // so a test that drops the role must also reset the key.
    std::vector<RealmRole> roles{RealmRole::requester, RealmRole::approver};
    std::vector<RealmRight> rights = realm.rights;
    std::string rootPrivateKey = base58Of(realm.root);
    std::string requestPublicKey = realm.requestText;
    std::optional<std::string> requestPrivateKey = base58Of(realm.requestKey);
    std::string origin{enrollmentOrigin};
    Seconds now = testNow;
    std::optional<std::string> serviceAccountToken = "ops_token";

    // The string views passed here point into this object's own strings, which outlive the call.
    // An absent optional is passed on as nullopt and not as an empty text, because issuing decides
    // by has_value().
    std::string issue() const {
        return VelthorIdentity::issueRealmEnrollment(
            deviceKey, roles, rights, realm.rootKey, rootPrivateKey, requestPublicKey,
            requestPrivateKey ? std::optional<std::string_view>(*requestPrivateKey) : std::nullopt, origin, now,
            serviceAccountToken ? std::optional<std::string_view>(*serviceAccountToken) : std::nullopt);
    }
};

TEST(IssueRealmEnrollment, TheDeviceReceivesTwoMatchingCredentialsAndTheRealmKeys) {
    IssueInputs inputs;
    const RealmEnrollmentDocument document = openRealmEnrollmentEnvelope(bytesOf(inputs.issue()), inputs.device);
    const EnrollmentRealm& realm = inputs.realm;

    // testNow is both the issue time and the time of verification. Each credential goes through
    // the verifier for its own kind, since the two are minted as different kinds.
    const RealmCredential device = VelthorIdentity::verifyRealmCredential(
        decodeBase64URL(document.credential), realm.rootKey, realm.rootText, testNow);
    const RealmCredential routing = VelthorIdentity::verifyRealmRoutingCredential(
        decodeBase64URL(document.routingCredential), realm.rootKey, realm.rootText, testNow);
    // The credential holds the 33-byte compressed point as raw bytes, while the issuer was given
    // base58 text. Deriving the point from the private key checks that conversion too.
    const auto deviceKey = inputs.device.privateKey().publicKey().compressed();
    EXPECT_EQ(device.devicePublicKey, Bytes(deviceKey.begin(), deviceKey.end()));
    EXPECT_EQ(device.roles, inputs.roles);
    EXPECT_EQ(device.scopes, inputs.rights);
    EXPECT_EQ(device.issuedAt, testNow);
    EXPECT_EQ(routing.devicePublicKey, device.devicePublicKey);
    EXPECT_EQ(routing.roles, device.roles);
    EXPECT_EQ(routing.issuedAt, device.issuedAt);
    // Issuing reuses one credential value and clears its scopes between the two mints, so rights
    // left in here would mean that step was lost or moved.
    EXPECT_TRUE(routing.scopes.empty());

    EXPECT_EQ(document.realm, realm.rootText);
    EXPECT_EQ(document.rootPublicKey, realm.rootText);
    EXPECT_EQ(document.origin, enrollmentOrigin);
    // The request key goes in as base58 of the compressed point and comes out as base64url of the
    // 65-byte X9.63 form, so the comparison is made on decoded bytes.
    EXPECT_EQ(decodeBase64URL(document.requestPublicKey), realm.requestPublicKey());
    ASSERT_TRUE(document.requestPrivateKey.has_value());
    EXPECT_EQ(decodeSecretBase64URL(*document.requestPrivateKey), realm.requestPrivateKey());
    EXPECT_EQ(document.serviceAccountToken, "ops_token");
    EXPECT_FALSE(document.sshKeys.has_value());

    // A requester receives no request private key and, without a token, none.
    inputs.roles = {RealmRole::requester};
    // Needed along with the role change above; a request private key without the approver role is
    // refused with invalidToken.
    inputs.requestPrivateKey.reset();
    inputs.serviceAccountToken.reset();
    const RealmEnrollmentDocument requester = openRealmEnrollmentEnvelope(bytesOf(inputs.issue()), inputs.device);
    EXPECT_FALSE(requester.requestPrivateKey.has_value());
    EXPECT_FALSE(requester.serviceAccountToken.has_value());
}

// Each row makes one change to valid inputs and names the failure it must cause, with "ok" for
// none. Many checks share protocol.invalidToken, so a row has to avoid tripping a second check
// that would hide the loss of the first.
TEST(IssueRealmEnrollment, InputsAreCheckedWithTheirOwnErrors) {
    // A well-formed key that belongs to no pair in the inputs, so the rows using it get past text
    // decoding and fail on the pair comparison.
    const auto otherKey = crypto::P256PrivateKey::generate();
    struct Case {
        const char* name;
        std::function<void(IssueInputs&)> edit;
        std::string failure;
    };
    // Limits are tried on both sides where a valid neighbour exists: 32 rights pass and 33 fail.
    // No plain input check compares rights with each other, so a repeated right is caught by the
    // fact set check during minting. The 30000-byte token is refused only after sealing: base64url
    // turns it into about 40000 characters in the signed document and about 53000 in the envelope,
    // past 32768.
    const Case cases[] = {
        {"valid", [](IssueInputs&) {}, "ok"},
        {"origin without a port", [](IssueInputs& in) { in.origin = "https://relay.example.com"; }, "ok"},
        {"origin with a trailing slash", [](IssueInputs& in) { in.origin = "https://relay.example.com/"; },
         "protocol.invalidToken"},
        {"origin with a query", [](IssueInputs& in) { in.origin = "https://relay.example.com?a=1"; },
         "protocol.invalidToken"},
        {"origin with a fragment", [](IssueInputs& in) { in.origin = "https://relay.example.com#top"; },
         "protocol.invalidToken"},
        {"origin with a user", [](IssueInputs& in) { in.origin = "https://me@relay.example.com"; },
         "protocol.invalidToken"},
        {"origin over http", [](IssueInputs& in) { in.origin = "http://relay.example.com"; }, "protocol.invalidToken"},
        {"now negative", [](IssueInputs& in) { in.now = -1; }, "protocol.invalidToken"},
        {"now 2^53", [](IssueInputs& in) { in.now = std::int64_t{1} << 53; }, "protocol.invalidToken"},
        {"no role",
         [](IssueInputs& in) {
             // Without this reset, the missing approver role would give the same error even if the
             // empty list were accepted.
             in.roles = {};
             in.requestPrivateKey.reset();
         },
         "protocol.invalidToken"},
        {"four roles",
         [](IssueInputs& in) {
             in.roles = {RealmRole::requester, RealmRole::approver, RealmRole::admin, RealmRole::requester};
         },
         "protocol.invalidToken"},
        {"a role twice", [](IssueInputs& in) { in.roles = {RealmRole::approver, RealmRole::approver}; },
         "protocol.invalidToken"},
        {"no right", [](IssueInputs& in) { in.rights = {}; }, "protocol.invalidToken"},
        {"32 rights", [](IssueInputs& in) { in.rights = distinctRights(32); }, "ok"},
        {"33 rights", [](IssueInputs& in) { in.rights = distinctRights(33); }, "protocol.invalidToken"},
        {"a right twice", [](IssueInputs& in) { in.rights.push_back(in.rights.front()); }, "protocol.invalidToken"},
        {"a right with another operation", [](IssueInputs& in) { in.rights[0].operation = "sign"; },
         "protocol.invalidToken"},
        {"a right with an empty vault", [](IssueInputs& in) { in.rights[0].scope.vault = ""; },
         "protocol.invalidToken"},
        {"approver without the request private key", [](IssueInputs& in) { in.requestPrivateKey.reset(); },
         "protocol.invalidToken"},
        {"requester with the request private key", [](IssueInputs& in) { in.roles = {RealmRole::requester}; },
         "protocol.invalidToken"},
        {"root private key text not base58", [](IssueInputs& in) { in.rootPrivateKey = "0OIl"; },
         "identity.invalidApproverPrivateKey"},
        {"root private key of another pair", [&](IssueInputs& in) { in.rootPrivateKey = base58Of(otherKey); },
         "identity.invalidRootPrivateKey"},
        {"device key text of 32 bytes", [](IssueInputs& in) { in.deviceKey = base58Encode(Bytes(32, 7)); },
         "identity.invalidRootPublicKey"},
        {"device key off the curve", [](IssueInputs& in) { in.deviceKey = base58Encode(offCurveCompressedPoint()); },
         "crypto"},
        {"request key text with a space", [](IssueInputs& in) { in.requestPublicKey += " "; },
         "identity.invalidRootPublicKey"},
        {"request key equal to the root key",
         [](IssueInputs& in) {
             // Both halves are replaced so that they still form a pair. With the public key alone,
             // the later pair comparison would give the same error and hide a missing root key
             // check.
             in.requestPublicKey = in.realm.rootText;
             in.requestPrivateKey = in.rootPrivateKey;
         },
         "protocol.invalidToken"},
        {"request private key of another pair", [&](IssueInputs& in) { in.requestPrivateKey = base58Of(otherKey); },
         "protocol.invalidToken"},
        {"request private key text of 31 bytes", [](IssueInputs& in) { in.requestPrivateKey = base58Encode(Bytes(31, 9)); },
         "identity.invalidApproverPrivateKey"},
        {"envelope over 32768 bytes", [](IssueInputs& in) { in.serviceAccountToken = std::string(30000, 't'); },
         "protocol.invalidToken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so an edit cannot carry over into the next one.
        IssueInputs inputs;
        c.edit(inputs);
        EXPECT_EQ(failureOf([&] { (void)inputs.issue(); }), c.failure);
    }
}

TEST(GenerateRealmKeyPair, GivesCanonicalTextsOfOneFreshPair) {
    const VelthorIdentity::RealmKeyPair first = VelthorIdentity::generateRealmKeyPair();
    const VelthorIdentity::RealmKeyPair second = VelthorIdentity::generateRealmKeyPair();
    EXPECT_NE(first.publicKey, second.publicKey);
    // Decoding both texts and deriving the public key shows that they belong together. Encoding
    // that key again must give the same text, which is what makes it canonical.
    const crypto::P256PrivateKey privateKey = signingPrivateKeyFromBase58(first.privateKey);
    EXPECT_EQ(privateKey.publicKey(), signingPublicKeyFromBase58(first.publicKey));
    EXPECT_EQ(base58Of(privateKey.publicKey()), first.publicKey);
}

TEST(WipeData, ZeroesEveryByteInPlace) {
    Bytes bytes{1, 2, 3, 4};
    wipeData(bytes);
    EXPECT_EQ(bytes, Bytes(4, 0));

    // Long enough to need heap storage in the usual string implementations, so shortening it
    // leaves old text in the buffer behind the new size.
    std::string text = "a long document text that lives on the heap";
    text.resize(5);  // earlier contents stay in the capacity
    // Taken before the wipe: an unchanged address shows that the buffer was zeroed where it lay
    // and not replaced by a new one, which would leave the old text in freed memory.
    const char* storage = text.data();
    const std::size_t capacity = text.capacity();
    wipeData(text);
    EXPECT_EQ(text, std::string(5, '\0'));
    EXPECT_EQ(text.data(), storage);
    // Compares the full capacity, since a wipe of only the five bytes within the size would leave
    // the rest of the sentence behind.
    EXPECT_EQ(std::string(storage, capacity), std::string(capacity, '\0'));
}

}  // namespace
}  // namespace velthor::identity
