/*
 * Exercises the base64url decoder, the JSON value reader and writer, the envelope functions, the
 * keyring imports and the DER helpers. Failures are compared as short texts from outcome(): "ok",
 * "json", "invalidResponse", "locked" or "tag". The keyring tests start from a fixture whose
 * keyring holds one AES key under "mp"; they seal a JSON Web Key with it, import that envelope,
 * and then use the imported key on further envelopes. RSA envelopes are produced with OpenSSL
 * directly, because the code under test only decrypts them. One generated RSA key is shared
 * between tests, while each test gets its own keyring.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>

#include "core/vault/envelope.hpp"
#include "core/vault/errors.hpp"
#include "core/vault/test_support.hpp"
#include "crypto/aead.hpp"
#include "crypto/error.hpp"

namespace velthor::core::vault {
namespace {

using Code = protocol::OnePasswordErrorCode;

using testing::outcome;

// ---- decodeBase64URL ----

TEST(DecodeBase64URL, AcceptsBothAlphabetsAndPaddingAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::size_t limit;
        // Without a value, the text must be refused with invalidResponse.
        std::optional<Bytes> expected;
    };
    // The limit counts decoded bytes, not characters. A lone "A" carries 6 bits, too few for one
    // byte; "AQ" carries 12, of which the last 4 must be zero, so "AR" is refused.
    const std::vector<Case> cases = {
        {"AQAB", 3, Bytes{1, 0, 1}},
        {"AQAB", 2, std::nullopt},    // three bytes exceed two
        {"AQABAQ", 3, std::nullopt},  // longer than 4 * ceil(3 / 3) before decoding
        {"AQ", 1, Bytes{1}},
        {"AQ==", 1, Bytes{1}},
        {"AQ=", 1, Bytes{1}},
        {"AR", 1, std::nullopt},  // non-zero unused bits
        {"A", 3, std::nullopt},
        {"A+/B", 3, Bytes{0x03, 0xEF, 0xC1}},
        {"A-_B", 3, Bytes{0x03, 0xEF, 0xC1}},
        {"AQ B", 3, std::nullopt},
        {"AQ\nB", 3, std::nullopt},
        {"AQ*B", 3, std::nullopt},
        {"", 3, Bytes{}},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(decodeBase64URL(c.text, c.limit), *c.expected) << c.text;
            // Only the size is compared for the secret variant, and the refused texts below go
            // through decodeBase64URL alone.
            EXPECT_EQ(decodeSecretBase64URL(c.text, c.limit).span().size(), c.expected->size()) << c.text;
        } else {
            EXPECT_EQ(outcome([&] { (void)decodeBase64URL(c.text, c.limit); }), "invalidResponse") << c.text;
        }
    }
}

// ---- NativeValue ----

TEST(NativeValue, ReadsIntegersAndRefusesWhatItCannotHold) {
    EXPECT_EQ(readNativeValue(std::string_view(R"({"n": 15})")), NativeValue(NativeValue::Object{{"n", 15}}));
    // The signed 64-bit range is tested at both ends: -9223372036854775808 is the smallest value
    // and is read, while 9223372036854775808 is one above the largest. 1e2 is refused although it
    // equals 100, so the notation counts and not just the value. The 200 nested arrays are
    // well-formed JSON and fail on depth alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"n": 1.5})", "json"},
        {R"({"n": 1e2})", "json"},
        {R"([9223372036854775808])", "json"},  // one beyond int64
        {R"({"a": 1, "a": 2})", "json"},       // duplicate member
        {R"({"a": 1} x)", "json"},             // trailing data
        {"\"\xC3\x28\"", "json"},              // invalid UTF-8
        {std::string(200, '[') + std::string(200, ']'), "json"},
        {R"([-9223372036854775808, true, null, "x", {}])", "ok"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(outcome([&text = text] { (void)readNativeValue(std::string_view(text)); }), expected) << text;
    }
}

TEST(NativeValue, MemberAccessAndCompactWriting) {
    const NativeValue value = readNativeValue(std::string_view(R"({"b": [1, "t\"\n", null], "a": {"x": false}})"));
    // Members come out in name order, "a" before "b", although the input has them the other way
    // round.
    EXPECT_EQ(writeNativeValue(value), R"({"a":{"x":false},"b":[1,"t\"\n",null]})");
    // Looking up a member in something that is not an object gives null, the same as an absent
    // member, so the lookup alone does not tell the two apart.
    EXPECT_TRUE(member(NativeValue(NativeValue::Array{1, 2}), "a").isNull());
    EXPECT_TRUE(member(value, "missing").isNull());
    // A member of the wrong type is invalidResponse here, not the "json" failure that reading a
    // malformed text gives.
    EXPECT_EQ(outcome([&] { (void)requiredString(value, "a"); }), "invalidResponse");
    EXPECT_EQ(readNativeValue(writeNativeValue(value)), value);
}

// ---- Envelopes and keyring ----

struct RSAKey {
    std::shared_ptr<EVP_PKEY> key;

    // Generated on the first call and kept for the rest of the process, since making a 2048-bit
    // key is slow. Tests must treat it as read-only.
    static const RSAKey& shared() {
        static const RSAKey key{std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free)};
        return key;
    }

    std::string parameter(const char* name) const {
        // Starting from null makes OpenSSL allocate the number, so this method owns it and has to
        // free it; BN_clear_free also wipes the private values.
        BIGNUM* number = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), name, &number), 1);
        // BN_num_bytes gives the shortest length, so a parameter with a zero top byte comes out
        // shorter than its usual size.
        Bytes out(static_cast<std::size_t>(BN_num_bytes(number)));
        BN_bn2bin(number, out.data());
        BN_clear_free(number);
        return encodeBase64URL(out);
    }

    // The caller picks the kid, so the same key pair can be presented under different names,
    // including one that does not match the import.
    NativeValue jwk(const std::string& kid) const {
        return NativeValue(NativeValue::Object{{"kty", "RSA"},
                                               {"kid", kid},
                                               {"n", parameter(OSSL_PKEY_PARAM_RSA_N)},
                                               {"e", parameter(OSSL_PKEY_PARAM_RSA_E)},
                                               {"d", parameter(OSSL_PKEY_PARAM_RSA_D)},
                                               {"p", parameter(OSSL_PKEY_PARAM_RSA_FACTOR1)},
                                               {"q", parameter(OSSL_PKEY_PARAM_RSA_FACTOR2)},
                                               {"dp", parameter(OSSL_PKEY_PARAM_RSA_EXPONENT1)},
                                               {"dq", parameter(OSSL_PKEY_PARAM_RSA_EXPONENT2)},
                                               {"qi", parameter(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)}});
    }

    // The JSON must fit into one RSA block: with a 256-byte modulus, OAEP leaves 256 - 2 * 32 - 2
    // = 190 bytes for SHA-256 and 214 for SHA-1. A JSON Web Key with a 32-byte symmetric key fits;
    // an RSA private key would not.
    NativeEnvelope encrypt(const NativeValue& value, bool sha256, const std::string& kid) const {
        const std::string plaintext = writeNativeValue(value);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
        const EVP_MD* md = sha256 ? EVP_sha256() : EVP_sha1();
        EVP_PKEY_encrypt_init(context.get());
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), md);
        // MGF1 gets the same digest as the label hash, matching what RSAPrivateKey::decrypt
        // expects.
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), md);
        // The first call, with a null output, only reports the buffer size needed; the second
        // encrypts and sets the length actually written.
        std::size_t length = 0;
        EVP_PKEY_encrypt(context.get(), nullptr, &length, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                         plaintext.size());
        Bytes out(length);
        EXPECT_EQ(EVP_PKEY_encrypt(context.get(), out.data(), &length,
                                   reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
                  1);
        out.resize(length);
        return NativeEnvelope{"b5+jwk+json", encodeBase64URL(out), sha256 ? "RSA-OAEP-256" : "RSA-OAEP",
                              std::nullopt, kid};
    }
};

// The key length is not checked, so that tests can build keys of 31 or 33 bytes.
NativeValue octJWK(const std::string& kid, const Bytes& key) {
    return NativeValue(NativeValue::Object{{"kty", "oct"}, {"kid", kid}, {"k", encodeBase64URL(key)}});
}

class KeyringTest : public ::testing::Test {
protected:
    // The members are initialized before this body runs, so master is already filled although it
    // is declared further down.
    KeyringTest() { keyring.aes.emplace("mp", SecretBytes(ByteView(master))); }

    // The kid is only a label here: the master key encrypts whatever name is given, which lets a
    // test address an envelope to a key that did not seal it.
    NativeEnvelope sealed(const NativeValue& value, const std::string& kid = "mp") const {
        return seal(value, master, kid);
    }

    Bytes master = Bytes(32, 0x42);
    NativeKeyring keyring;
};

TEST_F(KeyringTest, SealThenOpenAndTamperedEnvelopes) {
    const NativeValue value(NativeValue::Object{{"secret", "value"}, {"n", 7}});
    const NativeEnvelope envelope = sealed(value);
    EXPECT_EQ(open(envelope, master, "mp"), value);
    EXPECT_EQ(decrypt(keyring, envelope), value);
    const NativeEnvelope again = sealed(value);
    // Sealing the same value twice must use a fresh nonce, because reusing one under the same
    // AES-GCM key breaks both secrecy and authentication.
    EXPECT_NE(again.iv, envelope.iv);
    EXPECT_NE(again.data, envelope.data);

    // Swaps one character for another of the alphabet, so the text keeps its length and the change
    // should surface at the tag check, not in the decoder.
    const auto flipped = [](std::string text, std::size_t at) {
        text[at] = text[at] == 'A' ? 'B' : 'A';
        return text;
    };
    struct Case {
        std::string name;
        std::function<void(NativeEnvelope&)> change;
        std::string expected;
    };
    // The plaintext is 24 bytes, so data holds 40 with the tag, or 54 unpadded characters. The
    // last character has 4 unused bits that must stay zero; the tag is therefore altered three
    // from the end, in byte 38. The algorithm selects which key map is searched, so an RSA
    // algorithm with the kid "mp" finds no key and gives locked, as does an unknown algorithm.
    const std::vector<Case> cases = {
        {"content type", [](NativeEnvelope& e) { e.cty = "b5+jwk"; }, "invalidResponse"},
        {"unknown kid", [](NativeEnvelope& e) { e.kid = "other"; }, "locked"},
        {"no iv", [](NativeEnvelope& e) { e.iv.reset(); }, "invalidResponse"},
        {"iv of 11 bytes", [](NativeEnvelope& e) { e.iv = encodeBase64URL(Bytes(11, 1)); }, "invalidResponse"},
        {"iv of 13 bytes", [](NativeEnvelope& e) { e.iv = encodeBase64URL(Bytes(13, 1)); }, "invalidResponse"},
        {"data of 15 bytes", [](NativeEnvelope& e) { e.data = encodeBase64URL(Bytes(15, 1)); }, "invalidResponse"},
        {"data not base64", [](NativeEnvelope& e) { e.data += "*"; }, "invalidResponse"},
        {"tag altered", [&](NativeEnvelope& e) { e.data = flipped(e.data, e.data.size() - 3); }, "tag"},
        {"ciphertext altered", [&](NativeEnvelope& e) { e.data = flipped(e.data, 2); }, "tag"},
        {"nonce altered", [&](NativeEnvelope& e) { e.iv = flipped(*e.iv, 1); }, "tag"},
        {"RSA algorithm on a symmetric kid", [](NativeEnvelope& e) { e.enc = "RSA-OAEP-256"; }, "locked"},
        {"unknown algorithm", [](NativeEnvelope& e) { e.enc = "A128GCM"; }, "locked"},
    };
    for (const auto& c : cases) {
        NativeEnvelope changed = envelope;
        c.change(changed);
        EXPECT_EQ(outcome([&] { (void)decrypt(keyring, changed); }), c.expected) << c.name;
    }
    EXPECT_EQ(outcome([&] { (void)open(envelope, Bytes(31, 0x42), "mp"); }), "invalidResponse");
    // open() is handed its key directly, so a kid that differs is a bad envelope; decrypt() looks
    // the kid up and reports locked for an unknown one.
    EXPECT_EQ(outcome([&] { (void)open(envelope, master, "other"); }), "invalidResponse");
    EXPECT_EQ(outcome([&] { (void)seal(value, Bytes(33, 1), "mp"); }), "invalidResponse");
}

TEST_F(KeyringTest, EnvelopeJSONNeedsTheFourTextsAndReadsIvAsOptional) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"cty":"c","data":"d","enc":"e","kid":"k"})", "ok"},
        {R"({"cty":"c","data":"d","enc":"e","kid":"k","iv":null,"extra":[1]})", "ok"},
        {R"({"cty":"c","data":"d","enc":"e"})", "json"},
        {R"({"cty":"c","data":5,"enc":"e","kid":"k"})", "json"},
        {R"({"cty":"c","data":"d","enc":"e","kid":"k","iv":3})", "json"},
        {R"(null)", "json"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(outcome([&text = text] { (void)readNativeEnvelope(std::string_view(text)); }), expected) << text;
    }
    EXPECT_EQ(outcome([] { (void)envelopeFromValue(NativeValue(nullptr)); }), "json");
}

TEST_F(KeyringTest, SymmetricKeyImportFilesTheKeyUnderItsOwnKid) {
    const Bytes key(32, 0x07);
    // Two kids are involved: the envelope's "mp" selects the key that opens it, and the kid inside
    // the decrypted JSON Web Key names the new entry.
    importSymmetricKey(keyring, sealed(octJWK("vault-key", key)), std::nullopt);
    ASSERT_TRUE(keyring.aes.contains("vault-key"));
    EXPECT_EQ(Bytes(keyring.aes.at("vault-key").begin(), keyring.aes.at("vault-key").end()), key);

    struct Case {
        std::string name;
        NativeValue jwk;
        std::optional<std::string> expectedKid;
    };
    const std::vector<Case> refused = {
        {"other expected kid", octJWK("k1", key), std::string("k2")},
        {"31-byte key", octJWK("k1", Bytes(31, 1)), std::nullopt},
        {"33-byte key", octJWK("k1", Bytes(33, 1)), std::nullopt},
        {"kty RSA", NativeValue(NativeValue::Object{{"kty", "RSA"}, {"kid", "k1"}, {"k", encodeBase64URL(key)}}),
         std::nullopt},
        {"no k", NativeValue(NativeValue::Object{{"kty", "oct"}, {"kid", "k1"}}), std::nullopt},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(outcome([&] { importSymmetricKey(keyring, sealed(c.jwk), c.expectedKid); }), "invalidResponse")
            << c.name;
        // A refused import must leave no entry behind under the kid it carried.
        EXPECT_FALSE(keyring.aes.contains("k1")) << c.name;
    }
}

TEST_F(KeyringTest, PrivateKeyImportAndBothOAEPDigests) {
    const RSAKey& rsa = RSAKey::shared();
    importPrivateKey(keyring, sealed(rsa.jwk("keyset")), "keyset");
    ASSERT_TRUE(keyring.rsa.contains("keyset"));
    const NativeValue message(NativeValue::Object{{"m", "hello"}});
    EXPECT_EQ(decrypt(keyring, rsa.encrypt(message, false, "keyset")), message);
    EXPECT_EQ(decrypt(keyring, rsa.encrypt(message, true, "keyset")), message);

    // The wrong digest, a tampered ciphertext, and an "A256GCM" envelope whose kid
    // is only an RSA key.
    NativeEnvelope wrongDigest = rsa.encrypt(message, true, "keyset");
    // Only the label changes; the ciphertext is still made with SHA-256, so the OAEP check under
    // SHA-1 fails.
    wrongDigest.enc = "RSA-OAEP";
    EXPECT_EQ(outcome([&] { (void)decrypt(keyring, wrongDigest); }), "invalidResponse");
    NativeEnvelope tampered = rsa.encrypt(message, true, "keyset");
    tampered.data[10] = tampered.data[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(outcome([&] { (void)decrypt(keyring, tampered); }), "invalidResponse");
    // The kid exists, but only among the RSA keys, and A256GCM searches the symmetric ones.
    NativeEnvelope symmetricOnRSA = sealed(message, "keyset");
    EXPECT_EQ(outcome([&] { (void)decrypt(keyring, symmetricOnRSA); }), "locked");

    // A 2040-bit modulus, another kid, another kty, a missing member.
    const auto changed = [&](const std::string& name, NativeValue replacement) {
        // The kid already matches the one passed to the import, so each refusal comes from the
        // replaced member alone.
        NativeValue jwk = rsa.jwk("other");
        (*jwk.mutableObject())[name] = std::move(replacement);
        return jwk;
    };
    // 255 bytes with the top bit set make exactly 255 * 8 = 2040 bits, one byte short of 2048.
    const Bytes shortModulus(255, 0xC1);
    const std::vector<std::pair<std::string, NativeValue>> refused = {
        {"2040-bit modulus", changed("n", encodeBase64URL(shortModulus))},
        {"kid differs", rsa.jwk("different")},
        {"kty oct", changed("kty", "oct")},
        {"d missing", changed("d", nullptr)},
        {"p not base64", changed("p", "***")},
    };
    for (const auto& [name, jwk] : refused) {
        EXPECT_EQ(outcome([&, &jwk = jwk] { importPrivateKey(keyring, sealed(jwk), "other"); }), "invalidResponse") << name;
        EXPECT_FALSE(keyring.rsa.contains("other")) << name;
    }
}

// A vault key wrapped for the keyset's RSA key is decrypted once per envelope
// and key object; every other import (another envelope, the RSA key imported
// again) decrypts, and a kept key still answers to the expected kid.
TEST_F(KeyringTest, AWrappedVaultKeyIsDecryptedOncePerEnvelopeAndKey) {
    const RSAKey& rsa = RSAKey::shared();
    importPrivateKey(keyring, sealed(rsa.jwk("keyset")), "keyset");
    const Bytes vaultKey(32, 0x5A);
    const NativeEnvelope wrapped = rsa.encrypt(octJWK("vault-key", vaultKey), true, "keyset");
    const auto decryptionsDuring = [](const auto& body) {
        // The counter covers the whole process and earlier tests have raised it, so only the
        // difference around the body means anything.
        const std::size_t before = RSAPrivateKey::decryptions();
        body();
        return RSAPrivateKey::decryptions() - before;
    };
    const auto stored = [&] { return Bytes(keyring.aes.at("vault-key").begin(), keyring.aes.at("vault-key").end()); };

    EXPECT_EQ(decryptionsDuring([&] { importSymmetricKey(keyring, wrapped, std::nullopt); }), 1u);
    EXPECT_EQ(stored(), vaultKey);
    // Removing the symmetric key proves that the next import puts it back from the kept copy
    // without an RSA operation.
    keyring.aes.erase("vault-key");
    EXPECT_EQ(decryptionsDuring([&] { importSymmetricKey(keyring, wrapped, "vault-key"); }), 0u);
    EXPECT_EQ(stored(), vaultKey);
    // The expected kid is compared for a kept key too, so reuse cannot skip that check.
    EXPECT_EQ(outcome([&] { importSymmetricKey(keyring, wrapped, "another-kid"); }), "invalidResponse");

    // OAEP is randomized, so wrapping the same vault key again gives different ciphertext, hence
    // different envelope JSON and no match among the kept keys.
    const NativeEnvelope rewrapped = rsa.encrypt(octJWK("vault-key", vaultKey), true, "keyset");
    EXPECT_EQ(decryptionsDuring([&] { importSymmetricKey(keyring, rewrapped, std::nullopt); }), 1u);
    // The key material is identical, but the import makes a new key object; sameKey compares
    // objects, so the entry kept for the old one no longer applies.
    importPrivateKey(keyring, sealed(rsa.jwk("keyset")), "keyset");
    EXPECT_EQ(decryptionsDuring([&] { importSymmetricKey(keyring, wrapped, std::nullopt); }), 1u);
    EXPECT_EQ(stored(), vaultKey);

    // The altered text matches no kept envelope, so it goes through RSA decryption and fails
    // there.
    NativeEnvelope tampered = wrapped;
    tampered.data[10] = tampered.data[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(outcome([&] { importSymmetricKey(keyring, tampered, std::nullopt); }), "invalidResponse");
    keyring.clear();
    EXPECT_TRUE(keyring.unwrapped.empty());
}

TEST(DERInteger, EncodesUnsignedBigEndianAsPositiveIntegers) {
    const auto der = [](Bytes input) {
        SecretBytes out;
        detail::appendDERInteger(input, out);
        return Bytes(out.begin(), out.end());
    };
    // AQAB is the common public exponent 65537, bytes 01 00 01; the tag 02 and the length 03 go in
    // front.
    EXPECT_EQ(der(decodeBase64URL("AQAB", 3)), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));
    // A set top bit would make the INTEGER negative, so 00 goes in front and the length becomes 2.
    EXPECT_EQ(der(Bytes{0x80}), (Bytes{0x02, 0x02, 0x00, 0x80}));
    EXPECT_EQ(der(Bytes{0x00, 0x00, 0x7F}), (Bytes{0x02, 0x01, 0x7F}));
    EXPECT_EQ(der(Bytes{}), (Bytes{0x02, 0x01, 0x00}));
    // 256 bytes of FF need the extra 00, giving 257 = 0x0101; lengths above 127 use the long form,
    // where 82 announces two length bytes.
    const Bytes large = der(Bytes(256, 0xFF));
    EXPECT_EQ(Bytes(large.begin(), large.begin() + 5), (Bytes{0x02, 0x82, 0x01, 0x01, 0x00}));
    // 200 is C8, which fits one length byte but exceeds 127, so 81 precedes it.
    SecretBytes content(200);
    const SecretBytes sequence = detail::derSequence(content);
    EXPECT_EQ(Bytes(sequence.begin(), sequence.begin() + 3), (Bytes{0x30, 0x81, 0xC8}));
}

}  // namespace
}  // namespace velthor::core::vault
