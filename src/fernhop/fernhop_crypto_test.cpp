// FernhopCrypto: the published vectors through the wrapper, and the wrapper's
// own length checks, their order and the errors it raises or passes on.

#include "fernhop/keys/fernhop_crypto.hpp"

#include <gtest/gtest.h>

#include "crypto/error.hpp"
#include "crypto/hash.hpp"
#include "fernhop/test_util.hpp"

namespace velthor::fernhop {
namespace {

using testing::ascii;
using testing::codeOf;
using testing::hex;
using testing::toHex;
using CryptoCode = FernhopCrypto::Error::Code;

// The open functions return SecretBytes while the expected plaintexts are Bytes, so the content is
// copied over before the two are compared.
Bytes toBytes(const SecretBytes& secret) {
    return Bytes(secret.begin(), secret.end());
}

// Key, associated data and plaintext are shared by the ChaCha20 and XChaCha20 vectors below. Only
// the nonce differs between the two, and with it the sealed bytes.
const Bytes kAeadKey = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const Bytes kAeadAad = hex("50515253c0c1c2c3c4c5c6c7");
const Bytes kSunscreen = ascii(
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.");

// RFC 8439 section 2.8.2.
TEST(FernhopCryptoVectors, ChaChaPolyRfc8439) {
    const Bytes nonce = hex("070000004041424344454647");
    // The first three pieces are the ciphertext, 48 + 48 + 18 = 114 bytes, as long as the
    // plaintext. The last piece is the 16-byte tag, so the sealed form has 130 bytes.
    const Bytes expected = hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(FernhopCrypto::chaChaPolySeal(kAeadKey, nonce, kSunscreen, kAeadAad), expected);
    // Opening starts from the published bytes and not from the output of the seal above, so a
    // mistake made alike in both directions can't cancel itself out.
    EXPECT_EQ(toBytes(FernhopCrypto::chaChaPolyOpen(kAeadKey, nonce, expected, kAeadAad)), kSunscreen);
}

// draft-irtf-cfrg-xchacha section A.3.1 and the HChaCha20 vector of 2.2.1.
TEST(FernhopCryptoVectors, XChaChaPolyDraftA31) {
    // The 24-byte nonce is used in two parts: the first 16 bytes go with the key into HChaCha20 to
    // derive a subkey, and the last 8, after four zero bytes, form the 12-byte nonce of the inner
    // ChaCha20-Poly1305.
    const Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const Bytes expected = hex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
        "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");
    EXPECT_EQ(FernhopCrypto::xChaChaPolySeal(kAeadKey, nonce, kSunscreen, kAeadAad), expected);
    EXPECT_EQ(toBytes(FernhopCrypto::xChaChaPolyOpen(kAeadKey, nonce, expected, kAeadAad)), kSunscreen);

    // The subkey derivation is also checked alone, with a 16-byte input and a 32-byte result. If
    // only the sealed vector fails, the fault then lies in the nonce split or the inner AEAD.
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(toHex(FernhopCrypto::hChaCha20(key, hex("000000090000004a0000000031415927"))),
              "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// RFC 7748 sections 5.2 and 6.1.
TEST(FernhopCryptoVectors, X25519Rfc7748) {
    // The scalar is given unclamped, so the result matches only if X25519 clamps it: the first
    // byte a5 becomes a0 and the last byte c4 becomes 44.
    EXPECT_EQ(toHex(FernhopCrypto::x25519(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                                          hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

    const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    // The computed public keys feed the exchange below, so the two shared secrets also depend on
    // the key derivation being right.
    const Bytes alicePublic = FernhopCrypto::x25519PublicKey(alice);
    const Bytes bobPublic = FernhopCrypto::x25519PublicKey(bob);
    EXPECT_EQ(toHex(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(toHex(FernhopCrypto::x25519(alice, bobPublic)), shared);
    EXPECT_EQ(toHex(FernhopCrypto::x25519(bob, alicePublic)), shared);
}

// RFC 7693 Appendix B ("abc"), and the empty keyed and unkeyed digests of the
// reference implementation's known answers.
TEST(FernhopCryptoVectors, Blake2s) {
    // An empty key selects the unkeyed hash; the last argument is the digest length in bytes.
    EXPECT_EQ(toHex(FernhopCrypto::blake2s(ascii("abc"), {}, 32)),
              "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // No data and no key: one all-zero block with counter 0.
    EXPECT_EQ(toHex(FernhopCrypto::blake2s({}, {}, 32)),
              "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
    // A key and no data: only the key block, counter 64.
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(toHex(FernhopCrypto::blake2s({}, key, 32)),
              "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
    // Keyed 16-byte MAC as WireGuard uses it (output length in the parameter
    // block, not a truncation).
    EXPECT_EQ(toHex(FernhopCrypto::blake2s(ascii("abc"), key, 16)), "61ba5f165c194692e09d12520cc4c74a");
}

// RFC 4231 test cases 1, 2, 6 and 7.
TEST(FernhopCryptoVectors, HmacSha256Rfc4231) {
    struct Case {
        Bytes key;
        Bytes data;
        const char* mac;
    };
    // The rows cover a 20-byte key, a key shorter than the digest, and 131-byte keys, which exceed
    // the 64-byte block and are hashed first. The last row also has data longer than one block, so
    // the hash has to carry its state across blocks.
    const Case cases[] = {
        {Bytes(20, 0x0b), ascii("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {ascii("Jefe"), ascii("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(131, 0xaa), ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes(131, 0xaa),
         ascii("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
               "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) EXPECT_EQ(toHex(FernhopCrypto::hmacSHA256(c.key, c.data)), c.mac);
}

// HMAC replaces a key longer than the hash's 64-byte block by its digest, so a long key and its
// digest must give the same MAC. Lengths 64 and 65 sit on either side of that limit.
TEST(FernhopCryptoVectors, HmacKeysLongerThanTheBlockAreHashedFirst) {
    const Bytes data = ascii("data");
    const Bytes key64(64, 0x5a);
    const Bytes key65(65, 0x5a);
    // The digests come straight from the crypto layer's SHA-256, so the expected key does not
    // depend on the HMAC under test.
    const auto digest65 = crypto::sha256(key65);
    const auto digest64 = crypto::sha256(key64);
    EXPECT_EQ(toHex(FernhopCrypto::hmacSHA256(key65, data)), toHex(FernhopCrypto::hmacSHA256(digest65, data)));
    // 64 bytes fill the block exactly and are used as they are.
    EXPECT_NE(toHex(FernhopCrypto::hmacSHA256(key64, data)), toHex(FernhopCrypto::hmacSHA256(digest64, data)));

    // HMAC-BLAKE2s: answers of an independent implementation (Python hmac over
    // hashlib.blake2s: RFC 2104, block 64), and
    // a 65-byte key equal in effect to its 32-byte BLAKE2s digest.
    EXPECT_EQ(toHex(FernhopCrypto::hmacBLAKE2s(ascii("Jefe"), ascii("what do ya want for nothing?"))),
              "90b6281e2f3038c9056af0b4a7e763cae6fe5d9eb4386a0ec95237890c104ff0");
    EXPECT_EQ(toHex(FernhopCrypto::hmacBLAKE2s(Bytes(131, 0xaa),
                                               ascii("Test Using Larger Than Block-Size Key - Hash Key First"))),
              "d23d79394f53d536a096e6514447eeaabb05ded01be32c1937da6a8f7103bc4e");
    // The unkeyed 32-byte digest stands in for the long key. HMAC pads both forms with zeros to
    // the same 64-byte block, so the MACs agree.
    EXPECT_EQ(toHex(FernhopCrypto::hmacBLAKE2s(key65, data)),
              toHex(FernhopCrypto::hmacBLAKE2s(FernhopCrypto::blake2s(key65, {}, 32), data)));
}

TEST(FernhopCryptoChecks, RandomBytes) {
    EXPECT_EQ(FernhopCrypto::randomBytes(0).size(), 0u);
    EXPECT_EQ(FernhopCrypto::randomBytes(32).size(), 32u);
    // The count is signed so that a negative value can be recognised and refused. Converted to an
    // unsigned size first, -1 would be a huge request.
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([] { FernhopCrypto::randomBytes(-1); }), CryptoCode::invalidLength);
}

TEST(FernhopCryptoChecks, X25519Keys) {
    // The content of this key is arbitrary; it only has to have the right length, so that the
    // other argument is the one at fault.
    const Bytes key(32, 0x11);
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::x25519PublicKey(Bytes(31, 1)); }), CryptoCode::invalidKey);
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::x25519(Bytes(31, 1), key); }), CryptoCode::invalidKey);
    // A key that is too long is refused like one that is too short: the check asks for exactly 32
    // bytes and does not cut the input.
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::x25519(key, Bytes(33, 1)); }), CryptoCode::invalidKey);
    // Low-order public keys give an all-zero secret: u = 0 and u = 1.
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::x25519(key, Bytes(32, 0)); }), CryptoCode::invalidKey);
    // X25519 coordinates are little-endian, so u = 1 has its 1 in the first byte. A clamped scalar
    // is a multiple of 8, which sends points of such low order to zero whatever the private key
    // is.
    Bytes one(32, 0);
    one[0] = 1;
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::x25519(key, one); }), CryptoCode::invalidKey);
}

TEST(FernhopCryptoChecks, ConstantTimeEqual) {
    EXPECT_TRUE(FernhopCrypto::constantTimeEqual({}, {}));
    // The shorter input is a prefix of the longer one, so comparing only the common part would
    // wrongly give true.
    EXPECT_FALSE(FernhopCrypto::constantTimeEqual(Bytes{1, 2}, Bytes{1, 2, 3}));
    EXPECT_TRUE(FernhopCrypto::constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
    // The difference sits in the last byte, so the comparison has to reach the end to see it.
    EXPECT_FALSE(FernhopCrypto::constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
}

TEST(FernhopCryptoChecks, ChaChaPolyCheckOrder) {
    const Bytes key(32, 7);
    const Bytes nonce(12, 9);
    // Sealing an empty message leaves only the tag, 0 + 16 = 16 bytes. That is the shortest input
    // that opening accepts, and it gives an empty plaintext; the 15-byte inputs below fall just
    // under the limit.
    const Bytes sealed = FernhopCrypto::chaChaPolySeal(key, nonce, {}, {});
    ASSERT_EQ(sealed.size(), 16u);
    EXPECT_TRUE(FernhopCrypto::chaChaPolyOpen(key, nonce, sealed, {}).empty());

    struct Case {
        const char* name;
        Bytes key;
        Bytes nonce;
        Bytes sealed;
        CryptoCode expected;
    };
    // Rows with two faults at once fix the order of the checks: a bad key wins over a bad nonce
    // and over a short input. The rows with one fault show that each later check is reached when
    // the earlier ones pass.
    const Case cases[] = {
        {"bad key and nonce", Bytes(31, 7), Bytes(11, 9), sealed, CryptoCode::invalidKey},
        {"bad nonce", key, Bytes(13, 9), sealed, CryptoCode::invalidNonce},
        {"bad key before short input", Bytes(33, 7), nonce, Bytes(15, 0), CryptoCode::invalidKey},
        {"short input", key, nonce, Bytes(15, 0), CryptoCode::authenticationFailed},
    };
    for (const Case& c : cases) {
        // The row's name is added to a failure message, since all rows share the same assertion
        // line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::chaChaPolyOpen(c.key, c.nonce, c.sealed, {}); }),
                  c.expected);
    }
    // Sealing keeps the same order, key before nonce, although it has no input length to check.
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::chaChaPolySeal(Bytes(31, 7), Bytes(11, 9), {}, {}); }),
              CryptoCode::invalidKey);
    // A 24-byte nonce belongs to the extended variant and is refused here, not shortened to 12
    // bytes.
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::chaChaPolySeal(key, Bytes(24, 9), {}, {}); }),
              CryptoCode::invalidNonce);
}

// A tag that does not verify surfaces as crypto::CryptoError, not as FernhopCrypto::Error,
// although both have a case named authenticationFailed. Code that opens messages has to handle
// both types: the wrapper's own error is raised only for inputs shorter than a tag.
TEST(FernhopCryptoChecks, FailedTagPassesTheCryptoLayerErrorOn) {
    const Bytes key(32, 7);
    Bytes sealed = FernhopCrypto::chaChaPolySeal(key, Bytes(12, 9), ascii("payload"), ascii("aad"));
    // The sealed bytes are intact here, but the message was sealed with associated data and is
    // opened without it. The tag covers that data, so it does not match.
    EXPECT_EQ(codeOf<crypto::CryptoError>([&] { FernhopCrypto::chaChaPolyOpen(key, Bytes(12, 9), sealed, {}); }),
              crypto::CryptoErrorCode::authenticationFailed);
    // Now the associated data is right and one bit of the first ciphertext byte is flipped.
    sealed[0] ^= 1;
    EXPECT_EQ(
        codeOf<crypto::CryptoError>([&] { FernhopCrypto::chaChaPolyOpen(key, Bytes(12, 9), sealed, ascii("aad")); }),
        crypto::CryptoErrorCode::authenticationFailed);

    Bytes xsealed = FernhopCrypto::xChaChaPolySeal(key, Bytes(24, 9), ascii("cookie"), {});
    // The last byte belongs to the tag, so this changes the tag and leaves the ciphertext as it
    // was.
    xsealed.back() ^= 0x80;
    EXPECT_EQ(codeOf<crypto::CryptoError>([&] { FernhopCrypto::xChaChaPolyOpen(key, Bytes(24, 9), xsealed, {}); }),
              crypto::CryptoErrorCode::authenticationFailed);
}

// The extended variant tests key and nonce in one condition, so even a key of 31 bytes is reported
// as invalidNonce, where the 12-byte variant reports invalidKey.
TEST(FernhopCryptoChecks, XChaChaLengthsRaiseInvalidNonce) {
    const Bytes key(32, 7);
    const Bytes nonce(24, 9);
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::xChaChaPolySeal(Bytes(31, 7), nonce, {}, {}); }),
              CryptoCode::invalidNonce);
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::xChaChaPolySeal(key, Bytes(12, 9), {}, {}); }),
              CryptoCode::invalidNonce);
    // Key and input length are both wrong here: the length of the key is judged first, and the
    // short input is reported only once key and nonce fit, as in the next case.
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::xChaChaPolyOpen(Bytes(31, 7), nonce, Bytes(15, 0), {}); }),
              CryptoCode::invalidNonce);
    EXPECT_EQ(codeOf<FernhopCrypto::Error>([&] { FernhopCrypto::xChaChaPolyOpen(key, nonce, Bytes(15, 0), {}); }),
              CryptoCode::authenticationFailed);
    const Bytes sealed = FernhopCrypto::xChaChaPolySeal(key, nonce, {}, {});
    EXPECT_TRUE(FernhopCrypto::xChaChaPolyOpen(key, nonce, sealed, {}).empty());
}

TEST(FernhopCryptoChecks, ErrorsCompareByCase) {
    // Two separately built errors are equal when their codes are; the identity of the objects
    // plays no part.
    EXPECT_EQ(FernhopCrypto::Error(CryptoCode::invalidKey), FernhopCrypto::Error(CryptoCode::invalidKey));
    EXPECT_FALSE(FernhopCrypto::Error(CryptoCode::invalidKey) == FernhopCrypto::Error(CryptoCode::invalidNonce));
}

}  // namespace
}  // namespace velthor::fernhop
