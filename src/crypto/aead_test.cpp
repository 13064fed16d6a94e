/*
 * Tests the one-shot AEAD functions, the reusable in-place key, the HChaCha20 subkey function and
 * the random source. Fixed vectors pin the exact output bytes, while table-driven tests put the
 * three AEADs through the same round trips, tampering and length errors. The in-place key is
 * compared with the one-shot function, which the vectors check separately. Failures are checked by
 * passing a callable to errorOf and comparing the resulting CryptoErrorCode.
 */
#include "crypto/aead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>

#include "crypto/random.hpp"
#include "crypto/test_support.hpp"

namespace velthor::crypto {
namespace {

using test::errorOf;
using test::fromHex;
using test::toHex;

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

// RFC 8439 section 2.8.2 and draft-irtf-cfrg-xchacha section A.3.1 seal the
// same text under the same key and additional data.
TEST(ChaChaAeadTest, PublishedVectors) {
    // Both constructions have the same four-view signature, so plain function pointers let one
    // loop run them; only the nonce and the expected bytes differ.
    struct Vector {
        const char* name;
        Bytes (*seal)(ByteView, ByteView, ByteView, ByteView);
        SecretBytes (*open)(ByteView, ByteView, ByteView, ByteView);
        Bytes nonce;
        std::string sealed;
    };
    const Vector vectors[] = {
        {"ChaCha20-Poly1305", chacha20Poly1305Seal, chacha20Poly1305Open, fromHex("070000004041424344454647"),
         "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
         "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
         "86cec64b6116"
         "1ae10b594f09e26a7e902ecbd0600691"},
        {"XChaCha20-Poly1305", xchacha20Poly1305Seal, xchacha20Poly1305Open, test::sequence(0x40, 24),
         "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54"
         "c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f6"
         "15c68b13b52e"
         "c0875924c1c7987947deafd8780acf49"},
    };
    const Bytes key = test::sequence(0x80, 32);
    const Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    for (const auto& v : vectors) {
        const Bytes sealed = v.seal(key, v.nonce, test::text(kSunscreen), aad);
        // The expected hex is the ciphertext followed by the tag, so this also pins the layout:
        // 114 + 16 = 130 bytes, or 260 digits.
        EXPECT_EQ(toHex(sealed), v.sealed) << v.name;
        EXPECT_EQ(v.open(key, v.nonce, sealed, aad).view(), kSunscreen) << v.name;
    }
}

// One key for many messages, in place: the published sealed bytes in the
// caller's own buffer, then every later message as a fresh seal makes it; a
// tag that does not verify leaves only zeros behind and the key goes on.
TEST(ChaChaAeadTest, AKeyForManyMessagesSealsAndOpensInPlace) {
    const Bytes key = test::sequence(0x80, 32);
    const Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    // A key object works in one direction only, so sealing and opening need one each. Both live
    // across all rounds, which is what exercises starting a new message on a used context.
    const ChaChaPolyKey sealer(key, ChaChaPolyKey::Use::seal);
    const ChaChaPolyKey opener(key, ChaChaPolyKey::Use::open);
    const ByteView published = test::text(kSunscreen);
    for (std::uint8_t round = 0; round < 4; ++round) {
        Bytes nonce = fromHex("070000004041424344454647");
        // The last nonce byte runs through 0x47, 0x48, 0x49 and 0x4a, giving every message its own
        // nonce.
        nonce[11] = static_cast<std::uint8_t>(nonce[11] + round);
        Bytes plain(published.begin(), published.end());
        // The lengths go 114, 107, 100 and 93, so each round also checks that nothing carries over
        // from a longer message before it.
        plain.resize(plain.size() - round * 7u);
        const Bytes expected = chacha20Poly1305Seal(key, nonce, plain, aad);
        Bytes buffer = plain;
        // Makes room for the tag right behind the text. The in-place result then has the same
        // layout as the one-shot output and can be compared whole.
        buffer.resize(plain.size() + kAeadTagSize);
        const std::span<std::uint8_t> text(buffer.data(), plain.size());
        sealer.sealInPlace(nonce, text, std::span<std::uint8_t, kAeadTagSize>(buffer.data() + text.size(), kAeadTagSize),
                           aad);
        EXPECT_EQ(toHex(buffer), toHex(expected)) << int(round);

        Bytes forged = buffer;
        // The last byte belongs to the tag, so the ciphertext stays intact and it is the tag
        // comparison that has to reject the message.
        forged.back() ^= 1;
        const std::span<std::uint8_t> forgedText(forged.data(), text.size());
        EXPECT_EQ(errorOf([&] {
                      opener.openInPlace(
                          nonce, forgedText,
                          std::span<const std::uint8_t, kAeadTagSize>(forged.data() + text.size(), kAeadTagSize), aad);
                  }),
                  CryptoErrorCode::authenticationFailed)
            << int(round);
        // The text was decrypted in this buffer before the tag was judged, so zeros here show that
        // the wipe ran. The span leaves out the tag, which is not wiped.
        EXPECT_TRUE(std::all_of(forgedText.begin(), forgedText.end(), [](std::uint8_t b) { return b == 0; }));

        // Uses the opener that has just rejected a forgery, with the same nonce, to show that a
        // failed message does not spoil the key for the next one.
        opener.openInPlace(nonce, text,
                           std::span<const std::uint8_t, kAeadTagSize>(buffer.data() + text.size(), kAeadTagSize), aad);
        // Only the text part is compared, because the tag still sits behind it in the buffer.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(text.size())), plain)
            << int(round);
    }
    // The length checks need a well-formed text and tag, so 32 bytes are split into 16 for each
    // and the nonce is the only wrong argument.
    Bytes buffer(32);
    const std::span<std::uint8_t> text(buffer.data(), 16);
    const std::span<std::uint8_t, kAeadTagSize> tag(buffer.data() + 16, kAeadTagSize);
    EXPECT_EQ(errorOf([] { (void)ChaChaPolyKey(Bytes(31), ChaChaPolyKey::Use::seal); }), CryptoErrorCode::invalidKey);
    EXPECT_EQ(errorOf([&] { sealer.sealInPlace(Bytes(11), text, tag, aad); }), CryptoErrorCode::invalidNonce);
}

TEST(HChaCha20Test, XChaChaDraftSection221) {
    const SecretBytes subkey = hchacha20(test::sequence(0x00, 32), fromHex("000000090000004a0000000031415927"));
    EXPECT_EQ(toHex(subkey), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
    // Each of these two calls has one wrong length and one right one, so the error code can only
    // come from the check being tested.
    EXPECT_EQ(errorOf([] { (void)hchacha20(Bytes(31), Bytes(16)); }), CryptoErrorCode::invalidKey);
    EXPECT_EQ(errorOf([] { (void)hchacha20(Bytes(32), Bytes(15)); }), CryptoErrorCode::invalidNonce);
}

TEST(Aes256GcmTest, GcmSpecificationCases13And14) {
    const Bytes key(32);
    const Bytes nonce(12);
    // With no plaintext the sealed message is the tag alone, hence 16 bytes or 32 digits.
    EXPECT_EQ(toHex(aes256GcmSeal(key, nonce, {}, {})), "530f8afbc74536b9a963b4f1c4cb738b");
    // A 16-byte plaintext gives 16 + 16 = 32 bytes: the first 32 digits are ciphertext, the last
    // 32 the tag.
    EXPECT_EQ(toHex(aes256GcmSeal(key, nonce, Bytes(16), {})),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

// The three AEADs share their contract; each row runs the same checks.
struct AeadCase {
    const char* name;
    std::size_t nonceSize;
    std::function<Bytes(ByteView, ByteView, ByteView, ByteView)> seal;
    std::function<SecretBytes(ByteView, ByteView, ByteView, ByteView)> open;
    // The error a wrong key length must raise. It is kept per row because this is where the
    // contracts differ.
    CryptoErrorCode wrongKeyError;
};

std::vector<AeadCase> aeadCases() {
    return {
        {"AES-256-GCM", 12, aes256GcmSeal, aes256GcmOpen, CryptoErrorCode::invalidKey},
        {"ChaCha20-Poly1305", 12, chacha20Poly1305Seal, chacha20Poly1305Open, CryptoErrorCode::invalidKey},
        // The transport's construction reports a bad key length as invalidNonce.
        {"XChaCha20-Poly1305", 24, xchacha20Poly1305Seal, xchacha20Poly1305Open, CryptoErrorCode::invalidNonce},
    };
}

TEST(AeadTest, RoundTripAndTampering) {
    for (const auto& c : aeadCases()) {
        SCOPED_TRACE(c.name);
        const Bytes key = randomBytes(32);
        const Bytes nonce = randomBytes(c.nonceSize);
        const Bytes aad = randomBytes(13);
        // Covers an empty message, a partial block, one full AES block, and 1000 bytes, which is
        // 62 AES blocks with 8 bytes left over.
        for (std::size_t size : {0, 1, 16, 1000}) {
            const Bytes plaintext = randomBytes(size);
            const Bytes sealed = c.seal(key, nonce, plaintext, aad);
            // Stops the test on a wrong size, since opening such a message would only add
            // confusing failures.
            ASSERT_EQ(sealed.size(), size + kAeadTagSize);
            const SecretBytes opened = c.open(key, nonce, sealed, aad);
            EXPECT_EQ(Bytes(opened.begin(), opened.end()), plaintext);
        }

        const Bytes sealed = c.seal(key, nonce, test::text("attack at dawn"), aad);
        // The calls below each change one argument and keep the others valid, so a rejection can
        // be put down to that change. Any other error code counts as a test failure.
        auto openFails = [&](ByteView k, ByteView n, ByteView s, ByteView a) {
            return errorOf([&] { (void)c.open(k, n, s, a); }) == CryptoErrorCode::authenticationFailed;
        };
        // The 14-byte text seals to 30 bytes, so these are indices 0 and 29.
        for (std::size_t i : {std::size_t{0}, sealed.size() - 1}) {  // ciphertext byte, tag byte
            Bytes tampered = sealed;
            tampered[i] ^= 0x01;
            EXPECT_TRUE(openFails(key, nonce, tampered, aad)) << "byte " << i;
        }
        Bytes otherAad = aad;
        otherAad[0] ^= 0x80;
        EXPECT_TRUE(openFails(key, nonce, sealed, otherAad));
        Bytes otherNonce = nonce;
        // For the 24-byte nonce this byte ends up in the inner 12-byte nonce, so the derived
        // subkey stays the same and the inner nonce alone must cause the rejection.
        otherNonce.back() ^= 0x01;
        EXPECT_TRUE(openFails(key, otherNonce, sealed, aad));
        // A key of the right length passes the length checks, so it is the tag that has to expose
        // it.
        EXPECT_TRUE(openFails(randomBytes(32), nonce, sealed, aad));
        // A sealed message shorter than the tag never reaches the cipher.
        EXPECT_TRUE(openFails(key, nonce, ByteView(sealed).first(15), aad));
        EXPECT_TRUE(openFails(key, nonce, {}, aad));
    }
}

TEST(AeadTest, LengthChecks) {
    for (const auto& c : aeadCases()) {
        SCOPED_TRACE(c.name);
        const Bytes key(32);
        const Bytes nonce(c.nonceSize);
        // A valid message for the open calls below, leaving the key or nonce length as the only
        // thing wrong.
        const Bytes sealed = c.seal(key, nonce, {}, {});
        EXPECT_EQ(errorOf([&] { (void)c.seal(Bytes(31), nonce, {}, {}); }), c.wrongKeyError);
        // One byte too long here and one too short further down: the length must match exactly,
        // not just reach a minimum.
        EXPECT_EQ(errorOf([&] { (void)c.seal(key, Bytes(c.nonceSize + 1), {}, {}); }), CryptoErrorCode::invalidNonce);
        // Both wrong: the key is checked first.
        EXPECT_EQ(errorOf([&] { (void)c.seal(Bytes(33), Bytes(c.nonceSize - 1), {}, {}); }), c.wrongKeyError);
        EXPECT_EQ(errorOf([&] { (void)c.open(Bytes(31), nonce, sealed, {}); }), c.wrongKeyError);
        EXPECT_EQ(errorOf([&] { (void)c.open(key, Bytes(c.nonceSize - 1), sealed, {}); }),
                  CryptoErrorCode::invalidNonce);
        // Key and nonce are checked before the length of the sealed message.
        EXPECT_EQ(errorOf([&] { (void)c.open(key, Bytes(3), Bytes(5), {}); }), CryptoErrorCode::invalidNonce);
    }
}

TEST(RandomTest, SizesAndFreshness) {
    EXPECT_TRUE(randomBytes(0).empty());
    EXPECT_EQ(randomSecret(48).size(), 48u);
    // Two independent 32-byte draws agree with a chance of 2^-256, so a match means the source
    // repeats itself.
    EXPECT_NE(randomBytes(32), randomBytes(32));
    Bytes buffer(64);
    fillRandom(buffer);
    // The buffer started out equal to a fresh Bytes(64), so a difference shows that fillRandom
    // wrote into it.
    EXPECT_NE(buffer, Bytes(64));
}

}  // namespace
}  // namespace velthor::crypto
