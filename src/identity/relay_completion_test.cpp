/*
 * These tests mint completions and decisions in a small test realm, then open the packets inside
 * and compare the facts with builders and with literals. One fixture holds a requester, an
 * approver and a request for two items, and its helpers wrap the calls under test. Refusals are
 * checked as outcomes, mostly at the exact second or byte where a rule flips. Cancellations that
 * the minting functions would not produce are forged, so that the rules of the reader can be
 * tested apart from those of the writer.
 */
#include "identity/relay_completion.hpp"

#include <gtest/gtest.h>

#include "identity/realm_message_test_support.hpp"
#include "identity/relay_publication.hpp"

namespace velthor::identity {
namespace {

using namespace testing;
using biscuit::Fact;

// Shared state is built once per test and the helpers are const, so a test that needs a different
// device or request changes its own copy.
class RelayCompletionTest : public ::testing::Test {
protected:
    // The credential kind is left at its default here, whereas cancellationFactsOf names the
    // device kind, because the two layers sit on different credentials.
    std::vector<Fact> relayFacts(const Bytes& token, Seconds now) const { return messageFactsOf(world_, token, now); }

    // The default digest equals publication_. It is a parameter so that a test can pass one of the
    // wrong length.
    Bytes complete(const TestDevice& device, Seconds now, const Bytes& digest = Bytes(32, 0xD2)) const {
        return VelthorIdentity::createRealmCompletion(request_, digest, device.credential, device.routing,
                                                      device.signer, world_.rootKey, world_.requestPublicKey(), now);
    }

    Bytes decide(RealmOutcome outcome, Seconds now) const {
        return VelthorIdentity::createRealmDecision(request_, publication_, outcome, approver_.credential,
                                                    approver_.routing, approver_.signer, world_.rootKey,
                                                    world_.requestPublicKey(), now);
    }

    // The origin can be replaced to show that a cancellation for one relay is refused at another.
    RealmCancellation openCancellation(ByteView packet, Seconds now, std::string_view origin = testOrigin) const {
        return VelthorIdentity::openRealmCancellation(packet, world_.requestPrivateKey(), world_.rootKey, origin, now);
    }

    // The cancellation packet of a completion or decision.
    Bytes packetOf(const Bytes& token, Seconds now) const { return realmBytesFact("packet", relayFacts(token, now)); }

    // The facts of the cancellation inside a packet.
    std::vector<Fact> cancellationFactsOf(const Bytes& packet, Seconds now) const {
        // The plaintext is kept in a local because messageFactsOf receives only a span over it.
        const auto plaintext =
            openRealmPacket(packet, world_.requestPrivateKey(), world_.rootText, RealmPacketLabel::cancellation);
        return messageFactsOf(world_, plaintext.span(), now, RealmCredentialKind::device);
    }

    // A cancellation block signed on a credential without the minting rules.
    Bytes forgedPacket(const Bytes& credential, RealmCredentialKind kind, Seconds now, std::vector<Fact> facts) const {
        // The approver's key signs whatever credential is passed in, and the facts go in as given.
        const Bytes token = world_.forge(credential, kind, approver_.signer, now, std::move(facts));
        // The sealing is the regular one, so a refusal of such a packet comes from the token
        // inside and not from the encryption.
        return sealRealmPacket(token, world_.requestPublicKey(), world_.rootText, RealmPacketLabel::cancellation);
    }

    // Members are initialised in order of declaration: the devices need world_, and request_ needs
    // both world_ and requester_. Moving world_ down would make them read an object not yet
    // constructed.
    RealmWorld world_;
    TestDevice requester_ = world_.device({RealmRole::requester});
    TestDevice approver_ = world_.device({RealmRole::approver});
    // The two items lie in Staging and Ops, so a right limited to Staging covers just one of them.
    // The tests on rights depend on this.
    VerifiedRealmRequest request_ = VelthorIdentity::createRealmRequest(
        requester_.credential, requester_.signer, world_.rootKey,
        accessRequestInput(
            world_, RealmReplyKey().publicKey(),
            {{"db-password", RealmPermission::read, "Staging"}, {"deploy", RealmPermission::read, "Ops"}}));
    // A filler value, not the digest of a real publication; minting looks only at its length of 32
    // bytes.
    Bytes publication_ = Bytes(32, 0xD2);
};

// The expected facts written out term by term (not with the builders under test):
// the request of the fixture has id 32 x 0x42, was issued at 1'700'000'000 and
// expires 300 s later.
std::vector<Fact> literalHeader(std::string tokenType, const std::string& realm, std::int64_t issuedAt) {
    using biscuit::Term;
    // The vectors are compared with ==, so the order of the facts counts as well as their names
    // and values. Only token type, realm and issue time vary; the expiry stays that of the
    // request.
    return {Fact{"token_type", {Term::text(std::move(tokenType))}},
            Fact{"realm", {Term::text(realm)}},
            Fact{"origin", {Term::text("https://relay.example.com:8443")}},
            Fact{"request_id", {Term::bytes(Bytes(32, 0x42))}},
            Fact{"issued_at", {Term::integer(issuedAt)}},
            Fact{"expires_at", {Term::integer(1'700'000'300)}}};
}

// Minting 30 s after the request makes the issue time of the completion differ from that of the
// request, so mixing up the two would show.
TEST_F(RelayCompletionTest, CompletionCarriesAMatchingCancellation) {
    const Seconds now = testNow + 30;
    const Bytes completion = complete(approver_, now);
    EXPECT_LE(completion.size(), maximumRealmCompletionTokenBytes);
    const std::vector<Fact> facts = relayFacts(completion, now);
    const Bytes packet = realmBytesFact("packet", facts);
    // The facts are compared with the builder first and then with literals. The builder alone
    // would not reveal a wrong name or order, since the minting code uses it too.
    EXPECT_EQ(facts, realmCompletionFacts(request_, now, publication_, packet));
    std::vector<Fact> literal = literalHeader("realm_completion", world_.rootText, 1'700'000'030);
    literal.push_back(Fact{"publication_digest", {biscuit::Term::bytes(Bytes(32, 0xD2))}});
    literal.push_back(Fact{"packet", {biscuit::Term::bytes(packet)}});
    EXPECT_EQ(facts, literal);

    const RealmCancellation cancellation = openCancellation(packet, now);
    EXPECT_EQ(cancellation.requestID(), request_.input.requestID);
    EXPECT_EQ(cancellation.requestDigest(), request_.digest);
    EXPECT_EQ(cancellation.expiresAt(), request_.expiresAt());
    // The authority is the device credential on which the cancellation was minted, so its key has
    // to be the approver's and not the requester's.
    EXPECT_EQ(cancellation.authority().devicePublicKey, compressedBytes(approver_.signer.privateKey().publicKey()));
    EXPECT_TRUE(cancellation.matches(request_));
}

TEST_F(RelayCompletionTest, IssueTimeIsNeverBeforeTheRequest) {
    struct Case {
        const char* name;
        Seconds now;
        std::size_t digestBytes;
        Outcome expected;
    };
    // The clock may lag the request by 60 s: at testNow - 60 the sum now + 60 equals the issue
    // time and passes, at testNow - 61 it falls one second short. At expiry no lifetime is left,
    // and a 31-byte digest fails whatever the clock says.
    const Case cases[] = {
        {"60 s before the request", testNow - 60, 32, Outcome::ok},
        {"61 s before the request", testNow - 61, 32, Outcome::invalidToken},
        {"at expiry", request_.expiresAt(), 32, Outcome::invalidToken},
        {"31-byte digest", testNow, 31, Outcome::invalidToken},
    };
    for (const Case& c : cases) {
        Bytes completion;
        EXPECT_EQ(outcomeOf([&] { completion = complete(approver_, c.now, Bytes(c.digestBytes, 0xD2)); }), c.expected)
            << c.name;
        // A refused call leaves `completion` empty, so there are no facts to read.
        if (c.expected != Outcome::ok) continue;
        // Both the completion and its cancellation carry the request's issue time.
        const auto facts = relayFacts(completion, c.now);
        EXPECT_EQ(realmIntFact("issued_at", facts), testNow);
        EXPECT_EQ(cancellationFactsOf(realmBytesFact("packet", facts), c.now),
                  realmCancellationFacts(request_, testNow));
    }
}

TEST_F(RelayCompletionTest, ApproverNeedsRightsAndTheRole) {
    // The role is right but the right covers Staging only, so the item in Ops is not permitted and
    // the minting of the cancellation refuses.
    const TestDevice stagingOnly = world_.device({RealmRole::approver}, {RealmRight("read", {"Staging", "*", "*"})});
    EXPECT_EQ(outcomeOf([&] { complete(stagingOnly, testNow); }), Outcome::invalidToken);
    // Approver on the device credential, not on the routing credential.
    TestDevice routingWithoutRole = approver_;
    // The device credential is unchanged, so the cancellation can still be minted; the refusal
    // comes from the role test on the routing credential.
    routingWithoutRole.routing =
        world_.issue(approver_.signer, RealmCredentialKind::routing, {RealmRole::requester}, {});
    EXPECT_EQ(outcomeOf([&] { complete(routingWithoutRole, testNow); }), Outcome::invalidToken);
    // The credentials swapped.
    TestDevice swapped{approver_.signer, approver_.routing, approver_.credential};
    // The routing token now stands where a credential of the device kind is asked for, and the
    // device token where the routing kind is.
    EXPECT_EQ(outcomeOf([&] { complete(swapped, testNow); }), Outcome::invalidToken);
    // Another device's signer.
    TestDevice foreignSigner = approver_;
    // Both credentials still belong to the approver's key, which the requester's signer does not
    // hold.
    foreignSigner.signer = requester_.signer;
    EXPECT_EQ(outcomeOf([&] { complete(foreignSigner, testNow); }), Outcome::invalidToken);
}

// A completion must fit the cleanup-proof bound: a device credential near its
// own limit makes a cancellation packet too large to wrap.
TEST_F(RelayCompletionTest, CompletionOver16384BytesIsRefused) {
    // The first right covers everything, so the permission test passes and the size is left as the
    // reason for the refusal.
    std::vector<RealmRight> rights{RealmRight("read", {"*", "*", "*"})};
    for (int i = 0; i < 31; ++i) {
        // The 31 further rights hold three texts of 157 or 158 characters each, 14,664 characters
        // in total. The number and the prefixes keep the texts distinct.
        const std::string text = std::to_string(i) + std::string(155, 'x');
        rights.emplace_back("read", RealmScope{"v" + text, "i" + text, "f" + text});
    }
    TestDevice large = approver_;
    large.credential = world_.issue(approver_.signer, RealmCredentialKind::device, {RealmRole::approver}, rights);
    // The lower bound proves that the credential is big enough for the test to mean something; the
    // upper one proves that it is within its own limit, so that limit is not what refuses it.
    ASSERT_GT(large.credential.size(), 15'000U);
    ASSERT_LE(large.credential.size(), maximumRealmCredentialTokenBytes);
    EXPECT_EQ(outcomeOf([&] { complete(large, testNow); }), Outcome::invalidToken);
}

TEST_F(RelayCompletionTest, Decisions) {
    EXPECT_EQ(outcomeOf([&] { decide(RealmOutcome::error, testNow); }), Outcome::invalidToken);
    // The last second in which a decision is accepted: 1'700'000'300 - 1 gives the 1'700'000'299
    // expected below.
    const Seconds now = request_.expiresAt() - 1;
    const Bytes decision = decide(RealmOutcome::denied, now);
    const auto facts = relayFacts(decision, now);
    const Bytes packet = realmBytesFact("packet", facts);
    auto expected = literalHeader("realm_decision", world_.rootText, 1'700'000'299);
    expected.push_back(Fact{"publication_digest", {biscuit::Term::bytes(Bytes(32, 0xD2))}});
    expected.push_back(Fact{"outcome", {biscuit::Term::text("denied")}});
    expected.push_back(Fact{"packet", {biscuit::Term::bytes(packet)}});
    EXPECT_EQ(facts, expected);
    const RealmCancellation cancellation = openCancellation(packet, now);
    EXPECT_TRUE(cancellation.matches(request_));

    // The cancellation is issued at now.
    EXPECT_EQ(cancellationFactsOf(packet, now), realmCancellationFacts(request_, now));

    // One second later than the decision above, the same clock rule refuses.
    EXPECT_EQ(outcomeOf([&] { decide(RealmOutcome::approved, request_.expiresAt()); }), Outcome::invalidToken);
    EXPECT_EQ(outcomeOf([&] { decide(RealmOutcome::approved, testNow); }), Outcome::ok);
    EXPECT_EQ(outcomeOf([&] {
                  // All other arguments match the accepted call just before, so the missing byte
                  // of the digest is the only cause.
                  VelthorIdentity::createRealmDecision(request_, Bytes(31), RealmOutcome::approved,
                                                       approver_.credential, approver_.routing, approver_.signer,
                                                       world_.rootKey, world_.requestPublicKey(), testNow);
              }),
              Outcome::invalidToken);
}

TEST_F(RelayCompletionTest, OpeningCancellations) {
    const Seconds now = testNow + 10;
    // Issue and expiry times are free here, whereas realmCancellationFacts takes the expiry from
    // the request.
    const auto facts = [&](Seconds issued, Seconds expires) {
        std::vector<Fact> out = realmHeaderFacts("realm_cancellation", world_.rootText, testOrigin,
                                                 request_.input.requestID, issued, expires);
        out.push_back(realmFact("request_digest", ByteView(request_.digest)));
        return out;
    };
    // A complete set of facts with one added, which shows that the reader wants the exact set and
    // not merely the facts it knows.
    auto extra = realmCancellationFacts(request_, now);
    extra.push_back(realmFact("note", "x"));
    struct Case {
        const char* name;
        Bytes packet;
        std::string_view origin;
        Outcome expected;
    };
    // Lifetimes add up from both sides of now: 600 + 300 = 900 s passes and 601 + 300 = 901 s does
    // not. The canonical row expires at testNow + 310, later than the request, and still opens,
    // because opening does not compare with a request. The last row fails in decryption, before a
    // token can be read, hence cryptoError and not invalidToken.
    const Case cases[] = {
        {"canonical", forgedPacket(approver_.credential, RealmCredentialKind::device, now, facts(now, now + 300)),
         testOrigin, Outcome::ok},
        {"lifetime 900 s",
         forgedPacket(approver_.credential, RealmCredentialKind::device, now, facts(now - 600, now + 300)), testOrigin,
         Outcome::ok},
        {"lifetime 901 s",
         forgedPacket(approver_.credential, RealmCredentialKind::device, now, facts(now - 601, now + 300)), testOrigin,
         Outcome::invalidToken},
        {"issued 61 s ahead",
         forgedPacket(approver_.credential, RealmCredentialKind::device, now, facts(now + 61, now + 300)), testOrigin,
         Outcome::invalidToken},
        {"expired", forgedPacket(approver_.credential, RealmCredentialKind::device, now, facts(now - 300, now)),
         testOrigin, Outcome::invalidToken},
        {"another origin", forgedPacket(approver_.credential, RealmCredentialKind::device, now, facts(now, now + 300)),
         "https://other.example.com", Outcome::invalidToken},
        {"an extra fact", forgedPacket(approver_.credential, RealmCredentialKind::device, now, extra), testOrigin,
         Outcome::invalidToken},
        {"on a routing credential",
         forgedPacket(approver_.routing, RealmCredentialKind::routing, now, facts(now, now + 300)), testOrigin,
         Outcome::invalidToken},
        {"by a device without the approver role",
         forgedPacket(
             world_.issue(approver_.signer, RealmCredentialKind::device, {RealmRole::requester}, broadRights()),
             RealmCredentialKind::device, now, facts(now, now + 300)),
         testOrigin, Outcome::invalidToken},
        {"sealed with the label request",
         sealRealmPacket(world_.forge(approver_.credential, RealmCredentialKind::device, approver_.signer, now,
                                      facts(now, now + 300)),
                         world_.requestPublicKey(), world_.rootText, RealmPacketLabel::request),
         testOrigin, Outcome::cryptoError},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf([&] { openCancellation(c.packet, now, c.origin); }), c.expected) << c.name;
    }
}

TEST_F(RelayCompletionTest, Matching) {
    // Opening succeeds without knowledge of the request; matches() is the separate step that ties
    // the two together.
    const RealmCancellation cancellation = openCancellation(packetOf(complete(approver_, testNow), testNow), testNow);
    EXPECT_TRUE(cancellation.matches(request_));
    // The same id and digest with another expiry.
    VerifiedRealmRequest otherExpiry = request_;
    // Only the expiry of the copy changes, its digest is not recomputed, so the expiry must be
    // compared in its own right.
    otherExpiry.input.expiresAt += 1;
    EXPECT_FALSE(cancellation.matches(otherExpiry));
    // An approver whose rights cover only some of the items.
    const RealmCancellation partial(request_.input.requestID, request_.digest, request_.expiresAt(),
                                    RealmCredential{world_.rootText,
                                                    Bytes(33, 2),
                                                    {RealmRole::approver},
                                                    testNow,
                                                    {RealmRight("read", {"Staging", "*", "*"})}});
    // Id, digest and expiry all agree and the role is approver, so the uncovered item in Ops is
    // what makes the match fail. Building the object directly bypasses minting, which would have
    // refused this approver.
    EXPECT_FALSE(partial.matches(request_));
}

}  // namespace
}  // namespace velthor::identity
