#include "identity/approval_request.hpp"

#include <gtest/gtest.h>

#include "identity/realm_message_test_support.hpp"
#include "platform/testing/origin_cases.hpp"
#include "base/base64.hpp"

namespace velthor::identity {
namespace {

using namespace testing;
using biscuit::Fact;
using biscuit::Term;

class ApprovalRequestTest : public ::testing::Test {
protected:
    VerifiedRealmRequest create(const RealmRequestInput& input) const {
        return VelthorIdentity::createRealmRequest(requester_.credential, requester_.signer, world_.rootKey, input);
    }

    VerifiedRealmRequest verify(const Bytes& token, Seconds now = testNow, std::string_view origin = testOrigin) const {
        return VelthorIdentity::verifyRealmRequest(token, world_.rootKey, world_.rootText, origin, now);
    }

    // The request block for `input` signed without the minting rules.
    Bytes forged(const RealmRequestInput& input, std::vector<Fact> facts) const {
        return world_.forge(requester_.credential, RealmCredentialKind::device, requester_.signer, input.issuedAt,
                            std::move(facts));
    }
    Bytes forged(const RealmRequestInput& input) const { return forged(input, approvalRequestFacts(input)); }

    RealmRequestInput access() const { return accessRequestInput(world_, replyKey_); }
    RealmRequestInput ssh() const { return sshRequestInput(world_, replyKey_, false); }

    RealmWorld world_;
    TestDevice requester_ = world_.device({RealmRole::requester});
    Bytes replyKey_ = RealmReplyKey().publicKey();
};

TEST_F(ApprovalRequestTest, MintedRequestsVerifyToTheSameValues) {
    for (const RealmRequestInput& input : {access(), ssh()}) {
        const VerifiedRealmRequest minted = create(input);
        EXPECT_EQ(minted.input, input);
        EXPECT_EQ(minted.digest, realmTokenDigest(minted.token));
        EXPECT_EQ(minted.authority.roles, std::vector<RealmRole>{RealmRole::requester});

        const VerifiedRealmRequest verified = verify(minted.token);
        EXPECT_EQ(verified, minted);
        // The block holds the builder's facts in its order.
        const auto token = biscuit::parseAndVerify(minted.token, world_.root.publicKey());
        EXPECT_EQ(token.block(1).facts, approvalRequestFacts(input));
    }
}

TEST_F(ApprovalRequestTest, FactOrderOfAnSSHRequest) {
    RealmRequestInput input = ssh();
    input.context = accessContext();
    input.context.clientName = "claude-code";
    input.context.sshOperation = "git push";
    std::vector<std::string> names;
    for (const Fact& fact : approvalRequestFacts(input)) names.push_back(fact.name);
    const std::vector<std::string> expected{
        "token_type", "realm",   "origin",        "request_id", "operation",     "vault",       "item",
        "field",      "ssh_key", "ssh_input",     "ssh_flags",  "allow_export",  "client_name", "description",
        "model",      "path",    "ssh_operation", "reply_key",  "reply_address", "issued_at",   "expires_at"};
    EXPECT_EQ(names, expected);
}

TEST(RealmOrigin, OnlyABareHTTPSOrigin) {
    struct Case {
        std::string_view origin;
        bool accepted;
    };
    const Case cases[] = {
        {"https://relay.example.com", true},
        {"https://relay.example.com:8443", true},
        {"https://10.0.0.1:443", true},
        {"https://[::1]:8443", true},
        {"https://xn--bcher-kva.example", true},
        {"https://relay.example.com/", false},
        {"https://relay.example.com/v3", false},
        {"https://user@relay.example.com", false},
        {"https://user:secret@relay.example.com", false},
        {"https://relay.example.com?x=1", false},
        {"https://relay.example.com?", false},
        {"https://relay.example.com#top", false},
        {"http://relay.example.com", false},
        {"HTTPS://relay.example.com", false},
        {"https://", false},
        {"https://:443", false},
        {"https:relay.example.com", false},
        {"https://relay.example.com:https", false},
        {"https://relay example.com", false},
        {"https://[::1", false},
        {" https://relay.example.com", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isRealmOrigin(c.origin), c.accepted) << c.origin;
    // The authorities the HTTP client refuses (empty or out-of-range port,
    // sub-delimiters, percent escapes, IPvFuture, empty labels) are refused here.
    for (const auto& c : platform::testing::originCases) EXPECT_EQ(isRealmOrigin(c.origin), c.accepted) << c.origin;
}

// Each rule is checked both where a requester mints and where a receiver
// verifies a token whose block was signed without the minting rules.
TEST_F(ApprovalRequestTest, InputRules) {
    const auto withContext = [this](bool isAccess, std::function<void(RealmContext&)> change) {
        RealmRequestInput input = isAccess ? access() : ssh();
        change(input.context);
        return input;
    };
    const auto withInput = [this](bool isAccess, std::function<void(RealmRequestInput&)> change) {
        RealmRequestInput input = isAccess ? access() : ssh();
        change(input);
        return input;
    };
    const auto withSSH = [this](std::function<void(RealmOperation::SSHSign&)> change) {
        RealmRequestInput input = ssh();
        auto value = *input.operation.asSSHSign();
        change(value);
        input.operation =
            RealmOperation::sshSign(value.scope, value.publicKey, value.input, value.flags, value.allowExport);
        return input;
    };
    const auto withAccesses = [this](std::vector<RealmAccess> accesses) {
        return accessRequestInput(world_, replyKey_, std::move(accesses));
    };
    const auto onlyDeviceName = [](RealmContext& context) {
        context = RealmContext{};
        context.deviceName = "Mac";
    };
    const auto fullSSHContext = [](RealmContext& context) {
        context = accessContext();
        context.destination = "github.com";
        context.sshOperation = "git push";
    };
    std::vector<RealmAccess> eight;
    for (int i = 0; i < 8; ++i) eight.push_back({"item" + std::to_string(i), RealmPermission::read, "Vault"});
    std::vector<RealmAccess> nine = eight;
    nine.push_back({"item8", RealmPermission::read, "Vault"});
    Bytes offCurve = replyKey_;
    offCurve[64] ^= 1;

    struct Case {
        const char* name;
        RealmRequestInput input;
        Outcome expected;
    };
    const Case cases[] = {
        {"access request", access(), Outcome::ok},
        {"path is just /", withContext(true, [](RealmContext& c) { c.path = "/"; }), Outcome::ok},
        {"path not absolute", withContext(true, [](RealmContext& c) { c.path = "work"; }), Outcome::invalidToken},
        {"access with device name only", withContext(true, onlyDeviceName), Outcome::invalidToken},
        {"access without context", withContext(true, [](RealmContext& c) { c = {}; }), Outcome::invalidToken},
        {"ssh with device name only", withContext(false, onlyDeviceName), Outcome::ok},
        {"ssh without context", ssh(), Outcome::ok},
        {"ssh with destination and operation", withContext(false, fullSSHContext), Outcome::ok},
        {"ssh with a description only", withContext(false, [](RealmContext& c) { c.description = "x"; }),
         Outcome::invalidToken},
        {"access with destination", withContext(true, [](RealmContext& c) { c.destination = "github.com"; }),
         Outcome::invalidToken},
        {"access with ssh operation", withContext(true, [](RealmContext& c) { c.sshOperation = "git push"; }),
         Outcome::invalidToken},
        {"client name of 64 bytes", withContext(true, [](RealmContext& c) { c.clientName = std::string(64, 'c'); }),
         Outcome::ok},
        {"client name of 65 bytes", withContext(true, [](RealmContext& c) { c.clientName = std::string(65, 'c'); }),
         Outcome::invalidToken},
        {"description of 384 bytes", withContext(true, [](RealmContext& c) { c.description = std::string(384, 'd'); }),
         Outcome::ok},
        {"description of 385 bytes", withContext(true, [](RealmContext& c) { c.description = std::string(385, 'd'); }),
         Outcome::invalidToken},
        {"empty session title", withContext(true, [](RealmContext& c) { c.sessionTitle = ""; }), Outcome::invalidToken},
        {"model with NUL", withContext(true, [](RealmContext& c) { c.model = std::string("a\0b", 3); }),
         Outcome::invalidToken},
        {"lifetime of 900 s", withInput(true, [](RealmRequestInput& i) { i.expiresAt = i.issuedAt + 900; }),
         Outcome::ok},
        {"lifetime of 901 s", withInput(true, [](RealmRequestInput& i) { i.expiresAt = i.issuedAt + 901; }),
         Outcome::invalidToken},
        {"lifetime of 0 s", withInput(true, [](RealmRequestInput& i) { i.expiresAt = i.issuedAt; }),
         Outcome::invalidToken},
        {"request id of 31 bytes", withInput(true, [](RealmRequestInput& i) { i.requestID.pop_back(); }),
         Outcome::invalidToken},
        {"empty reply address", withInput(true, [](RealmRequestInput& i) { i.replyAddress.clear(); }),
         Outcome::invalidToken},
        {"reply key of 64 bytes", withInput(true, [](RealmRequestInput& i) { i.replyPublicKey.pop_back(); }),
         Outcome::invalidToken},
        {"reply key off the curve", withInput(true, [&](RealmRequestInput& i) { i.replyPublicKey = offCurve; }),
         Outcome::cryptoError},
        {"origin with a path", withInput(true, [](RealmRequestInput& i) { i.origin += "/"; }), Outcome::invalidToken},
        {"read and write of one item",
         withAccesses({{"a", RealmPermission::read, "V"}, {"a", RealmPermission::write, "V"}}), Outcome::invalidToken},
        {"one item in two vaults", withAccesses({{"a", RealmPermission::read, "V"}, {"a", RealmPermission::read, "W"}}),
         Outcome::ok},
        {"eight accesses", withAccesses(eight), Outcome::ok},
        {"nine accesses", withAccesses(nine), Outcome::invalidToken},
        {"an empty vault name", withAccesses({{"a", RealmPermission::read, ""}}), Outcome::invalidToken},
        {"ssh flags 2", withSSH([](auto& s) { s.flags = 2; }), Outcome::ok},
        {"ssh flags 4", withSSH([](auto& s) { s.flags = 4; }), Outcome::ok},
        {"ssh flags 1", withSSH([](auto& s) { s.flags = 1; }), Outcome::invalidToken},
        {"ssh flags 3", withSSH([](auto& s) { s.flags = 3; }), Outcome::invalidToken},
        {"ssh field public_key", withSSH([](auto& s) { s.scope.field = "public_key"; }), Outcome::invalidToken},
        {"ssh key of 16384 bytes", withSSH([](auto& s) { s.publicKey.assign(16384, 7); }), Outcome::ok},
        {"ssh key of 16385 bytes", withSSH([](auto& s) { s.publicKey.assign(16385, 7); }), Outcome::invalidToken},
        {"empty ssh key", withSSH([](auto& s) { s.publicKey.clear(); }), Outcome::invalidToken},
        {"ssh input of 262144 bytes", withSSH([](auto& s) { s.input.assign(262144, 7); }), Outcome::ok},
        {"ssh input of 262145 bytes", withSSH([](auto& s) { s.input.assign(262145, 7); }), Outcome::invalidToken},
        {"empty ssh input", withSSH([](auto& s) { s.input.clear(); }), Outcome::invalidToken},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf([&] { create(c.input); }), c.expected) << "minting: " << c.name;
        EXPECT_EQ(outcomeOf([&] { verify(forged(c.input)); }), c.expected) << "verifying: " << c.name;
    }
}

TEST_F(ApprovalRequestTest, VerifierClock) {
    const Bytes token = create(access()).token;
    struct Case {
        const char* name;
        Seconds now;
        Outcome expected;
    };
    const Case cases[] = {
        {"60 s behind the requester", testNow - 60, Outcome::ok},
        {"61 s behind the requester", testNow - 61, Outcome::invalidToken},
        {"last second", testNow + testLifetime - 1, Outcome::ok},
        {"at expiry", testNow + testLifetime, Outcome::invalidToken},
        {"negative clock", -1, Outcome::invalidToken},
    };
    for (const Case& c : cases) EXPECT_EQ(outcomeOf([&] { verify(token, c.now); }), c.expected) << c.name;
}

TEST_F(ApprovalRequestTest, BoundToItsRealmAndOrigin) {
    const Bytes token = create(access()).token;
    EXPECT_EQ(outcomeOf([&] { verify(token, testNow, "https://other.example.com:8443"); }), Outcome::invalidToken);
    EXPECT_EQ(outcomeOf([&] { verify(token, testNow, "https://relay.example.com"); }), Outcome::invalidToken);
    const RealmWorld other;
    EXPECT_EQ(outcomeOf([&] {
                  VelthorIdentity::verifyRealmRequest(token, other.rootKey, other.rootText, testOrigin, testNow);
              }),
              Outcome::biscuitError);
    EXPECT_EQ(outcomeOf([&] {
                  VelthorIdentity::verifyRealmRequest(token, world_.rootKey, other.rootText, testOrigin, testNow);
              }),
              Outcome::invalidToken);
}

// The block must hold exactly the builder's facts, even when every value read
// from it is valid.
TEST_F(ApprovalRequestTest, ExactFactSet) {
    const RealmRequestInput input = access();
    const auto canonical = approvalRequestFacts(input);
    const auto changed = [&](std::function<void(std::vector<Fact>&)> change) {
        auto facts = canonical;
        change(facts);
        return facts;
    };
    const auto at = [&](std::string_view name) {
        return static_cast<std::size_t>(
            std::find_if(canonical.begin(), canonical.end(), [&](const Fact& fact) { return fact.name == name; }) -
            canonical.begin());
    };
    struct Case {
        const char* name;
        std::vector<Fact> facts;
        Outcome expected;
    };
    const Case cases[] = {
        {"canonical, reordered", changed([](auto& f) { std::reverse(f.begin(), f.end()); }), Outcome::ok},
        {"a second realm fact", changed([&](auto& f) { f.push_back(realmFact("realm", "other")); }),
         Outcome::invalidToken},
        {"an unknown fact", changed([](auto& f) { f.push_back(realmFact("note", "hello")); }), Outcome::invalidToken},
        {"an ssh fact in an access request", changed([](auto& f) { f.push_back(realmIntegerFact("ssh_flags", 0)); }),
         Outcome::invalidToken},
        {"an access fact twice", changed([&](auto& f) { f.push_back(f[at("access")]); }), Outcome::invalidToken},
        {"reply address missing",
         changed([&](auto& f) { f.erase(f.begin() + static_cast<long>(at("reply_address"))); }), Outcome::invalidToken},
        {"issued_at as digits", changed([&](auto& f) { f[at("issued_at")] = realmFact("issued_at", "1700000000"); }),
         Outcome::invalidToken},
        {"context text with two terms", changed([&](auto& f) { f[at("model")].terms.push_back(Term::text("x")); }),
         Outcome::invalidToken},
        {"token_type of a response",
         changed([&](auto& f) { f[at("token_type")] = realmFact("token_type", "approval_response"); }),
         Outcome::invalidToken},
        {"an unknown operation", changed([&](auto& f) { f[at("operation")] = realmFact("operation", "delete"); }),
         Outcome::invalidToken},
        {"an access with an unknown permission",
         changed([&](auto& f) { f[at("access")].terms[0] = Term::text("admin"); }), Outcome::invalidToken},
    };
    for (const Case& c : cases) EXPECT_EQ(outcomeOf([&] { verify(forged(input, c.facts)); }), c.expected) << c.name;
}

TEST_F(ApprovalRequestTest, RequesterRoleRightsAndSigner) {
    const TestDevice approverOnly = world_.device({RealmRole::approver});
    const TestDevice readOnly = world_.device({RealmRole::requester}, {RealmRight("read", {"*", "*", "*"})});
    const TestDevice stranger = world_.device({RealmRole::requester});
    const auto createWith = [&](const TestDevice& device, const ApproverSigningKey& signer,
                                const RealmRequestInput& input) {
        return outcomeOf(
            [&] { VelthorIdentity::createRealmRequest(device.credential, signer, world_.rootKey, input); });
    };
    EXPECT_EQ(createWith(approverOnly, approverOnly.signer, access()), Outcome::invalidToken);
    EXPECT_EQ(createWith(readOnly, readOnly.signer, access()), Outcome::ok);
    EXPECT_EQ(createWith(readOnly, readOnly.signer, ssh()), Outcome::invalidToken);
    EXPECT_EQ(createWith(requester_, stranger.signer, access()), Outcome::invalidToken);
    EXPECT_EQ(createWith(TestDevice{requester_.signer, requester_.routing, {}}, requester_.signer, access()),
              Outcome::invalidToken);

    // Verification applies the same rights rule to the signed token.
    const auto input = access();
    const Bytes token = world_.forge(approverOnly.credential, RealmCredentialKind::device, approverOnly.signer, testNow,
                                     approvalRequestFacts(input));
    EXPECT_EQ(outcomeOf([&] { verify(token); }), Outcome::invalidToken);
}

TEST_F(ApprovalRequestTest, RealmIDIsTheRootKeyText) {
    EXPECT_EQ(VelthorIdentity::realmID(world_.rootKey), world_.rootText);
}

TEST(RealmPushToken, CanonicalBase64URLUpTo16384Bytes) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{32}, std::size_t{16384}}) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const std::string text = VelthorIdentity::realmTokenString(bytes);
        EXPECT_EQ(VelthorIdentity::realmPushToken(text), bytes) << size;
    }
    const auto identityError = [](std::string_view text) {
        try {
            VelthorIdentity::realmPushToken(text);
        } catch (const VelthorIdentityError& error) {
            return error.code() == VelthorIdentityErrorCode::invalidBiscuitEncoding;
        }
        return false;
    };
    EXPECT_TRUE(identityError(""));
    EXPECT_TRUE(identityError("AA=="));
    EXPECT_TRUE(identityError("AA+/"));
    EXPECT_TRUE(identityError("AA AA"));

    const auto invalidToken = [](std::string_view text) {
        return outcomeOf([&] { VelthorIdentity::realmPushToken(text); }) == Outcome::invalidToken;
    };
    // "AB" and "AAB" carry bits past the last byte: not the canonical text.
    EXPECT_TRUE(invalidToken("AB"));
    EXPECT_TRUE(invalidToken("AAB"));
    EXPECT_TRUE(invalidToken(base::encodeBase64URL(Bytes(16385, 1))));
}

}  // namespace
}  // namespace velthor::identity
