/*
 * Tests reply envelopes from sealing to opening, through both RealmReplyKey and a plain private
 * key. Requests A and B share one reply key and differ by id, while C names a key whose private
 * half the fixture holds directly. Failures are told apart by outcome: framing and id mismatches
 * give invalidToken, and whatever reaches HPKE and fails there gives cryptoError.
 */
#include "identity/reply_envelope.hpp"

#include <gtest/gtest.h>

#include "identity/realm_message_test_support.hpp"

namespace velthor::identity {
namespace {

using namespace testing;

class ReplyEnvelopeTest : public ::testing::Test {
protected:
    VerifiedRealmRequest request(const Bytes& replyPublicKey, std::uint8_t id) const {
        RealmRequestInput input = accessRequestInput(world_, replyPublicKey);
        input.requestID.assign(32, id);
        return VelthorIdentity::createRealmRequest(requester_.credential, requester_.signer, world_.rootKey, input);
    }

    static Bytes bytesOf(const base::SecretBytes& secret) { return Bytes(secret.begin(), secret.end()); }

    // The requests further down are built by request(), which reads world_ and requester_, so
    // these two must be declared before them.
    RealmWorld world_;
    TestDevice requester_ = world_.device({RealmRole::requester});
    RealmReplyKey replyKey_;
    // openRealmReply takes a P256PrivateKey, so request C uses this key, while A and B go through
    // RealmReplyKey::open.
    crypto::P256PrivateKey rawReplyKey_ = crypto::P256PrivateKey::generate();
    VerifiedRealmRequest requestA_ = request(replyKey_.publicKey(), 0xA0);
    // Same reply key as A, another request: only the id and digest differ.
    VerifiedRealmRequest requestB_ = request(replyKey_.publicKey(), 0xB0);
    VerifiedRealmRequest requestC_ = request(x963Of(rawReplyKey_.publicKey()), 0xC0);
    Bytes response_ = Bytes(100, 0x5A);
};

TEST_F(ReplyEnvelopeTest, SealsAndOpensWithTheReplyKey) {
    const Bytes envelope = VelthorIdentity::sealRealmReply(requestA_, response_);
    // For the 100-byte response this is 1 + 32 + 65 + 100 + 16 = 214 bytes.
    ASSERT_EQ(envelope.size(), 1 + 32 + 65 + response_.size() + 16);
    EXPECT_EQ(envelope[0], 3);
    EXPECT_EQ(VelthorIdentity::realmReplyRequestID(envelope), requestA_.input.requestID);

    const RealmReplyEnvelope received{Bytes(envelope)};
    EXPECT_EQ(received.requestID(), requestA_.input.requestID);
    EXPECT_EQ(bytesOf(replyKey_.open(received, requestA_)), response_);

    const Bytes forC = VelthorIdentity::sealRealmReply(requestC_, response_);
    EXPECT_EQ(bytesOf(VelthorIdentity::openRealmReply(requestC_, forC, rawReplyKey_)), response_);
}

TEST_F(ReplyEnvelopeTest, FramingIsCheckedBeforeDecryption) {
    Bytes wrongVersion = VelthorIdentity::sealRealmReply(requestC_, response_);
    // The envelope is otherwise valid, so the version byte alone must cause the refusal.
    wrongVersion[0] = 2;
    Bytes tooShort(RealmReplyEnvelope::minimumBytes - 1, 0);
    // The right first byte leaves the size as the sole reason for refusal; the same holds for the
    // long buffer.
    tooShort[0] = 3;
    Bytes tooLong(maximumRealmReplyEnvelopeBytes + 1, 0);
    tooLong[0] = 3;
    Bytes smallest(RealmReplyEnvelope::minimumBytes, 0);
    smallest[0] = 3;
    struct Case {
        const char* name;
        // A reference, so the largest buffer is not copied into the table.
        const Bytes& envelope;
        Outcome framing;
    };
    const Case cases[] = {
        {"114 bytes", tooShort, Outcome::invalidToken},
        {"2097267 bytes", tooLong, Outcome::invalidToken},
        {"first byte 2", wrongVersion, Outcome::invalidToken},
        {"115 bytes", smallest, Outcome::ok},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf([&] { VelthorIdentity::realmReplyRequestID(c.envelope); }), c.framing) << c.name;
        EXPECT_EQ(outcomeOf([&] { RealmReplyEnvelope{Bytes(c.envelope)}; }), c.framing) << c.name;
        // The 115-byte envelope has valid framing but all-zero contents after its first byte, so
        // opening it would fail for other reasons and is left out.
        if (c.framing != Outcome::ok) {
            EXPECT_EQ(outcomeOf([&] { VelthorIdentity::openRealmReply(requestC_, c.envelope, rawReplyKey_); }),
                      Outcome::invalidToken)
                << c.name;
        }
    }
}

TEST_F(ReplyEnvelopeTest, BoundToItsRequestAndKey) {
    const Bytes forA = VelthorIdentity::sealRealmReply(requestA_, response_);
    // B's key and data: the id differs.
    EXPECT_EQ(outcomeOf([&] { replyKey_.open(RealmReplyEnvelope{Bytes(forA)}, requestB_); }), Outcome::invalidToken);
    // With B's id copied over, the digest bound into the encryption differs.
    Bytes relabelled = forA;
    // The id starts at offset 1, after the version byte, and its 32 bytes are replaced in place.
    std::copy(requestB_.input.requestID.begin(), requestB_.input.requestID.end(), relabelled.begin() + 1);
    // The id check now passes and the key is right for both requests, which leaves the digest as
    // the thing that fails authentication.
    EXPECT_EQ(outcomeOf([&] { replyKey_.open(RealmReplyEnvelope{Bytes(relabelled)}, requestB_); }),
              Outcome::cryptoError);
    // Another reply key for the right request.
    const Bytes forC = VelthorIdentity::sealRealmReply(requestC_, response_);
    EXPECT_EQ(outcomeOf([&] { VelthorIdentity::openRealmReply(requestC_, forC, crypto::P256PrivateKey::generate()); }),
              Outcome::cryptoError);
    // An altered ciphertext.
    Bytes altered = forC;
    // The last byte belongs to the 16-byte tag, which fills offsets 198 to 213 of this envelope.
    altered.back() ^= 1;
    EXPECT_EQ(outcomeOf([&] { VelthorIdentity::openRealmReply(requestC_, altered, rawReplyKey_); }),
              Outcome::cryptoError);
}

TEST_F(ReplyEnvelopeTest, ResponseSizeBounds) {
    EXPECT_EQ(outcomeOf([&] { VelthorIdentity::sealRealmReply(requestC_, Bytes{}); }), Outcome::invalidToken);
    EXPECT_EQ(outcomeOf([&] { VelthorIdentity::sealRealmReply(requestC_, Bytes(maximumRealmReplyResponseBytes + 1)); }),
              Outcome::invalidToken);
    const Bytes largest(maximumRealmReplyResponseBytes, 0x33);
    const Bytes envelope = VelthorIdentity::sealRealmReply(requestC_, largest);
    EXPECT_EQ(envelope.size(), maximumRealmReplyEnvelopeBytes);
    // Written as a literal, 98 + 2'097'152 + 16, so that a change to the constants cannot move
    // both sides together.
    EXPECT_EQ(envelope.size(), 2'097'266U);
    EXPECT_EQ(bytesOf(VelthorIdentity::openRealmReply(requestC_, envelope, rawReplyKey_)), largest);
}

TEST_F(ReplyEnvelopeTest, SealingToAKeyOffTheCurveFails) {
    VerifiedRealmRequest broken = requestC_;
    // Index 64 is the last byte of the 65-byte X9.63 key, the low end of y; changing it leaves x
    // without a matching y.
    broken.input.replyPublicKey[64] ^= 1;
    EXPECT_EQ(outcomeOf([&] { VelthorIdentity::sealRealmReply(broken, response_); }), Outcome::cryptoError);
}

}  // namespace
}  // namespace velthor::identity
