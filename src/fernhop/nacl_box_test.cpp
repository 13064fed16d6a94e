// NaClBox against libsodium's crypto_box_easy (the combined, tag-first layout)
// in both directions, and its checks in their fixed order.

#include "fernhop/keys/nacl_box.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "fernhop/keys/fernhop_crypto.hpp"
#include "fernhop/test_util.hpp"
#include "fernhop/transport_error.hpp"

namespace velthor::fernhop {
namespace {

using testing::codeOf;
using TCode = TransportError::Code;

// The buffers get their full size up front, since libsodium writes through the raw pointers and
// cannot grow them.
struct KeyPair {
    Bytes publicKey = Bytes(crypto_box_PUBLICKEYBYTES);
    Bytes privateKey = Bytes(crypto_box_SECRETKEYBYTES);
};

class NaClBoxTest : public ::testing::Test {
protected:
    // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure, so both 0 and 1 pass.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    static KeyPair sodiumKeyPair() {
        KeyPair pair;
        crypto_box_keypair(pair.publicKey.data(), pair.privateKey.data());
        return pair;
    }

    // A fixed pattern, so that a failing size fails the same way on every run. The values wrap at
    // 256: index 0 gives 1, index 1 gives 8, index 36 gives 253 and index 37 gives 4.
    static Bytes message(std::size_t size) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return bytes;
    }

    // GoogleTest builds a new fixture object for each test, so keys and nonce are fresh per test
    // and shared by all the boxes within one.
    KeyPair alice = sodiumKeyPair();
    KeyPair bob = sodiumKeyPair();
    Bytes nonce = NaClBox::randomBytes(NaClBox::nonceSize);
};

// Sizes around the 32 bytes that share the first key-stream block with the
// Poly1305 key, and a multi-block message.
TEST_F(NaClBoxTest, OursOpensWithLibsodiumAndTheReverse) {
    // A key-stream block is 64 bytes: 32 plain bytes just fill the first block beside the Poly1305
    // key, and the 33rd is the first to need the next block.
    for (const std::size_t size : {0u, 1u, 31u, 32u, 33u, 64u, 1000u}) {
        SCOPED_TRACE(size);
        const Bytes plain = message(size);

        // Alice seals to Bob here, so libsodium opens with Alice's public and Bob's private key.
        // The second half swaps the roles: Bob seals with libsodium and Alice opens.
        const Bytes box = NaClBox::seal(plain, nonce, bob.publicKey, alice.privateKey);
        ASSERT_EQ(box.size(), size + NaClBox::tagSize);
        Bytes opened(size);
        ASSERT_EQ(crypto_box_open_easy(opened.data(), box.data(), box.size(), nonce.data(), alice.publicKey.data(),
                                       bob.privateKey.data()),
                  0);
        EXPECT_EQ(opened, plain);

        Bytes theirs(size + crypto_box_MACBYTES);
        ASSERT_EQ(crypto_box_easy(theirs.data(), plain.data(), plain.size(), nonce.data(), alice.publicKey.data(),
                                  bob.privateKey.data()),
                  0);
        EXPECT_EQ(NaClBox::open(theirs, nonce, bob.publicKey, alice.privateKey), plain);
    }
}

TEST_F(NaClBoxTest, PublicKeyMatchesLibsodium) {
    EXPECT_EQ(NaClBox::publicKey(alice.privateKey), alice.publicKey);
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::publicKey(Bytes(31, 1)); }), TCode::invalidKey);
}

TEST_F(NaClBoxTest, TamperedBoxesAndWrongNoncesFail) {
    const Bytes box = NaClBox::seal(message(40), nonce, bob.publicKey, alice.privateKey);
    // The box has 40 + 16 = 56 bytes, or 448 bits, so steps of 13 give 35 flips, from bit 0 to bit
    // 442. The first 10 fall in the tag, the others in the ciphertext. As 13 is odd, the flips
    // visit every bit position within a byte.
    for (std::size_t bit = 0; bit < box.size() * 8; bit += 13) {
        Bytes changed = box;
        // Bit 13, for example, is bit 5 of byte 1, flipped with 0x20.
        changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::open(changed, nonce, alice.publicKey, bob.privateKey); }),
                  TCode::authenticationFailed);
    }
    Bytes otherNonce = nonce;
    // The last of the 24 nonce bytes, so a nonce that was read only in part would be noticed.
    otherNonce[23] ^= 1;
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::open(box, otherNonce, alice.publicKey, bob.privateKey); }),
              TCode::authenticationFailed);
    // The right box and nonce with the wrong private key: the shared secret differs, which shows
    // up as a failed tag and not as a key error.
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::open(box, nonce, alice.publicKey, alice.privateKey); }),
              TCode::authenticationFailed);
}

TEST_F(NaClBoxTest, ChecksComeInTheirOrder) {
    const Bytes zeroKey(32, 0);
    const Bytes shortNonce(23, 0);
    // Sealing an empty message leaves just the 16-byte tag, the shortest box that passes the
    // length check.
    const Bytes goodBox = NaClBox::seal({}, nonce, bob.publicKey, alice.privateKey);
    struct Case {
        const char* name;
        Bytes box;
        Bytes nonce;
        Bytes publicKey;
        Bytes privateKey;
        TCode expected;
    };
    // An input with several faults shows by its code which check ran first. The 15-byte box also
    // has a short nonce and two wrong keys, yet must report authenticationFailed.
    const Case transportCases[] = {
        {"15-byte box before wrong key lengths", Bytes(15, 0), shortNonce, Bytes(31, 1), Bytes(31, 1),
         TCode::authenticationFailed},
        {"public key before private key", goodBox, nonce, Bytes(31, 1), Bytes(33, 1), TCode::invalidKey},
        {"private key", goodBox, nonce, bob.publicKey, Bytes(33, 1), TCode::invalidKey},
        {"23-byte nonce", goodBox, shortNonce, alice.publicKey, bob.privateKey, TCode::invalidNonce},
    };
    for (const Case& c : transportCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::open(c.box, c.nonce, c.publicKey, c.privateKey); }),
                  c.expected);
    }
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::seal({}, nonce, Bytes(31, 1), alice.privateKey); }),
              TCode::invalidKey);
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::seal({}, shortNonce, bob.publicKey, alice.privateKey); }),
              TCode::invalidNonce);

    // An all-zero X25519 secret is the crypto layer's error, and it is found
    // before the nonce is looked at.
    using CCode = FernhopCrypto::Error::Code;
    // An all-zero public key gives an all-zero X25519 result with any private key, so the error
    // does not depend on Alice's key.
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { NaClBox::seal({}, nonce, zeroKey, alice.privateKey); }),
              CCode::invalidKey);
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { NaClBox::seal({}, shortNonce, zeroKey, alice.privateKey); }),
              CCode::invalidKey);
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { NaClBox::open(goodBox, shortNonce, zeroKey, bob.privateKey); }),
              CCode::invalidKey);
}

// A shared key made once seals the boxes that the two keys seal, and opens
// them, in both directions and with libsodium; it keeps the checks' order.
TEST_F(NaClBoxTest, ASharedKeySealsAndOpensAsTheTwoKeysDo) {
    // X25519 gives both sides the same secret, so these two keys are equal although each is made
    // from the opposite halves.
    const base::SecretBytes aliceToBob = NaClBox::sharedKey(bob.publicKey, alice.privateKey);
    const base::SecretBytes bobFromAlice = NaClBox::sharedKey(alice.publicKey, bob.privateKey);
    for (const std::size_t size : {0u, 33u, 1000u}) {
        SCOPED_TRACE(size);
        const Bytes plain = message(size);
        const Bytes box = NaClBox::sealWithKey(plain, nonce, aliceToBob);
        // Sealing draws no randomness of its own: the same key, nonce and message give the same
        // bytes, so whole boxes can be compared.
        EXPECT_EQ(box, NaClBox::seal(plain, nonce, bob.publicKey, alice.privateKey));
        EXPECT_EQ(NaClBox::openWithKey(box, nonce, bobFromAlice), plain);
        Bytes theirs(size + crypto_box_MACBYTES);
        ASSERT_EQ(crypto_box_easy(theirs.data(), plain.data(), plain.size(), nonce.data(), alice.publicKey.data(),
                                  bob.privateKey.data()),
                  0);
        // Bob sealed this box, and the key Alice uses for sealing opens it: one key serves both
        // directions.
        EXPECT_EQ(NaClBox::openWithKey(theirs, nonce, aliceToBob), plain);
    }
    Bytes changed = NaClBox::sealWithKey(message(40), nonce, aliceToBob);
    // Index 20 lies behind the 16 tag bytes, in the fifth byte of the ciphertext.
    changed[20] ^= 1;
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::openWithKey(changed, nonce, bobFromAlice); }),
              TCode::authenticationFailed);

    const Bytes shortNonce(23, 0);
    const base::SecretBytes shortKey(31);
    // The next calls drop one fault at a time: box length is reported before key length, and key
    // length before nonce length.
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::openWithKey(Bytes(15, 0), shortNonce, shortKey); }),
              TCode::authenticationFailed);
    // This box is long enough but its tag is wrong, so invalidKey also shows that the key length
    // is checked before the tag.
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::openWithKey(changed, shortNonce, shortKey); }), TCode::invalidKey);
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::sealWithKey({}, shortNonce, shortKey); }), TCode::invalidKey);
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::sealWithKey({}, shortNonce, aliceToBob); }), TCode::invalidNonce);
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::sharedKey(Bytes(31, 1), Bytes(33, 1)); }), TCode::invalidKey);
    EXPECT_EQ(codeOf<TransportError>([&] { NaClBox::sharedKey(bob.publicKey, Bytes(33, 1)); }), TCode::invalidKey);
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { NaClBox::sharedKey(Bytes(32, 0), alice.privateKey); }),
              FernhopCrypto::Error::Code::invalidKey);
}

TEST_F(NaClBoxTest, RandomBytesHaveTheAskedLength) {
    EXPECT_TRUE(NaClBox::randomBytes(0).empty());
    EXPECT_EQ(NaClBox::randomBytes(24).size(), 24u);
    // Two equal draws of 24 random bytes are too unlikely to make this test fail by chance.
    EXPECT_NE(NaClBox::randomBytes(24), NaClBox::randomBytes(24));
}

}  // namespace
}  // namespace velthor::fernhop
