#include "crypto/p256.hpp"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "crypto/p256_key_cache.hpp"
#include "crypto/random.hpp"
#include "crypto/test_support.hpp"

namespace velthor::crypto {
namespace {

using test::errorOf;
using test::fromHex;
using test::text;
using test::toHex;

// A key from a random scalar: unlike a generated one, its point is new to the
// key tables.
P256PrivateKey importedKey() {
    for (;;) {
        try {
            return P256PrivateKey::fromRaw(randomBytes(32));
        } catch (const CryptoError&) {  // a scalar of n or more, about once in 2^32
        }
    }
}

constexpr char kOrder[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr char kOrderMinusOne[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
constexpr char kGx[] = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr char kGy[] = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// RFC 6979 A.2.5: the P-256 key and its SHA-256 signatures.
constexpr char kRfc6979Private[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr char kRfc6979Ux[] = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
constexpr char kRfc6979Uy[] = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

TEST(P256KeyTest, ThreeFormsRoundTrip) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const SecretBytes raw = key.raw();
    ASSERT_EQ(raw.size(), 32u);
    const P256PrivateKey again = P256PrivateKey::fromRaw(raw);
    EXPECT_EQ(again.raw(), raw);
    EXPECT_EQ(again.publicKey(), key.publicKey());

    const auto compressed = key.publicKey().compressed();
    const auto x963 = key.publicKey().x963();
    EXPECT_TRUE(compressed[0] == 0x02 || compressed[0] == 0x03);
    EXPECT_EQ(x963[0], 0x04);
    EXPECT_TRUE(std::equal(compressed.begin() + 1, compressed.end(), x963.begin() + 1));
    EXPECT_EQ(P256PublicKey::fromCompressed(compressed).x963(), x963);
    EXPECT_EQ(P256PublicKey::fromX963(x963).compressed(), compressed);
    EXPECT_EQ(P256PublicKey::fromBytes(compressed), key.publicKey());
    EXPECT_EQ(P256PublicKey::fromBytes(x963), key.publicKey());
    EXPECT_FALSE(P256PrivateKey::generate().publicKey() == key.publicKey());
}

// A generated key holds the scalar its public point comes from: the key made
// again from the exported scalar (range-checked, its point multiplied anew) has
// the same point, and each key's signatures verify with the other's. Keys
// agree on one secret both ways, and no two generated keys are the same.
TEST(P256KeyTest, AGeneratedKeyIsTheKeyOfItsScalar) {
    std::vector<P256PrivateKey> keys;
    for (int i = 0; i < 8; ++i) keys.push_back(P256PrivateKey::generate());
    const ByteView message = text("generated");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const P256PrivateKey& key = keys[i];
        const P256PrivateKey imported = P256PrivateKey::fromRaw(key.raw());
        EXPECT_EQ(imported.publicKey(), key.publicKey()) << i;
        EXPECT_TRUE(imported.publicKey().verify(message, key.sign(message))) << i;
        EXPECT_TRUE(key.publicKey().verifyDer(message, imported.signDer(message))) << i;

        const P256PrivateKey& peer = keys[(i + 1) % keys.size()];
        const SecretBytes shared = key.sharedSecret(peer.publicKey());
        EXPECT_EQ(shared, peer.sharedSecret(key.publicKey())) << i;
        EXPECT_EQ(shared, imported.sharedSecret(peer.publicKey())) << i;
        for (std::size_t other = 0; other < i; ++other) {
            EXPECT_FALSE(keys[other].raw() == key.raw()) << other << ", " << i;
            EXPECT_FALSE(keys[other].publicKey() == key.publicKey()) << other << ", " << i;
        }
    }
}

TEST(P256KeyTest, ScalarRange) {
    const std::string gx = kGx;
    // d = 1 is the generator (odd y: prefix 03); d = n - 1 is its negation (even y).
    const P256PrivateKey one = P256PrivateKey::fromRaw(fromHex(std::string(63, '0') + "1"));
    EXPECT_EQ(toHex(one.publicKey().x963()), "04" + gx + kGy);
    EXPECT_EQ(toHex(one.publicKey().compressed()), "03" + gx);
    const P256PrivateKey last = P256PrivateKey::fromRaw(fromHex(kOrderMinusOne));
    EXPECT_EQ(toHex(last.publicKey().compressed()), "02" + gx);
    EXPECT_EQ(toHex(last.raw()), kOrderMinusOne);

    const Bytes refused[] = {Bytes(32), fromHex(kOrder), Bytes(32, 0xff), Bytes(31, 1), Bytes(33, 1), Bytes{}};
    for (const Bytes& scalar : refused) {
        EXPECT_EQ(errorOf([&] { (void)P256PrivateKey::fromRaw(scalar); }), CryptoErrorCode::invalidKey)
            << toHex(scalar);
    }
}

TEST(P256KeyTest, Rfc6979KeyHasTheListedPublicPoint) {
    const P256PrivateKey key = P256PrivateKey::fromRaw(fromHex(kRfc6979Private));
    EXPECT_EQ(toHex(key.publicKey().x963()), std::string("04") + kRfc6979Ux + kRfc6979Uy);
}

TEST(P256KeyTest, InvalidPublicKeysAreRefused) {
    const auto valid = P256PrivateKey::generate().publicKey();
    const auto x963 = valid.x963();
    const auto compressed = valid.compressed();
    Bytes offCurve(x963.begin(), x963.end());
    offCurve[64] ^= 0x01;  // y changed: the point leaves the curve
    Bytes hybrid(x963.begin(), x963.end());
    hybrid[0] = static_cast<std::uint8_t>(0x06 | (x963[64] & 1));  // X9.62 hybrid form
    Bytes compressedAsX963(compressed.begin(), compressed.end());
    compressedAsX963[0] = 0x04;
    Bytes wrongPrefix(compressed.begin(), compressed.end());
    wrongPrefix[0] = 0x05;
    // x = 1 has no square root on P-256; x = p is out of the field.
    const Bytes noSquareRoot = fromHex("02" + std::string(63, '0') + "1");
    const Bytes xIsP = fromHex("02ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    Bytes origin(65);
    origin[0] = 0x04;

    const Bytes refused[] = {offCurve,    hybrid, compressedAsX963, wrongPrefix, noSquareRoot,
                             xIsP,        origin, Bytes{0x00},      Bytes(32),   Bytes(64),
                             Bytes(66, 4)};
    for (const Bytes& encoded : refused) {
        EXPECT_EQ(errorOf([&] { (void)P256PublicKey::fromBytes(encoded); }), CryptoErrorCode::invalidKey)
            << toHex(encoded);
    }
    // The typed readers accept only their own form.
    EXPECT_EQ(errorOf([&] { (void)P256PublicKey::fromX963(compressed); }), CryptoErrorCode::invalidKey);
    EXPECT_EQ(errorOf([&] { (void)P256PublicKey::fromCompressed(x963); }), CryptoErrorCode::invalidKey);
}

// Compressed keys are imported once and then shared, for as long as they are
// among the most recently read; the table stays bounded.
// A key made here is read back from its compressed form without a square
// root (the same key object while the made one lives, an equal one that
// verifies its signatures after it has gone) and from its X9.63 form without
// a check of the point.
TEST(P256KeyTest, AGeneratedKeyIsImportedInEitherFormWithoutDecoding) {
    const std::size_t before = p256PointsDecoded();
    std::optional<P256PrivateKey> made = P256PrivateKey::generate();
    const auto compressed = made->publicKey().compressed();
    const auto x963 = made->publicKey().x963();
    const auto signature = made->sign(text("made here"));
    const P256PublicKey read = P256PublicKey::fromCompressed(compressed);
    EXPECT_EQ(&read.impl(), &made->publicKey().impl());
    EXPECT_TRUE(read.verify(text("made here"), signature));
    made.reset();
    const P256PublicKey readAgain = P256PublicKey::fromCompressed(compressed);
    EXPECT_EQ(readAgain, read);
    EXPECT_TRUE(readAgain.verify(text("made here"), signature));
    const P256PublicKey readAsPoint = P256PublicKey::fromX963(x963);
    EXPECT_EQ(readAsPoint, read);
    EXPECT_TRUE(readAsPoint.verify(text("made here"), signature));
    EXPECT_EQ(p256PointsDecoded(), before);
}

TEST(P256KeyTest, CompressedKeysAreImportedOnceWithinTheCacheBound) {
    const P256PrivateKey signer = P256PrivateKey::generate();
    const auto compressed = signer.publicKey().compressed();
    const P256PublicKey first = P256PublicKey::fromCompressed(compressed);
    const P256PublicKey again = P256PublicKey::fromCompressed(compressed);
    EXPECT_EQ(&first.impl(), &again.impl()) << "read again: the same imported key";
    const auto signature = signer.sign(text("cached"));
    EXPECT_TRUE(again.verify(text("cached"), signature));

    // The same x with the other parity is another point, never the cached one.
    auto otherParity = compressed;
    otherParity[0] ^= 0x01;
    const P256PublicKey mirrored = P256PublicKey::fromCompressed(otherParity);
    EXPECT_NE(&mirrored.impl(), &first.impl());
    EXPECT_FALSE(mirrored == first);
    EXPECT_FALSE(mirrored.verify(text("cached"), signature));

    // A key that failed its checks is refused every time.
    const Bytes noRoot = fromHex("02" + std::string(63, '0') + "1");
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(errorOf([&] { (void)P256PublicKey::fromCompressed(noRoot); }), CryptoErrorCode::invalidKey);
    }

    // After as many other keys as the cache holds, the first one is imported anew.
    for (std::size_t other = 0; other < kP256PublicKeyCacheCapacity; ++other) {
        (void)P256PublicKey::fromCompressed(P256PrivateKey::generate().publicKey().compressed());
    }
    const P256PublicKey evicted = P256PublicKey::fromCompressed(compressed);
    EXPECT_NE(&evicted.impl(), &first.impl());
    EXPECT_TRUE(evicted == first);
    EXPECT_TRUE(evicted.verify(text("cached"), signature));
}

// The cache keeps a key's point, not its OpenSSL key: once every copy of a key
// has gone, so has its OpenSSL key, and reading the key again neither
// decompresses it nor finds an OpenSSL key; the new key verifies and agrees
// as the first did. While a copy lives, reading the key again shares it.
TEST(P256KeyTest, TheKeyCacheHoldsPointsAndNoOpenSslKeys) {
    const P256PrivateKey peer = P256PrivateKey::generate();
    std::vector<P256PrivateKey> signers;
    std::vector<std::array<std::uint8_t, 33>> compressed;
    // Imported signers: a generated key's own public key would be what a read
    // shares while the signer lives.
    for (int i = 0; i < 3; ++i) {
        signers.push_back(importedKey());
        compressed.push_back(signers.back().publicKey().compressed());
    }
    (void)signers[0].sharedSecret(peer.publicKey());  // the peer's own key, held by the peer
    const std::size_t heldBefore = p256PublicKeysHeld();
    const auto readAndUse = [&](std::size_t i) {
        const P256PublicKey key = P256PublicKey::fromCompressed(compressed[i]);
        EXPECT_TRUE(key.verify(text("once"), signers[i].sign(text("once")))) << i;
        EXPECT_EQ(peer.sharedSecret(key), signers[i].sharedSecret(peer.publicKey())) << i;
        return key;
    };
    for (std::size_t i = 0; i < compressed.size(); ++i) {
        EXPECT_EQ(readAndUse(i), signers[i].publicKey());
    }
    EXPECT_EQ(p256PublicKeysHeld(), heldBefore) << "keys nobody holds keep no OpenSSL key";

    const std::size_t decodedBefore = p256PointsDecoded();
    for (std::size_t i = 0; i < compressed.size(); ++i) {
        const P256PublicKey kept = readAndUse(i);
        EXPECT_EQ(p256PublicKeysHeld(), heldBefore + 1) << i;
        const P256PublicKey again = P256PublicKey::fromCompressed(compressed[i]);
        EXPECT_EQ(&again.impl(), &kept.impl()) << i;
        EXPECT_TRUE(again.verify(text("again"), signers[i].sign(text("again")))) << i;
        EXPECT_EQ(p256PublicKeysHeld(), heldBefore + 1) << "shared with the live copy, " << i;
    }
    EXPECT_EQ(p256PointsDecoded(), decodedBefore) << "read again: not decompressed again";
    EXPECT_EQ(p256PublicKeysHeld(), heldBefore);
}

// A point read in X9.63 form is decoded and checked once; the same bytes again
// are not, any other point is, and a point that failed is checked, and refused,
// every time. A key read from remembered bytes verifies and agrees as a key
// read the first time does.
TEST(P256KeyTest, X963PointsAreCheckedOnceWithinTheCacheBound) {
    // Imported keys: the points of generated ones are known from the start.
    const P256PrivateKey signer = importedKey();
    const P256PrivateKey peer = importedKey();
    const auto x963 = signer.publicKey().x963();
    Bytes offCurve(x963.begin(), x963.end());
    offCurve[64] ^= 0x01;
    const auto otherPoint = peer.publicKey().x963();

    struct Case {
        const char* name;
        ByteView bytes;
        bool valid;
    };
    const Case cases[] = {
        {"a point", x963, true},
        {"another point", otherPoint, true},
        {"a point off the curve", offCurve, false},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {
            const std::size_t before = p256PointsDecoded();
            if (c.valid) {
                const auto read = P256PublicKey::fromX963(c.bytes).x963();
                EXPECT_TRUE(std::equal(read.begin(), read.end(), c.bytes.begin(), c.bytes.end())) << c.name;
            } else {
                EXPECT_EQ(errorOf([&] { (void)P256PublicKey::fromX963(c.bytes); }), CryptoErrorCode::invalidKey)
                    << c.name;
            }
            const std::size_t expected = c.valid && round == 1 ? 0 : 1;
            EXPECT_EQ(p256PointsDecoded() - before, expected) << c.name << ", round " << round;
        }
    }

    // Read from remembered bytes: a new signature verifies, another does not,
    // and the key agrees on the secret its owner computes.
    const P256PublicKey remembered = P256PublicKey::fromX963(x963);
    const auto signature = signer.sign(text("read again"));
    EXPECT_TRUE(remembered.verify(text("read again"), signature));
    EXPECT_FALSE(remembered.verify(text("read again"), peer.sign(text("read again"))));
    EXPECT_EQ(peer.sharedSecret(remembered), signer.sharedSecret(peer.publicKey()));

    // After as many other points as the table holds, the first is checked anew.
    for (std::size_t other = 0; other < kP256CheckedPointCacheCapacity; ++other) {
        (void)P256PublicKey::fromX963(P256PrivateKey::generate().publicKey().x963());
    }
    const std::size_t before = p256PointsDecoded();
    EXPECT_EQ(P256PublicKey::fromX963(x963), signer.publicKey());
    EXPECT_EQ(p256PointsDecoded() - before, 1u);
}

// A fresh signature made by OpenSSL directly, outside this library, so that no
// table of ours has seen it: the signer's X9.63 point and the DER signature.
struct ForeignSignature {
    Bytes x963;
    Bytes der;
};

ForeignSignature signedElsewhere(ByteView message) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ForeignSignature made{Bytes(65), Bytes(72)};
    std::size_t pointLength = 0;
    std::size_t derLength = made.der.size();
    if (!key || !context ||
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, made.x963.data(), made.x963.size(),
                                        &pointLength) != 1 ||
        pointLength != made.x963.size() ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), made.der.data(), &derLength, message.data(), message.size()) != 1) {
        ADD_FAILURE() << "OpenSSL could not sign";
        return {};
    }
    made.der.resize(derLength);
    return made;
}

// A signature that verified is remembered: the same key, message and signature
// again cost no verification. So is one that this process made, from the
// moment it is made, in either encoding. Any other key, message or signature is
// verified anew, and one that failed is refused, and verified again, every time.
// A key and a public half are paired by the factories only: a key built from
// some other key's public half would record its own signatures as verified
// under that half.
TEST(P256KeyTest, NoCallerPairsAKeyWithAPublicHalf) {
    EXPECT_FALSE((std::is_constructible_v<P256PrivateKey, std::shared_ptr<const P256PrivateKey::Impl>, P256PublicKey>));
    EXPECT_TRUE(std::is_copy_constructible_v<P256PrivateKey>);
}

TEST(EcdsaTest, AVerifiedOrMadeSignatureIsRememberedAndEveryOtherOneIsVerified) {
    // Signatures made elsewhere, fresh ones that no table has seen.
    const ByteView message = text("remembered");
    const ForeignSignature foreign = signedElsewhere(message);
    const P256PublicKey key = P256PublicKey::fromX963(foreign.x963);
    const auto signature = ecdsaDerToRaw(foreign.der);
    const ByteView otherMessage = text("remembered in DER");
    const ForeignSignature foreignDer = signedElsewhere(otherMessage);
    const P256PublicKey derKey = P256PublicKey::fromX963(foreignDer.x963);
    const Bytes& der = foreignDer.der;

    // Signatures made here, in both encodings.
    const P256PrivateKey signer = P256PrivateKey::generate();
    const ByteView made = text("made here");
    const auto madeRaw = signer.sign(made);
    const Bytes madeDer = signer.signDer(text("made here in DER"));

    struct Case {
        const char* name;
        std::function<bool()> verify;
        bool valid;
        std::size_t computedFirst;  // verifications computed by the first call
    };
    const P256PublicKey other = P256PrivateKey::generate().publicKey();
    Bytes changed(message.begin(), message.end());
    changed.back() ^= 0x01;
    auto flipped = signature;
    flipped.back() ^= 0x01;
    auto madeFlipped = madeRaw;
    madeFlipped.back() ^= 0x01;
    const std::vector<Case> cases{
        {"raw signature", [&] { return key.verify(message, signature); }, true, 1},
        {"same signature again", [&] { return key.verify(message, signature); }, true, 0},
        {"another message", [&] { return key.verify(changed, signature); }, false, 1},
        {"another key", [&] { return other.verify(message, signature); }, false, 1},
        {"another signature", [&] { return key.verify(message, flipped); }, false, 1},
        {"a DER signature", [&] { return derKey.verifyDer(otherMessage, der); }, true, 1},
        {"made here, raw", [&] { return signer.publicKey().verify(made, madeRaw); }, true, 0},
        {"made here, read as DER", [&] { return signer.publicKey().verifyDer(made, ecdsaRawToDer(madeRaw)); }, true, 0},
        {"made here in DER", [&] { return signer.publicKey().verifyDer(text("made here in DER"), madeDer); }, true, 0},
        {"made here, another message", [&] { return signer.publicKey().verify(text("made there"), madeRaw); }, false, 1},
        {"made here, another key", [&] { return other.verify(made, madeRaw); }, false, 1},
        {"made here, changed", [&] { return signer.publicKey().verify(made, madeFlipped); }, false, 1},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {
            const std::size_t before = p256VerificationsComputed();
            EXPECT_EQ(c.verify(), c.valid) << c.name << ", round " << round;
            const std::size_t expected = c.valid ? (round == 0 ? c.computedFirst : 0) : 1;
            EXPECT_EQ(p256VerificationsComputed() - before, expected) << c.name << ", round " << round;
        }
    }
}

TEST(EcdsaTest, Rfc6979SignaturesVerify) {
    const auto derived = P256PrivateKey::fromRaw(fromHex(kRfc6979Private)).publicKey();
    // The same point read back from its compressed form (odd y: prefix 03)
    // must carry the full key, not only its x coordinate.
    const auto key = P256PublicKey::fromCompressed(derived.compressed());
    ASSERT_EQ(derived.compressed()[0], 0x03);
    struct Vector {
        std::string_view message;
        const char* r;
        const char* s;
    };
    const Vector vectors[] = {
        {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    for (const auto& v : vectors) {
        const Bytes raw = fromHex(std::string(v.r) + v.s);
        EXPECT_TRUE(key.verify(text(v.message), raw)) << v.message;
        EXPECT_TRUE(key.verifyDer(text(v.message), ecdsaRawToDer(raw))) << v.message;
        EXPECT_FALSE(key.verify(text("other"), raw));
    }
}

TEST(EcdsaTest, SignAndVerifyBothEncodings) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const P256PublicKey& pub = key.publicKey();
    const auto message = text("approve request 42");

    const EcdsaRawSignature raw = key.sign(message);
    EXPECT_TRUE(pub.verify(message, raw));
    EXPECT_TRUE(pub.verify(message, ByteView(raw)));
    EXPECT_TRUE(pub.verifyDer(message, ecdsaRawToDer(raw)));
    EXPECT_EQ(ecdsaDerToRaw(ecdsaRawToDer(raw)), raw);

    const Bytes der = key.signDer(message);
    EXPECT_TRUE(pub.verifyDer(message, der));
    EXPECT_TRUE(pub.verify(message, ecdsaDerToRaw(der)));
    EXPECT_EQ(ecdsaRawToDer(ecdsaDerToRaw(der)), der);

    EcdsaRawSignature flipped = raw;
    flipped[40] ^= 0x10;
    EXPECT_FALSE(pub.verify(message, flipped));
    EXPECT_FALSE(pub.verify(text("approve request 43"), raw));
    EXPECT_FALSE(P256PrivateKey::generate().publicKey().verify(message, raw));
    EXPECT_FALSE(pub.verify(message, ByteView(raw).first(63)));
    EXPECT_FALSE(pub.verify(message, EcdsaRawSignature{}));  // r = s = 0
}

TEST(EcdsaTest, RawToDerUsesMinimalIntegers) {
    const std::string zeros31(62, '0');
    const std::string r80 = "80" + zeros31;      // high bit: needs a leading zero
    const std::string r01 = zeros31 + "01";      // leading zeros dropped
    const std::string rFF = std::string(64, 'f');
    const std::string zero = std::string(64, '0');
    const struct {
        std::string raw;
        std::string der;
    } vectors[] = {
        {r80 + r01, "3026" "022100" + r80 + "020101"},
        {r01 + r80, "3026" "020101" "022100" + r80},
        {rFF + rFF, "3046" "022100" + rFF + "022100" + rFF},
        {"7f" + std::string(62, 'f') + "007f" + std::string(60, '0'),
         "3043" "0220" "7f" + std::string(62, 'f') + "021f" "7f" + std::string(60, '0')},
        {zero + zero, "3006" "020100" "020100"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(toHex(ecdsaRawToDer(fromHex(v.raw))), v.der);
        EXPECT_EQ(toHex(ecdsaDerToRaw(fromHex(v.der))), v.raw);
    }
    EXPECT_EQ(errorOf([] { (void)ecdsaRawToDer(Bytes(63)); }), CryptoErrorCode::invalidSignature);
}

TEST(EcdsaTest, MalformedDerIsRefused) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const auto message = text("m");
    const std::string r = "11" + std::string(62, '2');
    const std::string s = "33" + std::string(62, '4');
    const std::string good = "3044" "0220" + r + "0220" + s;
    ASSERT_EQ(toHex(ecdsaRawToDer(fromHex(r + s))), good);

    const std::string malformed[] = {
        "",
        "30",
        "3144" "0220" + r + "0220" + s,                  // not a SEQUENCE
        "3045" "0220" + r + "0220" + s,                  // length too long
        "3043" "0220" + r + "0220" + s,                  // length too short
        "308144" "0220" + r + "0220" + s,                // long-form length
        "3044" "0320" + r + "0220" + s,                  // not an INTEGER
        "3044" "0220" + ("92" + r.substr(2)) + "0220" + s,  // negative r
        "3045" "022100" + r + "0220" + s,                // superfluous leading zero
        "3025" "0200" "0221" "00" + s,                   // empty integer
        "3045" "0221" "01" + r + "0220" + s,             // r longer than 32 bytes
        "3046" "0220" + r + "0220" + s + "0000",         // trailing bytes inside
        "3044" "0220" + r + "0220" + s + "00",           // trailing bytes outside
        "3022" "0220" + r,                               // s missing
    };
    for (const std::string& hex : malformed) {
        const Bytes der = fromHex(hex);
        EXPECT_EQ(errorOf([&] { (void)ecdsaDerToRaw(der); }), CryptoErrorCode::invalidSignature) << hex;
        EXPECT_FALSE(key.publicKey().verifyDer(message, der)) << hex;
    }
}

TEST(EcdhTest, SharedSecretIsSymmetric) {
    const P256PrivateKey alice = P256PrivateKey::generate();
    const P256PrivateKey bob = P256PrivateKey::generate();
    const SecretBytes ab = alice.sharedSecret(bob.publicKey());
    EXPECT_EQ(ab, alice.sharedSecret(P256PublicKey::fromCompressed(bob.publicKey().compressed())));
    EXPECT_EQ(ab.size(), 32u);
    EXPECT_EQ(ab, bob.sharedSecret(alice.publicKey()));
    EXPECT_FALSE(ab == alice.sharedSecret(P256PrivateKey::generate().publicKey()));
}

}  // namespace
}  // namespace velthor::crypto
