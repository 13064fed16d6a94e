/*
 * Pins the key and text rules with fixed vectors around the P-256 generator, whose scalar is 1,
 * and the group order, the first scalar that is too large. Bad inputs mostly sit in tables run
 * through identityErrorOf, which checks the exact error code. Some inputs go both to the low-level
 * readers and to the classes above them, showing which layer refuses and how the class recodes it.
 */
#include "identity/keys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "crypto/error.hpp"
#include "crypto/test_support.hpp"
#include "identity/base58.hpp"
#include "base/base64.hpp"

namespace velthor::identity {
namespace {

// The P-256 generator G, the public key of the scalar 1.
const Bytes generatorX963 = crypto::test::fromHex(
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
constexpr std::string_view generatorBase58 = "21tzoXVq7aGx61bNRTPDVn9hJhszdDA4CPcp9LYZL8ffT";
// Each leading 1 stands for a zero byte and the final 2 for the value 1: 31 zeros and a one, 32
// bytes.
constexpr std::string_view scalarOneBase58 = "11111111111111111111111111111112";
// The group order n and n - 1 as 32-byte scalars.
constexpr std::string_view scalarOrderBase58 = "JEKNVk7tHvvPBp6uLYc28iMiucFLcifaKLgq3Lrwu2QQ";
// P comes right before Q in the base58 alphabet, so this text is exactly one less than the order.
constexpr std::string_view scalarOrderMinusOneBase58 = "JEKNVk7tHvvPBp6uLYc28iMiucFLcifaKLgq3Lrwu2QP";

// x = 1 is not the x coordinate of any P-256 point.
Bytes offCurve(std::uint8_t prefix, std::size_t size) {
    Bytes bytes(size, 0);
    bytes[0] = prefix;
    // Index 32 is the last byte of x after the one-byte prefix, in the 33-byte and the 65-byte
    // form alike, so size must be at least 33.
    bytes[32] = 1;
    return bytes;
}

// Gives the code of a thrown VelthorIdentityError, or nothing when the body returns normally. A
// CryptoError is not caught here, so one that leaks out of a class fails the test instead of
// passing for a refusal.
std::optional<VelthorIdentityErrorCode> identityErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const VelthorIdentityError& error) {
        return error.code();
    }
    return std::nullopt;
}

TEST(ApproverIdentity, KnownKeyGivesKnownTexts) {
    const ApproverIdentity identity(generatorX963);
    EXPECT_EQ(identity.id(), "approver_aYvqY9xEo0RmP_FCmuoQhC3ye2uZHvJYZrLGwCzcxb4");
    EXPECT_EQ(identity.id().size(), 52U);
    EXPECT_EQ(identity.publicKeyBase58(), generatorBase58);
    EXPECT_EQ(identity.publicKeyX963(), generatorX963);
    EXPECT_EQ(identity, ApproverIdentity(generatorX963));
}

TEST(ApproverIdentity, RefusesWhatIsNoX963Point) {
    Bytes compressedPrefix = generatorX963;
    compressedPrefix[0] = 3;
    Bytes shortKey(generatorX963.begin(), generatorX963.end() - 1);
    Bytes longKey = generatorX963;
    longKey.push_back(0);
    // Only the off-curve key has the right size and prefix, so it alone gets as far as the point
    // parser; the others stop at the first check.
    const Bytes cases[] = {shortKey, longKey, compressedPrefix, offCurve(4, 65), Bytes{}};
    for (const Bytes& input : cases) {
        EXPECT_EQ(identityErrorOf([&] { ApproverIdentity{input}; }), VelthorIdentityErrorCode::invalidApproverPublicKey);
    }
}

TEST(ApproverSigningKey, ReadsCanonicalScalarTexts) {
    const auto key = ApproverSigningKey::fromPrivateKeyBase58(scalarOneBase58);
    EXPECT_EQ(key.identity(), ApproverIdentity(generatorX963));
    EXPECT_EQ(key.identity().publicKeyBase58(), generatorBase58);
    EXPECT_NO_THROW(ApproverSigningKey::fromPrivateKeyBase58(scalarOrderMinusOneBase58));

    // A generated key and the text of its scalar give the same identity.
    const auto generated = crypto::P256PrivateKey::generate();
    const auto raw = generated.raw();
    std::string text = base58Encode(raw.span());
    EXPECT_EQ(ApproverSigningKey::fromPrivateKeyBase58(text).identity(), ApproverSigningKey(generated).identity());
    base::secureWipe(text);
}

TEST(ApproverSigningKey, EveryBadScalarTextIsInvalidApproverPrivateKey) {
    const std::string refused[] = {
        "1111111111111111111111111111112",    // 31 bytes
        "111111111111111111111111111111112",  // 33 bytes
        std::string(32, '1'),                 // the scalar 0
        std::string(scalarOrderBase58),       // the scalar n
        " " + std::string(scalarOneBase58),
        "",
        "0",
    };
    // The scalars 0 and n decode to 32 bytes and fail in the crypto layer, the rest fail in the
    // base58 reader; fromPrivateKeyBase58 turns both into one code.
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(identityErrorOf([&] { ApproverSigningKey::fromPrivateKeyBase58(text); }),
                  VelthorIdentityErrorCode::invalidApproverPrivateKey);
    }
}

TEST(SigningPrivateKeyFromBase58, LengthFailsHereAndRangeFailsInTheCryptoLayer) {
    EXPECT_EQ(identityErrorOf([] { signingPrivateKeyFromBase58("1111111111111111111111111111112"); }),
              VelthorIdentityErrorCode::invalidApproverPrivateKey);
    // Thirty-two 1s are 32 zero bytes: the length is right, so the refusal comes from the scalar's
    // range.
    EXPECT_THROW(signingPrivateKeyFromBase58(std::string(32, '1')), crypto::CryptoError);
    EXPECT_THROW(signingPrivateKeyFromBase58(scalarOrderBase58), crypto::CryptoError);
}

TEST(VelthorRootPublicKey, KeepsTheCanonicalText) {
    const VelthorRootPublicKey root{std::string(generatorBase58)};
    EXPECT_EQ(root.base58(), generatorBase58);
    EXPECT_EQ(root.signingKey().x963(), crypto::P256PublicKey::fromX963(generatorX963).x963());
    EXPECT_EQ(root, VelthorRootPublicKey{std::string(generatorBase58)});
}

TEST(VelthorRootPublicKey, EveryBadTextIsInvalidRootPublicKey) {
    Bytes withZero{0};
    const auto compressed = crypto::P256PublicKey::fromX963(generatorX963).compressed();
    // Dropping the last byte makes room for the leading zero, so the length check passes and the
    // prefix is what gets refused.
    withZero.insert(withZero.end(), compressed.begin(), compressed.end() - 1);  // 33 bytes, prefix 0
    const std::string refused[] = {
        " " + std::string(generatorBase58),
        std::string(generatorBase58) + " ",
        base58Encode(offCurve(2, 33)),
        base58Encode(offCurve(4, 33)),  // the X9.63 prefix on 33 bytes
        base58Encode(withZero),
        base58Encode(Bytes(compressed.begin(), compressed.end() - 1)),  // 32 bytes
        base58Encode(generatorX963),                                    // 65 bytes
        "",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(identityErrorOf([&] { VelthorRootPublicKey{text}; }), VelthorIdentityErrorCode::invalidRootPublicKey);
    }
    // The decoder itself leaves a point that is not on the curve to the crypto layer.
    EXPECT_THROW(signingPublicKeyFromBase58(base58Encode(offCurve(2, 33))), crypto::CryptoError);
    // The extra 1 adds a zero byte, making 34, so this stops at the length check and no
    // CryptoError arises.
    EXPECT_EQ(identityErrorOf([] { signingPublicKeyFromBase58("1" + std::string(generatorBase58)); }),
              VelthorIdentityErrorCode::invalidRootPublicKey);
}

TEST(DecodeBase64URL, AcceptsExactlyTheUnpaddedUrlSafeForm) {
    struct Case {
        std::string_view text;
        std::optional<Bytes> bytes;  // absent: invalidBiscuitEncoding
    };
    // In the fourth row "-" is 62 and "_" is 63, so the bits 111110 111111 111110 111111 regroup
    // into fb ff bf. In the fifth, "AB" carries 12 bits: eight form the byte 00 and the last four,
    // 0001, are dropped.
    const Case cases[] = {
        {"AA", Bytes{0x00}},
        {"AAE", Bytes{0x00, 0x01}},
        {"AAEC", Bytes{0x00, 0x01, 0x02}},
        {"-_-_", Bytes{0xfb, 0xff, 0xbf}},
        {"AB", Bytes{0x00}},  // unused low bits are not checked
        {"", std::nullopt},
        {"AA==", std::nullopt},
        {"AA=", std::nullopt},
        {"=", std::nullopt},
        {"+_-_", std::nullopt},
        {"-/-_", std::nullopt},
        {"AA AA", std::nullopt},
        {"AA\n", std::nullopt},
        {"A", std::nullopt},  // 4k + 1 characters
        {"AAAAA", std::nullopt},
        {"AA.A", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.bytes) {
            EXPECT_EQ(decodeBase64URL(c.text), *c.bytes);
        } else {
            EXPECT_EQ(identityErrorOf([&] { decodeBase64URL(c.text); }), VelthorIdentityErrorCode::invalidBiscuitEncoding);
        }
    }
}

TEST(DecodeBase64URL, ReadsBackWhatTheEncoderWrites) {
    // Starts at 1 because the reader refuses the empty text. The range covers every remainder of
    // length by 3, and so each way an unpadded text can end.
    for (std::size_t length = 1; length < 100; ++length) {
        Bytes bytes(length);
        // The cast wraps modulo 256; for length 3 the bytes are 3, 100 and 197.
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 97 + length);
        EXPECT_EQ(decodeBase64URL(base::encodeBase64URL(bytes)), bytes);
    }
}

TEST(IdentityErrors, CasesKeepTheirOrder) {
    // These pin the numeric values of the codes, so renumbering one of them fails here.
    EXPECT_EQ(static_cast<int>(VelthorIdentityErrorCode::invalidSSHApproval), 0);
    EXPECT_EQ(static_cast<int>(VelthorIdentityErrorCode::invalidApproverPrivateKey), 5);
    EXPECT_EQ(static_cast<int>(VelthorIdentityErrorCode::invalidBiscuitEncoding), 7);
    EXPECT_EQ(static_cast<int>(VelthorIdentityErrorCode::invalidRootPublicKey), 9);
    EXPECT_EQ(static_cast<int>(VelthorIdentityErrorCode::invalidRootPrivateKey), 10);
    EXPECT_EQ(VelthorProtocol::appID, "K7PW3QZM8T.me.qlx.velthor");
    EXPECT_EQ(VelthorProtocol::version, 1);
}

}  // namespace
}  // namespace velthor::identity
