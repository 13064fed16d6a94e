/*
 * Exercises minting and verifying of approval responses against requests created by a real
 * requester device in a test realm. The fixture holds one requester, one approver and three
 * requests; its helpers mint through the normal path or forge a block that skips the minting
 * rules. Forging matters because create refuses bad input, so the verifier's own checks could not
 * be reached otherwise. Most limits are tested as pairs, the last accepted value next to the first
 * refused one.
 */
#include "identity/approval_response.hpp"

#include <gtest/gtest.h>

#include "identity/realm_message_test_support.hpp"
#include "identity/relay_completion.hpp"
#include "identity/relay_publication.hpp"

namespace velthor::identity {
namespace {

using namespace testing;
using biscuit::Fact;

// The helpers are const and shared by the tests; each test gets a fresh fixture and so its own
// devices and requests.
class ApprovalResponseTest : public ::testing::Test {
protected:
    // Also called by the member initializers below, so it may only use members declared before the
    // requests.
    VerifiedRealmRequest request(const RealmRequestInput& input) const {
        return VelthorIdentity::createRealmRequest(requester_.credential, requester_.signer, world_.rootKey, input);
    }

    // Null selects approver_, because a default argument cannot name a non-static member.
    base::SecretBytes create(const RealmResponseInput& input, const TestDevice* device = nullptr) const {
        const TestDevice& signer = device != nullptr ? *device : approver_;
        return VelthorIdentity::createRealmResponse(signer.credential, signer.signer, world_.rootKey, input);
    }

    VerifiedRealmResponse verify(ByteView token, const VerifiedRealmRequest& request, Seconds now) const {
        return VelthorIdentity::verifyRealmResponse(token, request, world_.rootKey, now);
    }

    // The response block for `input` signed without the minting rules.
    Bytes forged(const RealmResponseInput& input, std::vector<Fact> facts) const {
        // Signed with the approver's real key and credential, so a refusal at verification comes
        // from the response rules or the fact comparison, not from a bad signature.
        return world_.forge(approver_.credential, RealmCredentialKind::device, approver_.signer, input.decidedAt,
                            std::move(facts));
    }
    // Uses the same builder as minting with the request's true expiry, so only the values in
    // `input` can be at fault.
    Bytes forged(const RealmResponseInput& input) const {
        return forged(input, approvalResponseFacts(input, input.request.expiresAt()));
    }

    // Takes the approver's routing credential as well, since verifyCleanupProof reads a proof as a
    // message on a credential of that kind.
    Bytes completion(const VerifiedRealmRequest& request, Seconds now) const {
        return VelthorIdentity::createRealmCompletion(request, Bytes(32, 0xC0), approver_.credential, approver_.routing,
                                                      approver_.signer, world_.rootKey, world_.requestPublicKey(), now);
    }

    // Members are initialized in the order they are declared. The devices need the world, and the
    // requests need the world, the requester and the reply key, so this order must stay.
    RealmWorld world_;
    TestDevice requester_ = world_.device({RealmRole::requester});
    TestDevice approver_ = world_.device({RealmRole::approver});
    Bytes replyKey_ = RealmReplyKey().publicKey();
    // Two accesses with different items, vaults and permissions, so a resolved entry can match
    // only one of them.
    VerifiedRealmRequest access_ = request(accessRequestInput(
        world_, replyKey_,
        {{"db-password", RealmPermission::read, "Staging"}, {"api", RealmPermission::write, "Ops"}}));
    // The two SSH requests differ in the last argument, which decides whether an exported key is
    // an allowed answer.
    VerifiedRealmRequest sshExportable_ = request(sshRequestInput(world_, replyKey_, true));
    VerifiedRealmRequest sshSignOnly_ = request(sshRequestInput(world_, replyKey_, false));
    // 20 s after the issue time, which leaves room to move the verifier's clock to either side of
    // the decision.
    Seconds decided_ = testNow + 20;
};

// The plain path for an access request: every value given at minting comes back, and the values
// that do not apply stay empty.
TEST_F(ApprovalResponseTest, ApprovedAccessVerifiesWithItsCompletion) {
    const base::SecretBytes token = create(approvedAccess(access_, decided_));
    const VerifiedRealmResponse response = verify(token, access_, decided_);
    EXPECT_EQ(response.outcome, RealmOutcome::approved);
    EXPECT_EQ(response.resultKind, RealmResultKind::items);
    EXPECT_EQ(response.result.view(), "{\"password\":\"hunter2\"}");
    EXPECT_EQ(response.decidedAt, decided_);
    EXPECT_EQ(response.expiresAt, access_.expiresAt());
    EXPECT_EQ(response.resolved, resolvedAsAsked(access_));
    // An access answer resolves item by item, so the single SSH scope is never filled in.
    EXPECT_FALSE(response.resolvedScope);
    EXPECT_FALSE(response.reuseUntil);
    EXPECT_FALSE(response.cleanupProof);
    // The authority returned is the credential that signed the response, here the approver's and
    // not the requester's.
    EXPECT_EQ(response.authority.devicePublicKey, compressedBytes(approver_.signer.privateKey().publicKey()));
    // The completion is built from the request's id, digest and expiry, so it has to match the
    // request that was answered.
    EXPECT_TRUE(response.completion.matches(access_));
    EXPECT_EQ(response.completion.requestDigest(), access_.digest);
}

// An exported key is the one answer that carries a reuse time; 3600 s lies well inside the limit
// of 43200 s.
TEST_F(ApprovalResponseTest, SSHAnswersVerify) {
    const RealmScope scope{"Private", "GitHub Key", "private_key"};
    const RealmResponseInput exported(sshExportable_, decided_, RealmOutcome::approved, std::nullopt, scope,
                                      RealmResultKind::sshKey, base::SecretBytes(std::string_view("KEY")),
                                      decided_ + 3600, std::nullopt);
    const VerifiedRealmResponse response = verify(create(exported), sshExportable_, decided_);
    EXPECT_EQ(response.resultKind, RealmResultKind::sshKey);
    EXPECT_EQ(response.reuseUntil, decided_ + 3600);
    EXPECT_EQ(response.resolvedScope, scope);
    // The verifier reads resolved entries only for access requests, so the optional stays unset
    // instead of holding an empty list.
    EXPECT_FALSE(response.resolved);
}

// Each rule is checked where the approver mints and where the requester
// verifies a response signed without the minting rules.
TEST_F(ApprovalResponseTest, ResponseRules) {
    const RealmScope keyScope{"Private", "GitHub Key", "private_key"};
    // Always answers with the same valid scope, so these cases vary only the outcome, the kind,
    // the result and the times. The cases with a wrong scope build their input directly.
    const auto ssh = [&](const VerifiedRealmRequest& request, RealmOutcome outcome, RealmResultKind kind,
                         std::string_view result, std::optional<Seconds> reuse, Seconds decided) {
        return RealmResponseInput(request, decided, outcome, std::nullopt, keyScope, kind,
                                  base::SecretBytes(result), reuse, std::nullopt);
    };
    const auto accessAnswer = [&](RealmOutcome outcome, RealmResultKind kind, std::string_view result,
                                  std::optional<std::vector<RealmResolvedAccess>> resolved, Seconds decided) {
        return RealmResponseInput(access_, decided, outcome, std::move(resolved), std::nullopt, kind,
                                  base::SecretBytes(result), std::nullopt, std::nullopt);
    };
    const auto resolved = resolvedAsAsked(access_);
    // Still two entries for two accesses, so the size check passes. The first access is then found
    // twice, and the count has to catch it.
    auto twiceTheFirst = resolved;
    twiceTheFirst[1] = twiceTheFirst[0];
    // Changes only what the entry resolved to. The requested vault and item stay, so the entry
    // still answers its access, and the approver has rights on the new target.
    auto otherItem = resolved;
    otherItem[0].item = "another-password";
    otherItem[0].vault = "Production";
    // The limit itself and one byte more, 2080768 and 2080769 bytes, to fix the bound as
    // inclusive.
    const std::string largest(maximumRealmResultBytes, 'r');
    const std::string tooLarge(maximumRealmResultBytes + 1, 'r');
    // The request's own bounds. A decision may come up to 60 s before the first and must come
    // before the second.
    const Seconds issued = testNow;
    const Seconds expires = testNow + testLifetime;

    struct Case {
        const char* name;
        RealmResponseInput input;
        Outcome expected;
    };
    // Each case differs from a valid answer in the rule it names. For key reuse with a decision at
    // T, T + 43200 is the last accepted end and T + 43201 is refused; an end at T is refused too,
    // since it must lie after the decision. Denials and errors follow the same result rules but
    // still need their entries or scope.
    Case cases[] = {
        {"decided 60 s before the request", approvedAccess(access_, issued - 60), Outcome::ok},
        {"decided 61 s before the request", approvedAccess(access_, issued - 61), Outcome::invalidToken},
        {"decided at expiry", approvedAccess(access_, expires), Outcome::invalidToken},
        {"largest result", approvedAccess(access_, decided_, largest), Outcome::ok},
        {"result one byte too large", approvedAccess(access_, decided_, tooLarge), Outcome::invalidToken},
        {"key reuse of 43200 s",
         ssh(sshExportable_, RealmOutcome::approved, RealmResultKind::sshKey, "K", decided_ + 43200, decided_),
         Outcome::ok},
        {"key reuse of 43201 s",
         ssh(sshExportable_, RealmOutcome::approved, RealmResultKind::sshKey, "K", decided_ + 43201, decided_),
         Outcome::invalidToken},
        {"key reuse ending at the decision",
         ssh(sshExportable_, RealmOutcome::approved, RealmResultKind::sshKey, "K", decided_, decided_),
         Outcome::invalidToken},
        {"key export without reuse",
         ssh(sshExportable_, RealmOutcome::approved, RealmResultKind::sshKey, "K", std::nullopt, decided_),
         Outcome::invalidToken},
        {"key export the request did not allow",
         ssh(sshSignOnly_, RealmOutcome::approved, RealmResultKind::sshKey, "K", decided_ + 60, decided_),
         Outcome::invalidToken},
        {"signature",
         ssh(sshSignOnly_, RealmOutcome::approved, RealmResultKind::sshSignature, "S", std::nullopt, decided_),
         Outcome::ok},
        {"empty signature",
         ssh(sshSignOnly_, RealmOutcome::approved, RealmResultKind::sshSignature, "", std::nullopt, decided_),
         Outcome::invalidToken},
        {"signature with reuse",
         ssh(sshSignOnly_, RealmOutcome::approved, RealmResultKind::sshSignature, "S", decided_ + 60, decided_),
         Outcome::invalidToken},
        {"ssh approved with items",
         ssh(sshSignOnly_, RealmOutcome::approved, RealmResultKind::items, "S", std::nullopt, decided_),
         Outcome::invalidToken},
        {"ssh denial", ssh(sshSignOnly_, RealmOutcome::denied, RealmResultKind::none, "", std::nullopt, decided_),
         Outcome::ok},
        {"ssh denial with a result",
         ssh(sshSignOnly_, RealmOutcome::denied, RealmResultKind::none, "S", std::nullopt, decided_),
         Outcome::invalidToken},
        {"ssh error of kind signature",
         ssh(sshSignOnly_, RealmOutcome::error, RealmResultKind::sshSignature, "", std::nullopt, decided_),
         Outcome::invalidToken},
        {"ssh without resolved scope",
         RealmResponseInput(sshSignOnly_, decided_, RealmOutcome::denied, std::nullopt, std::nullopt,
                            RealmResultKind::none, {}, std::nullopt, std::nullopt),
         Outcome::invalidToken},
        {"ssh with resolved entries",
         RealmResponseInput(sshSignOnly_, decided_, RealmOutcome::denied, resolved, keyScope, RealmResultKind::none, {},
                            std::nullopt, std::nullopt),
         Outcome::invalidToken},
        {"denied access without resolved entries",
         accessAnswer(RealmOutcome::denied, RealmResultKind::none, "", std::nullopt, decided_), Outcome::invalidToken},
        {"denied access with its entries",
         accessAnswer(RealmOutcome::denied, RealmResultKind::none, "", resolved, decided_), Outcome::ok},
        {"error with its entries", accessAnswer(RealmOutcome::error, RealmResultKind::none, "", resolved, decided_),
         Outcome::ok},
        {"denied access with a result",
         accessAnswer(RealmOutcome::denied, RealmResultKind::none, "x", resolved, decided_), Outcome::invalidToken},
        {"approved access of kind none",
         accessAnswer(RealmOutcome::approved, RealmResultKind::none, "", resolved, decided_), Outcome::invalidToken},
        {"two entries for one access",
         accessAnswer(RealmOutcome::approved, RealmResultKind::items, "x", twiceTheFirst, decided_),
         Outcome::invalidToken},
        {"resolved to another item",
         accessAnswer(RealmOutcome::approved, RealmResultKind::items, "x", otherItem, decided_), Outcome::ok},
        {"access with a resolved scope",
         RealmResponseInput(access_, decided_, RealmOutcome::denied, resolved, keyScope, RealmResultKind::none, {},
                            std::nullopt, std::nullopt),
         Outcome::invalidToken},
    };
    for (Case& c : cases) {
        // Minting reads the credential at the decision time taken from the input.
        EXPECT_EQ(outcomeOf([&] { create(c.input); }), c.expected) << "minting: " << c.name;
        // The verifier's clock is set to the decision time, so the skew between both sides plays
        // no part here. The same bad input may be stopped elsewhere than at minting: resolved
        // entries in an SSH answer break a rule when minting, but here they are never read and
        // fail the fact comparison.
        EXPECT_EQ(outcomeOf([&] { verify(forged(c.input), c.input.request, c.input.decidedAt); }), c.expected)
            << "verifying: " << c.name;
    }
}

// Asking for an item is not enough to have it approved from elsewhere: the approver's rights are
// checked against the resolved target as well as the request.
TEST_F(ApprovalResponseTest, ApproverNeedsRightsOnWhatItResolvedTo) {
    // Exactly the rights the request needs, read in Staging and write in Ops, and nothing more.
    // Moving the first entry to Production therefore leaves the request permitted but not its
    // resolution.
    const TestDevice stagingOnly = world_.device(
        {RealmRole::approver}, {RealmRight("read", {"Staging", "*", "*"}), RealmRight("write", {"Ops", "*", "*"})});
    auto input = approvedAccess(access_, decided_);
    EXPECT_EQ(outcomeOf([&] { create(input, &stagingOnly); }), Outcome::ok);
    (*input.resolved)[0].vault = "Production";
    EXPECT_EQ(outcomeOf([&] { create(input, &stagingOnly); }), Outcome::invalidToken);

    // It signs with its own credential, so the signer check passes and the missing approver role
    // is what refuses it.
    const TestDevice requesterOnly = world_.device({RealmRole::requester});
    EXPECT_EQ(outcomeOf([&] { create(approvedAccess(access_, decided_), &requesterOnly); }), Outcome::invalidToken);
    // A signer that is not the credential's device.
    EXPECT_EQ(outcomeOf([&] {
                  // The credential is valid and has the right role, but the key belongs to another
                  // device. This is refused before the response rules run.
                  VelthorIdentity::createRealmResponse(approver_.credential, requester_.signer, world_.rootKey,
                                                       approvedAccess(access_, decided_));
              }),
              Outcome::invalidToken);
}

// One token is checked at several times, so only the verifier's clock changes between the cases.
TEST_F(ApprovalResponseTest, VerifierClock) {
    const base::SecretBytes token = create(approvedAccess(access_, decided_));
    struct Case {
        const char* name;
        Seconds now;
        Outcome expected;
    };
    // With the decision at testNow + 20, the first case verifies at testNow - 40 and still passes,
    // because the decision is then exactly 60 s ahead. One second earlier it is refused. The
    // expiry gets no such allowance.
    const Case cases[] = {
        {"60 s behind the approver", decided_ - 60, Outcome::ok},
        {"61 s behind the approver", decided_ - 61, Outcome::invalidToken},
        {"at the request's expiry", access_.expiresAt(), Outcome::invalidToken},
    };
    for (const Case& c : cases) EXPECT_EQ(outcomeOf([&] { verify(token, access_, c.now); }), c.expected) << c.name;
}

// A correctly signed response must still fail when the request differs or when its facts are not
// exactly the expected ones.
TEST_F(ApprovalResponseTest, BoundToItsRequest) {
    const base::SecretBytes token = create(approvedAccess(access_, decided_));
    // The same values under another request id: another digest.
    auto otherInput = access_.input;
    // One flipped bit is enough, since the digest in the token no longer equals that of the
    // request held by the verifier.
    otherInput.requestID[0] ^= 1;
    const VerifiedRealmRequest other = request(otherInput);
    EXPECT_EQ(outcomeOf([&] { verify(token, other, decided_); }), Outcome::invalidToken);
    auto longer = access_.input;
    longer.expiresAt += 1;
    EXPECT_EQ(outcomeOf([&] { verify(token, request(longer), decided_); }), Outcome::invalidToken);

    // A second outcome fact.
    const auto input = approvedAccess(access_, decided_);
    auto facts = approvalResponseFacts(input, access_.expiresAt());
    // Added after the approved outcome the builder wrote, so the block contradicts itself. It must
    // be refused rather than settled by taking either of the two.
    facts.push_back(realmFact("outcome", "denied"));
    EXPECT_EQ(outcomeOf([&] { verify(forged(input, facts), access_, decided_); }), Outcome::invalidToken);
    // expires_at that is not the request's.
    EXPECT_EQ(outcomeOf([&] {
                  // One second off, with everything else as minted, to show that the expiry is
                  // compared with the request's and not merely with the clock.
                  verify(forged(input, approvalResponseFacts(input, access_.expiresAt() + 1)), access_, decided_);
              }),
              Outcome::invalidToken);
}

// Covers the two treatments of a bad proof side by side: create throws, while verify returns the
// response without it.
TEST_F(ApprovalResponseTest, CleanupProof) {
    // Made at the decision time by the approver that signs the response, so it passes both when
    // minting and when verifying.
    const Bytes proof = completion(access_, decided_);
    // A valid proof is kept.
    const base::SecretBytes token = create(approvedAccess(access_, decided_, "v", proof));
    const VerifiedRealmResponse response = verify(token, access_, decided_);
    ASSERT_TRUE(response.cleanupProof);
    EXPECT_EQ(*response.cleanupProof, proof);

    // An error response cannot carry one; one that arrives anyway is dropped.
    RealmResponseInput failed(access_, decided_, RealmOutcome::error, resolvedAsAsked(access_), std::nullopt,
                              RealmResultKind::none, {}, std::nullopt, proof);
    // The proof itself is valid here; the error outcome alone makes minting refuse it.
    EXPECT_EQ(outcomeOf([&] { create(failed); }), Outcome::invalidToken);
    const VerifiedRealmResponse dropped = verify(forged(failed), access_, decided_);
    EXPECT_FALSE(dropped.cleanupProof);
    EXPECT_EQ(dropped.outcome, RealmOutcome::error);

    // A proof for another request refuses minting but only drops at verification.
    const Bytes foreign = completion(sshSignOnly_, decided_);
    const auto withForeign = approvedAccess(access_, decided_, "v", foreign);
    EXPECT_EQ(outcomeOf([&] { create(withForeign); }), Outcome::invalidToken);
    const VerifiedRealmResponse kept = verify(forged(withForeign), access_, decided_);
    EXPECT_FALSE(kept.cleanupProof);
    // Losing the proof must not cost the requester the approved values.
    EXPECT_EQ(kept.result.view(), "v");

    // A proof made by another approver, and one that is no token at all.
    const TestDevice otherApprover = world_.device({RealmRole::approver});
    // A genuine completion of the right request, but from a different device, so the device key
    // comparison is what stops it.
    const Bytes othersProof = VelthorIdentity::createRealmCompletion(
        access_, Bytes(32, 1), otherApprover.credential, otherApprover.routing, otherApprover.signer, world_.rootKey,
        world_.requestPublicKey(), decided_);
    EXPECT_EQ(outcomeOf([&] { create(approvedAccess(access_, decided_, "v", othersProof)); }), Outcome::invalidToken);
    // Three bytes pass the size check and fail in the token reader, so its own error surfaces
    // instead of an invalid token.
    EXPECT_EQ(outcomeOf([&] {
                  create(approvedAccess(access_, decided_, "v", Bytes{1, 2, 3}));
              }),
              Outcome::biscuitError);
    // The same bytes at verification: the reader's error has to be caught and turned into a
    // dropped proof, not passed on.
    EXPECT_FALSE(
        verify(forged(approvedAccess(access_, decided_, "v", Bytes{1, 2, 3})), access_, decided_).cleanupProof);
    EXPECT_FALSE(verify(forged(approvedAccess(access_, decided_, "v", othersProof)), access_, decided_).cleanupProof);
}

// Calls the check directly, because through verify a failed rule would show only as a missing
// proof.
TEST_F(ApprovalResponseTest, CleanupProofRules) {
    const Bytes proof = completion(access_, decided_);
    // In the same compressed form as the device key in the credential, since the two are compared
    // byte by byte.
    const Bytes deviceKey = compressedBytes(approver_.signer.privateKey().publicKey());
    struct Case {
        const char* name;
        Bytes proof;
        Seconds now;
        Outcome expected;
    };
    // The empty and oversized proofs are no tokens either, yet they expect an invalid token and
    // not a reader error: the size is checked before parsing. 16385 bytes is one more than the
    // limit.
    const Case cases[] = {
        {"at issue", proof, decided_, Outcome::ok},
        {"60 s behind", proof, decided_ - 60, Outcome::ok},
        {"61 s behind", proof, decided_ - 61, Outcome::invalidToken},
        {"at the request's expiry", proof, access_.expiresAt(), Outcome::invalidToken},
        {"empty", Bytes{}, decided_, Outcome::invalidToken},
        {"over 16384 bytes", Bytes(16385, 1), decided_, Outcome::invalidToken},
        // A receipt of the same request is no completion.
        {"a receipt",
         VelthorIdentity::createRealmReceipt(access_, Bytes(32, 1), approver_.routing, approver_.signer, world_.rootKey,
                                             decided_),
         decided_, Outcome::invalidToken},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf([&] { verifyCleanupProof(c.proof, access_, deviceKey, world_.rootKey, c.now); }),
                  c.expected)
            << c.name;
    }
    // The proof is valid and only the expected key is wrong. The key is merely compared, so these
    // bytes need not form a real one.
    EXPECT_EQ(outcomeOf([&] { verifyCleanupProof(proof, access_, Bytes(33, 2), world_.rootKey, decided_); }),
              Outcome::invalidToken);
}

}  // namespace
}  // namespace velthor::identity
