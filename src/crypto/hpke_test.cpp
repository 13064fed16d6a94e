#include "crypto/hpke.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "crypto/aead.hpp"
#include "crypto/random.hpp"
#include "crypto/test_support.hpp"

namespace velthor::crypto {
namespace {

using test::errorOf;
using test::fromHex;
using test::toHex;

constexpr char kVectorsPath[] = VELTHOR_SHARED_DIR "/hpke-p256-sha256-aes256gcm-base.json";

// RFC 9180 test vectors for DHKEM(P-256, HKDF-SHA256) / HKDF-SHA256 / AES-256-GCM, base mode.
TEST(HpkeKnownAnswerTest, MatchesPublishedVectors) {
    if (!std::filesystem::exists(kVectorsPath)) {
        GTEST_SKIP() << "HPKE test vectors not found at " << kVectorsPath;
    }
    std::ifstream file(kVectorsPath);
    const nlohmann::json vectors = nlohmann::json::parse(file);
    int checked = 0;
    for (const auto& v : vectors) {
        if (v.at("mode") != 0 || v.at("kem_id") != 0x10 || v.at("kdf_id") != 1 || v.at("aead_id") != 2) continue;
        ++checked;
        auto hex = [&v](const char* field) { return fromHex(v.at(field).get<std::string>()); };
        const Bytes info = hex("info");

        const P256PrivateKey recipient = hpke::testing::deriveKeyPair(hex("ikmR"));
        const P256PrivateKey ephemeral = hpke::testing::deriveKeyPair(hex("ikmE"));
        EXPECT_EQ(toHex(recipient.raw()), v.at("skRm"));
        EXPECT_EQ(toHex(ephemeral.raw()), v.at("skEm"));
        EXPECT_EQ(toHex(P256PrivateKey::fromRaw(hex("skRm")).publicKey().x963()), v.at("pkRm"));
        EXPECT_EQ(toHex(ephemeral.publicKey().x963()), v.at("pkEm"));

        const auto sender = hpke::testing::senderKeySchedule(recipient.publicKey(), ephemeral, info);
        const auto receiver = hpke::testing::recipientKeySchedule(recipient, hex("enc"), info);
        for (const auto* schedule : {&sender, &receiver}) {
            EXPECT_EQ(toHex(schedule->encapsulatedKey), v.at("enc"));
            EXPECT_EQ(toHex(schedule->sharedSecret), v.at("shared_secret"));
            EXPECT_EQ(toHex(schedule->key), v.at("key"));
            EXPECT_EQ(toHex(schedule->baseNonce), v.at("base_nonce"));
            if (v.contains("exporter_secret")) {
                EXPECT_EQ(toHex(schedule->exporterSecret), v.at("exporter_secret"));
            }
        }

        const auto& encryptions = v.at("encryptions");
        for (std::size_t sequence = 0; sequence < encryptions.size(); ++sequence) {
            const auto& e = encryptions[sequence];
            const Bytes aad = fromHex(e.at("aad").get<std::string>());
            const Bytes plaintext = fromHex(e.at("plaintext").get<std::string>());
            const std::string ciphertext = e.at("ciphertext");
            // Nonce for message `sequence`: base_nonce XOR I2OSP(sequence, 12).
            Bytes nonce = sender.baseNonce;
            for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
            EXPECT_EQ(toHex(nonce), e.at("nonce"));
            EXPECT_EQ(toHex(aes256GcmSeal(sender.key, nonce, plaintext, aad)), ciphertext) << sequence;

            if (sequence == 0) {
                // The single-shot API is message 0 of a context.
                const auto sealed = hpke::testing::sealWithEphemeral(recipient.publicKey(), ephemeral, info, aad,
                                                                     plaintext);
                EXPECT_EQ(toHex(sealed.encapsulatedKey), v.at("enc"));
                EXPECT_EQ(toHex(sealed.ciphertext), ciphertext);
                const SecretBytes opened =
                    hpke::open(P256PrivateKey::fromRaw(hex("skRm")), hex("enc"), info, aad, fromHex(ciphertext));
                EXPECT_EQ(Bytes(opened.begin(), opened.end()), plaintext);
            }
        }
    }
    EXPECT_GT(checked, 0) << "no vector for this suite in " << kVectorsPath;
}

class HpkeTest : public ::testing::Test {
protected:
    P256PrivateKey recipient = P256PrivateKey::generate();
    Bytes info = test::bytes("velthor/v3/reply");
    Bytes aad = randomBytes(32);
};

TEST_F(HpkeTest, RoundTripsAtSeveralSizes) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{115}, std::size_t{1} << 20}) {
        const Bytes plaintext = randomBytes(size);
        const auto sealed = hpke::seal(recipient.publicKey(), info, aad, plaintext);
        ASSERT_EQ(sealed.encapsulatedKey.size(), hpke::kEncapsulatedKeySize);
        ASSERT_EQ(sealed.ciphertext.size(), size + kAeadTagSize);
        const SecretBytes opened = hpke::open(recipient, sealed.encapsulatedKey, info, aad, sealed.ciphertext);
        EXPECT_TRUE(std::equal(opened.begin(), opened.end(), plaintext.begin(), plaintext.end())) << size;
    }
    // A fresh ephemeral key for every seal.
    const auto first = hpke::seal(recipient.publicKey(), info, aad, test::text("same"));
    const auto second = hpke::seal(recipient.publicKey(), info, aad, test::text("same"));
    EXPECT_NE(first.encapsulatedKey, second.encapsulatedKey);
    EXPECT_NE(first.ciphertext, second.ciphertext);
}

TEST_F(HpkeTest, AlteredInputsDoNotOpen) {
    const auto sealed = hpke::seal(recipient.publicKey(), info, aad, randomBytes(115));
    const Bytes& enc = sealed.encapsulatedKey;
    const Bytes& ct = sealed.ciphertext;

    Bytes flippedCiphertext = ct;
    flippedCiphertext[7] ^= 0x01;
    Bytes flippedTag = ct;
    flippedTag.back() ^= 0x80;
    Bytes otherAad = aad;
    otherAad[31] ^= 0x01;
    const Bytes otherInfo = test::bytes("velthor/v3/enrollment");
    const auto otherPoint = P256PrivateKey::generate().publicKey().x963();
    const Bytes otherEnc(otherPoint.begin(), otherPoint.end());
    const P256PrivateKey otherRecipient = P256PrivateKey::generate();

    struct Case {
        const char* name;
        const P256PrivateKey& key;
        const Bytes& enc;
        const Bytes& info;
        const Bytes& aad;
        ByteView ciphertext;
    };
    const Case cases[] = {
        {"ciphertext", recipient, enc, info, aad, flippedCiphertext},
        {"tag", recipient, enc, info, aad, flippedTag},
        {"aad", recipient, enc, info, otherAad, ct},
        {"info", recipient, enc, otherInfo, aad, ct},
        {"enc (another valid point)", recipient, otherEnc, info, aad, ct},
        {"recipient", otherRecipient, enc, info, aad, ct},
        {"truncated", recipient, enc, info, aad, ByteView(ct).first(15)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { (void)hpke::open(c.key, c.enc, c.info, c.aad, c.ciphertext); }),
                  CryptoErrorCode::authenticationFailed)
            << c.name;
    }
}

TEST_F(HpkeTest, MalformedEncapsulatedKeyIsAKeyError) {
    const auto sealed = hpke::seal(recipient.publicKey(), info, aad, test::text("x"));
    Bytes offCurve = sealed.encapsulatedKey;
    offCurve[64] ^= 0x01;
    const auto compressed = P256PublicKey::fromX963(sealed.encapsulatedKey).compressed();
    const Bytes malformed[] = {offCurve, Bytes(compressed.begin(), compressed.end()), Bytes(65),
                               Bytes(sealed.encapsulatedKey.begin(), sealed.encapsulatedKey.end() - 1)};
    for (const Bytes& enc : malformed) {
        EXPECT_EQ(errorOf([&] { (void)hpke::open(recipient, enc, info, aad, sealed.ciphertext); }),
                  CryptoErrorCode::invalidKey)
            << toHex(enc);
    }
}

}  // namespace
}  // namespace velthor::crypto
