/*
 * Checks the box functions against libsodium called directly with the same keys and nonce. The
 * fixture makes a sender and a recipient key pair; the tests then compare output in both
 * directions, alter one input at a time to see the box refused, and pin which error wins when
 * several arguments are bad.
 */
#include "crypto/nacl_box.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/random.hpp"
#include "crypto/test_support.hpp"

namespace velthor::crypto {
namespace {

using test::errorOf;

// libsodium's own crypto_box_easy / crypto_box_open_easy are the oracle.
class NaclBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with
        // unfilled keys.
        ASSERT_GE(sodium_init(), 0);
        crypto_box_keypair(senderPublic.data(), senderPrivate.data());
        crypto_box_keypair(recipientPublic.data(), recipientPrivate.data());
    }

    Bytes senderPublic = Bytes(32);
    Bytes senderPrivate = Bytes(32);
    Bytes recipientPublic = Bytes(32);
    Bytes recipientPrivate = Bytes(32);
    // GoogleTest builds a new fixture for each test, so each one gets its own nonce and keys.
    Bytes nonce = randomBytes(kNaclBoxNonceSize);
};

TEST_F(NaclBoxTest, SameBytesAsLibsodiumBothWays) {
    // Size 0 leaves a box that is only the tag; 5000 runs over many cipher blocks.
    for (std::size_t size : {0, 1, 100, 5000}) {
        const Bytes message = randomBytes(size);
        const Bytes ours = naclBoxSeal(message, nonce, recipientPublic, senderPrivate);
        Bytes theirs(size + crypto_box_MACBYTES);
        ASSERT_EQ(crypto_box_easy(theirs.data(), message.data(), message.size(), nonce.data(), recipientPublic.data(),
                                  senderPrivate.data()),
                  0);
        EXPECT_EQ(ours, theirs) << size;

        // Opening uses the opposite halves of the two key pairs: X25519 gives both sides the same
        // secret, hence the same box key.
        const SecretBytes opened = naclBoxOpen(theirs, nonce, senderPublic, recipientPrivate);
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), message);
        Bytes reopened(size);
        EXPECT_EQ(crypto_box_open_easy(reopened.data(), ours.data(), ours.size(), nonce.data(), senderPublic.data(),
                                       recipientPrivate.data()),
                  0);
        EXPECT_EQ(reopened, message);
    }
}

TEST_F(NaclBoxTest, TamperedBoxesAreRefused) {
    const Bytes box = naclBoxSeal(test::text("disco ping"), nonce, recipientPublic, senderPrivate);
    auto refused = [&](ByteView b, ByteView n, ByteView pub, ByteView priv) {
        // True for authenticationFailed alone, so a box refused with a key or nonce error fails
        // the test too.
        return errorOf([&] { (void)naclBoxOpen(b, n, pub, priv); }) == CryptoErrorCode::authenticationFailed;
    };
    // Indexes 0 and 15 are the ends of the tag; 16 and the last are the ends of the ciphertext.
    for (std::size_t i : {std::size_t{0}, std::size_t{15}, std::size_t{16}, box.size() - 1}) {  // tag and body
        Bytes tampered = box;
        tampered[i] ^= 0x20;
        EXPECT_TRUE(refused(tampered, nonce, senderPublic, recipientPrivate)) << i;
    }
    Bytes otherNonce = nonce;
    otherNonce[23] ^= 1;
    EXPECT_TRUE(refused(box, otherNonce, senderPublic, recipientPrivate));
    // Both keys are well formed, so a box key is derived and the mismatch shows only at the tag.
    EXPECT_TRUE(refused(box, nonce, recipientPublic, recipientPrivate));  // wrong sender
    // Shorter than the tag: refused before the keys are even looked at.
    EXPECT_TRUE(refused(ByteView(box).first(15), nonce, Bytes(3), Bytes(3)));
}

TEST_F(NaclBoxTest, ArgumentChecksInOrder) {
    const Bytes message = test::bytes("m");
    const Bytes box = naclBoxSeal(message, nonce, recipientPublic, senderPrivate);
    // Nonce and keys are all the wrong size; invalidKey shows that the keys are checked first.
    EXPECT_EQ(errorOf([&] { (void)naclBoxSeal(message, Bytes(3), Bytes(31), Bytes(31)); }),
              CryptoErrorCode::invalidKey);
    EXPECT_EQ(errorOf([&] { (void)naclBoxSeal(message, nonce, recipientPublic, Bytes(33)); }),
              CryptoErrorCode::invalidKey);
    // An all-zero X25519 secret (a low-order peer key) is a key error.
    EXPECT_EQ(errorOf([&] { (void)naclBoxSeal(message, nonce, Bytes(32), senderPrivate); }),
              CryptoErrorCode::invalidKey);
    // With good keys the check reaches the nonce, one byte short here and one byte too long in the
    // open case below.
    EXPECT_EQ(errorOf([&] { (void)naclBoxSeal(message, Bytes(23), recipientPublic, senderPrivate); }),
              CryptoErrorCode::invalidNonce);
    EXPECT_EQ(errorOf([&] { (void)naclBoxOpen(box, nonce, Bytes(32), recipientPrivate); }),
              CryptoErrorCode::invalidKey);
    EXPECT_EQ(errorOf([&] { (void)naclBoxOpen(box, Bytes(25), senderPublic, recipientPrivate); }),
              CryptoErrorCode::invalidNonce);
}

}  // namespace
}  // namespace velthor::crypto
