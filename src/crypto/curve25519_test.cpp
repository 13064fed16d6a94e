/*
 * Checks the X25519 and Ed25519 functions against the vectors of their RFCs, then feeds them
 * altered or badly sized input. Keys, messages and signatures are written as hex and decoded for
 * each call. The two halves expect different failures: the X25519 functions and the seed import
 * throw, while signature verification answers false. One table of Ed25519 vectors is shared by
 * three tests, so a change to it affects all of them.
 */
#include "crypto/curve25519.hpp"

#include <gtest/gtest.h>

#include "crypto/test_support.hpp"

namespace velthor::crypto {
namespace {

using test::errorOf;
using test::fromHex;
using test::toHex;

TEST(X25519Test, Rfc7748Section52) {
    struct Vector {
        const char* scalar;
        const char* u;
        const char* out;
    };
    // The scalars are deliberately unclamped, so the multiplication has to clamp them itself: the
    // first begins with a5 and ends with c4, which clamping turns into a0 and 44. The second u
    // ends with 93, whose top bit must be ignored, leaving 13.
    const Vector vectors[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& v : vectors) EXPECT_EQ(toHex(x25519(fromHex(v.scalar), fromHex(v.u))), v.out);
}

TEST(X25519Test, Rfc7748Section61DiffieHellman) {
    const Bytes alicePrivate = fromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    const Bytes bobPrivate = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alicePublic = x25519PublicKey(alicePrivate);
    const auto bobPublic = x25519PublicKey(bobPrivate);
    EXPECT_EQ(toHex(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(toHex(x25519(alicePrivate, bobPublic)), shared);
    EXPECT_EQ(toHex(x25519(bobPrivate, alicePublic)), shared);
}

TEST(X25519Test, RefusesLowOrderPeersAndWrongLengths) {
    const Bytes privateKey = fromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    Bytes one(32);
    one[0] = 1;  // u = 1 has order 4
    // A clamped scalar is a multiple of 8, so it sends both of these points, u = 0 and u = 1, to
    // the all-zero result whatever the private key is.
    for (const Bytes& lowOrder : {Bytes(32), one}) {
        EXPECT_EQ(errorOf([&] { (void)x25519(privateKey, lowOrder); }), CryptoErrorCode::invalidKey);
    }
    // The peer key of 32 nines has the right length, so the 31-byte private key alone causes this
    // refusal. The next check reverses this with a good private key and a 33-byte peer key.
    EXPECT_EQ(errorOf([&] { (void)x25519(Bytes(31), Bytes(32, 9)); }), CryptoErrorCode::invalidKey);
    EXPECT_EQ(errorOf([&] { (void)x25519(privateKey, Bytes(33, 9)); }), CryptoErrorCode::invalidKey);
    EXPECT_EQ(errorOf([] { (void)x25519PublicKey(Bytes(31)); }), CryptoErrorCode::invalidKey);
}

struct Ed25519Vector {
    const char* publicKey;
    const char* message;
    const char* signature;
};

constexpr Ed25519Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
     "e24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
     "aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
     "28dc027beceea1ec40a"},
};

TEST(Ed25519Test, Rfc8032Section71Verifies) {
    for (const auto& v : kRfc8032) {
        EXPECT_TRUE(ed25519Verify(fromHex(v.publicKey), fromHex(v.message), fromHex(v.signature))) << v.publicKey;
    }
}

TEST(Ed25519Test, Rfc8032Section71PublicKeysFromSeeds) {
    constexpr const char* kSeeds[] = {
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
        "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
        "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
    };
    // Seed i belongs to entry i of kRfc8032, so the two tables must keep the same order.
    for (std::size_t i = 0; i < std::size(kSeeds); ++i) {
        EXPECT_EQ(toHex(ed25519PublicKey(fromHex(kSeeds[i]))), kRfc8032[i].publicKey);
    }
    EXPECT_THROW(ed25519PublicKey(Bytes(31, 1)), CryptoError);
}

TEST(Ed25519Test, AnyFlippedBitOrWrongLengthFails) {
    for (const auto& v : kRfc8032) {
        const Bytes key = fromHex(v.publicKey);
        const Bytes message = fromHex(v.message);
        const Bytes signature = fromHex(v.signature);
        Bytes badSignature = signature;
        // Byte 10 lies in the first half of the 64-byte signature, which encodes the point R; the
        // second half stays intact.
        badSignature[10] ^= 0x04;
        EXPECT_FALSE(ed25519Verify(key, message, badSignature));
        Bytes badKey = key;
        // The altered key still has 32 bytes, so it passes the length check and has to be refused
        // later, at the import or by the signature check.
        badKey[3] ^= 0x01;
        EXPECT_FALSE(ed25519Verify(badKey, message, signature));
        Bytes badMessage = message;
        // A byte is appended instead of a bit being flipped, because the first message is empty
        // and has none to flip.
        badMessage.push_back(0);
        EXPECT_FALSE(ed25519Verify(key, badMessage, signature));
        // Views one byte short, 31 and 63 bytes, are turned down by the length check before
        // OpenSSL sees them.
        EXPECT_FALSE(ed25519Verify(ByteView(key).first(31), message, signature));
        EXPECT_FALSE(ed25519Verify(key, message, ByteView(signature).first(63)));
    }
}

}  // namespace
}  // namespace velthor::crypto
