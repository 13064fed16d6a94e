/*
 * Tests publications and receipts, the two tokens that a routing credential makes from a realm
 * request, and the sealed packet that carries the request inside a publication. The fixture builds
 * one world, two devices and one signed request; its helpers make a token, read its facts back
 * after verification, or open a packet into a verified request. Tests compare whole fact lists on
 * success and the Outcome of a call on failure, so which check refused the input matters as much
 * as the refusal.
 */
#include "identity/relay_publication.hpp"

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "identity/realm_message_test_support.hpp"

namespace velthor::identity {
namespace {

using namespace testing;
using biscuit::Fact;

class RelayPublicationTest : public ::testing::Test {
protected:
    // The facts of a relay message's block, after verifying it as a routing message.
    std::vector<Fact> relayFacts(const Bytes& token, Seconds now) const { return messageFactsOf(world_, token, now); }

    // No clock is passed in: the publication takes its times from the request.
    Bytes publish(const TestDevice& device) const {
        return VelthorIdentity::createRealmPublication(request_, device.routing, device.signer, world_.rootKey,
                                                       world_.requestPublicKey());
    }

    // The default digest has exactly 32 bytes, the one length a receipt accepts, so tests about
    // roles or clocks do not trip over it.
    Bytes receipt(const TestDevice& device, Seconds now, const Bytes& digest = Bytes(32, 0xD1)) const {
        return VelthorIdentity::createRealmReceipt(request_, digest, device.routing, device.signer, world_.rootKey,
                                                   now);
    }

    // The defaults are the request's own time and origin, so a caller overrides just the value it
    // wants refused.
    VerifiedRealmRequest open(ByteView packet, Seconds now = testNow, std::string_view origin = testOrigin) const {
        return VelthorIdentity::openRealmPublication(packet, world_.requestPrivateKey(), world_.rootKey, origin, now);
    }

    // Members are initialised in declaration order, and the devices and the request below are
    // built from this world, so it must stay first and request_ last.
    RealmWorld world_;
    TestDevice requester_ = world_.device({RealmRole::requester});
    TestDevice approver_ = world_.device({RealmRole::approver});
    VerifiedRealmRequest request_ =
        VelthorIdentity::createRealmRequest(requester_.credential, requester_.signer, world_.rootKey,
                                            accessRequestInput(world_, RealmReplyKey().publicKey()));
};

TEST_F(RelayPublicationTest, PublicationCarriesTheSealedRequest) {
    // Made long after the request: its time is still the request's.
    const Bytes publication = publish(requester_);
    // 200 s is still inside the request's 300 s, so the token verifies while its issued_at must
    // stay 1'700'000'000.
    const std::vector<Fact> facts = relayFacts(publication, testNow + 200);
    // This is an ASSERT because the three-iterator std::equal and facts[6] below read without a
    // bounds check; a shorter list has to end the test here.
    ASSERT_EQ(facts.size(), 7U);
    // Written out term by term: the fixture's request has id 32 x 0x42 and runs
    // from 1'700'000'000 for 300 s.
    using biscuit::Term;
    const std::vector<Fact> header{Fact{"token_type", {Term::text("realm_publication")}},
                                   Fact{"realm", {Term::text(world_.rootText)}},
                                   Fact{"origin", {Term::text("https://relay.example.com:8443")}},
                                   Fact{"request_id", {Term::bytes(Bytes(32, 0x42))}},
                                   Fact{"issued_at", {Term::integer(1'700'000'000)}},
                                   Fact{"expires_at", {Term::integer(1'700'000'300)}}};
    // This covers the first six facts; the seventh, the packet, is checked on its own because its
    // value is taken from the token and not written out.
    EXPECT_TRUE(std::equal(header.begin(), header.end(), facts.begin()));
    const Bytes packet = realmBytesFact("packet", facts);
    // The packet was looked up by name, so comparing it with facts[6] also pins its place at the
    // end.
    EXPECT_EQ(facts[6], realmFact("packet", ByteView(packet)));

    // Equality of the complete verified request shows that the token survives sealing and is
    // verified again on opening.
    const VerifiedRealmRequest opened = open(packet);
    EXPECT_EQ(opened, request_);
}

TEST_F(RelayPublicationTest, HeaderFacts) {
    // The issue time goes in as given, even 77, which lies far before the request, while the
    // expiry comes from the request. Range checks on the clock are therefore left to the callers
    // of this helper.
    const auto header = realmTokenHeaderFacts("realm_receipt", request_, 77);
    const std::vector<Fact> expected{
        realmFact("token_type", "realm_receipt"), realmFact("realm", std::string_view(world_.rootText)),
        realmFact("origin", testOrigin),          realmFact("request_id", ByteView(request_.input.requestID)),
        realmIntegerFact("issued_at", 77),        realmIntegerFact("expires_at", request_.expiresAt()),
    };
    EXPECT_EQ(header, expected);
    const Bytes info = realmPacketInfo(world_.rootText, RealmPacketLabel::cancellation);
    EXPECT_EQ(std::string(info.begin(), info.end()), "velthor/v3/cancellation/" + world_.rootText);
    // The 12 counts "velthor/v3/" (11 characters) and the slash between label and realm; the label
    // adds 12 more, so the info is 24 bytes plus the realm text.
    EXPECT_EQ(info.size(), 12 + std::string_view("cancellation").size() + world_.rootText.size());
}

TEST_F(RelayPublicationTest, RolesOfTheRoutingCredential) {
    const TestDevice approverAdmin = world_.device({RealmRole::approver, RealmRole::admin});
    // Holding two other roles does not help: publishing needs the requester role.
    EXPECT_EQ(outcomeOf([&] { publish(approverAdmin); }), Outcome::invalidToken);
    EXPECT_EQ(outcomeOf([&] { receipt(requester_, testNow); }), Outcome::invalidToken);
    EXPECT_EQ(outcomeOf([&] { receipt(approver_, testNow); }), Outcome::ok);
    // A device credential where the routing credential belongs.
    EXPECT_EQ(outcomeOf([&] {
                  // Credential and signer belong to the same device here, so it is the
                  // credential's kind that gets refused.
                  VelthorIdentity::createRealmPublication(request_, requester_.credential, requester_.signer,
                                                          world_.rootKey, world_.requestPublicKey());
              }),
              Outcome::invalidToken);
    // Another device's signer.
    EXPECT_EQ(outcomeOf([&] {
                  // Both halves are valid by themselves; the call fails because the signer is not
                  // the one the credential was issued for.
                  VelthorIdentity::createRealmPublication(request_, requester_.routing, approver_.signer,
                                                          world_.rootKey, world_.requestPublicKey());
              }),
              Outcome::invalidToken);
}

// The routing credential is read at the request's issue time.
TEST_F(RelayPublicationTest, RoutingCredentialIssuedAfterTheRequest) {
    // The copy keeps the requester's signer, so each reissued routing credential differs in its
    // issue time and not in its key.
    TestDevice late = requester_;
    // Read at testNow, this credential is 60 s in the future, the largest clock difference
    // accepted; one second more is refused below.
    late.routing = world_.issue(late.signer, RealmCredentialKind::routing, {RealmRole::requester}, {}, testNow + 60);
    EXPECT_EQ(outcomeOf([&] { publish(late); }), Outcome::ok);
    late.routing = world_.issue(late.signer, RealmCredentialKind::routing, {RealmRole::requester}, {}, testNow + 61);
    EXPECT_EQ(outcomeOf([&] { publish(late); }), Outcome::invalidToken);
}

TEST_F(RelayPublicationTest, ReceiptTimesAndDigest) {
    struct Case {
        const char* name;
        Seconds now;
        std::size_t digestBytes;
        Outcome expected;
        // Rows that expect a failure put 0 here; the loop skips them before the value is used.
        Seconds issuedAt;  // of the receipt, when made
    };
    const Seconds expires = request_.expiresAt();
    // A clock up to 60 s early is accepted but raised to the request's start: 1'699'999'940 gives
    // issued_at 1'700'000'000, and 1'699'999'939 is refused. The end is exclusive, so
    // 1'700'000'299 passes and 1'700'000'300 does not.
    const Case cases[] = {
        {"60 s before the request", testNow - 60, 32, Outcome::ok, testNow},
        {"61 s before the request", testNow - 61, 32, Outcome::invalidToken, 0},
        {"during the request", testNow + 100, 32, Outcome::ok, testNow + 100},
        {"last second", expires - 1, 32, Outcome::ok, expires - 1},
        {"at expiry", expires, 32, Outcome::invalidToken, 0},
        {"31-byte digest", testNow, 31, Outcome::invalidToken, 0},
        {"33-byte digest", testNow, 33, Outcome::invalidToken, 0},
        {"negative clock", -1, 32, Outcome::invalidToken, 0},
    };
    for (const Case& c : cases) {
        const Bytes digest(c.digestBytes, 0xD1);
        Bytes token;
        EXPECT_EQ(outcomeOf([&] { token = receipt(approver_, c.now, digest); }), c.expected) << c.name;
        // After a refusal the token is still empty, so there is nothing to verify.
        if (c.expected != Outcome::ok) continue;
        auto expected = realmTokenHeaderFacts("realm_receipt", request_, c.issuedAt);
        expected.push_back(realmFact("publication_digest", ByteView(digest)));
        // Verification uses the case's own clock, so the first row also shows that a receipt can
        // be read 60 s before its issued_at.
        EXPECT_EQ(relayFacts(token, c.now), expected) << c.name;
    }
}

TEST_F(RelayPublicationTest, PacketsOpenOnlyForTheirLabelAndRealm) {
    // Sealed directly and not through a publication, so that the label and realm used for opening
    // can be varied against known ones.
    const Bytes packet =
        sealRealmPacket(request_.token, world_.requestPublicKey(), world_.rootText, RealmPacketLabel::request);
    const base::SecretBytes key = world_.requestPrivateKey();
    const RealmWorld other;
    struct Case {
        const char* name;
        // A view, so the buffers below must outlive the table.
        ByteView packet;
        std::string realm;
        RealmPacketLabel label;
        Outcome expected;
    };
    const Bytes shortest(minimumRealmPacketBytes - 1, 4);
    const Bytes longest(maximumRealmPacketBytes + 1, 4);
    const Bytes smallest(minimumRealmPacketBytes, 4);
    Bytes altered = packet;
    // One flipped bit leaves the length valid, so the refusal has to come from decryption.
    altered[70] ^= 1;
    // The outcome tells the stage: a length outside 82 to 16384 bytes gives invalidToken, while a
    // packet of valid length that does not decrypt gives cryptoError.
    const Case cases[] = {
        {"its label and realm", packet, world_.rootText, RealmPacketLabel::request, Outcome::ok},
        {"label cancellation", packet, world_.rootText, RealmPacketLabel::cancellation, Outcome::cryptoError},
        {"another realm", packet, other.rootText, RealmPacketLabel::request, Outcome::cryptoError},
        {"altered", altered, world_.rootText, RealmPacketLabel::request, Outcome::cryptoError},
        {"81 bytes", shortest, world_.rootText, RealmPacketLabel::request, Outcome::invalidToken},
        {"16385 bytes", longest, world_.rootText, RealmPacketLabel::request, Outcome::invalidToken},
        // 82 bytes pass the size check and reach the decryption.
        {"82 bytes", smallest, world_.rootText, RealmPacketLabel::request, Outcome::cryptoError},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf([&] { openRealmPacket(c.packet, key, c.realm, c.label); }), c.expected) << c.name;
    }
    // The size check comes before the key is touched.
    EXPECT_EQ(outcomeOf([&] { openRealmPacket(shortest, Bytes(3), world_.rootText, RealmPacketLabel::request); }),
              Outcome::invalidToken);
    // Realm and label are right here, so the foreign private key alone causes the failure.
    EXPECT_EQ(outcomeOf([&] {
                  openRealmPacket(packet, other.requestPrivateKey(), world_.rootText, RealmPacketLabel::request);
              }),
              Outcome::cryptoError);
}

TEST_F(RelayPublicationTest, OpenedRequestIsVerified) {
    const Bytes packet =
        sealRealmPacket(request_.token, world_.requestPublicKey(), world_.rootText, RealmPacketLabel::request);
    // The packet decrypts, then the request inside is checked against the origin and the clock,
    // hence invalidToken and not cryptoError.
    EXPECT_EQ(outcomeOf([&] { open(packet, testNow, "https://other.example.com"); }), Outcome::invalidToken);
    EXPECT_EQ(outcomeOf([&] { open(packet, request_.expiresAt()); }), Outcome::invalidToken);
    // A packet that holds something other than a request token.
    const Bytes junk =
        sealRealmPacket(Bytes(40, 9), world_.requestPublicKey(), world_.rootText, RealmPacketLabel::request);
    // Decryption succeeds, but 40 bytes of 9 do not parse as a token, and the Biscuit error
    // reaches the caller unchanged.
    EXPECT_EQ(outcomeOf([&] { open(junk); }), Outcome::biscuitError);
}

}  // namespace
}  // namespace velthor::identity
