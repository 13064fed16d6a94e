// Node, private and pre-shared keys: text forms, clamping, the disco key,
// tunnel addresses, the byte helpers, the JSON coding and FernhopError.

#include "base/hex.hpp"
#include "fernhop/keys/node_keys.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fernhop/fernhop_error.hpp"
#include "fernhop/keys/fernhop_crypto.hpp"
#include "fernhop/test_util.hpp"

namespace velthor::fernhop {
namespace {

using testing::codeOf;
using testing::hex;
using testing::toHex;

// These 64 lower-case digits spell the bytes 0x00 to 0x1f in order. As a private key they do not
// survive unchanged: clamping turns the last byte 0x1f into 0x5f, while the first byte 0x00
// already has its low three bits clear.
const std::string kDigits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Reduces a throwing call to its error code, so the tests compare codes and do not depend on
// message text.
FernhopError::Code errorOf(const std::function<void()>& body) {
    return codeOf<FernhopError>(body);
}

TEST(NodeKeyText, PublicKeyTextForms) {
    std::string upper = kDigits;
    // The cast to unsigned char matters because std::toupper is undefined for negative char
    // values. Upper-case digits must parse, yet the key prints in lower case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto key = NodePublicKey::fromText("nodekey:" + upper);
    EXPECT_EQ(key.description(), "nodekey:" + kDigits);
    // 8 characters of prefix plus 64 digits for 32 bytes.
    EXPECT_EQ(key.description().size(), 72u);
    EXPECT_EQ(NodePublicKey::fromText(key.description()), key);

    // Each entry breaks one rule. The first three give 31 bytes, an odd digit count and 33 bytes.
    // The space and the "g" replace the digit at index 10, so the length stays right and only the
    // character is wrong. The last non-empty entry ends in a two-byte UTF-8 character: 62 + 2 is
    // 64 bytes again, so a length check alone would let it through.
    const std::string refused[] = {
        "nodekey:" + kDigits.substr(0, 62),
        "nodekey:" + kDigits.substr(0, 63),
        "nodekey:" + kDigits + "00",
        "nodekey:" + kDigits.substr(0, 10) + " " + kDigits.substr(11),
        "nodekey:" + kDigits.substr(0, 10) + "g" + kDigits.substr(11),
        " nodekey:" + kDigits,
        "NODEKEY:" + kDigits,
        "privkey:" + kDigits,
        "nodekey:" + kDigits.substr(0, 62) + "\xc3\xa9",
        "",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(errorOf([&] { NodePublicKey::fromText(text); }), FernhopError::Code::invalidKey);
    }
}

TEST(NodeKeyText, EachTypeAcceptsOnlyItsOwnPrefix) {
    // The digits are valid in both refusals here, so only the prefix can be the cause.
    EXPECT_EQ(errorOf([&] { NodePrivateKey::fromEncodedText("nodekey:" + kDigits); }), FernhopError::Code::invalidKey);
    EXPECT_EQ(errorOf([&] { PresharedKey::fromEncodedText("privkey:" + kDigits); }), FernhopError::Code::invalidKey);
    EXPECT_EQ(PresharedKey::fromEncodedText("psk:" + kDigits).encodedText(), "psk:" + kDigits);
    EXPECT_EQ(PresharedKey::fromEncodedText("psk:" + kDigits).encodedText().size(), 68u);
    // An all-zero pre-shared key is a valid key value.
    EXPECT_TRUE(isAllZero(PresharedKey::fromEncodedText("psk:" + std::string(64, '0')).rawValue()));
}

TEST(NodeKeyValues, ConstructionRefusesOtherLengths) {
    // Empty input, and one byte either side of the required 32.
    for (const std::size_t size : {0u, 31u, 33u}) {
        SCOPED_TRACE(size);
        const Bytes bytes(size, 1);
        EXPECT_EQ(errorOf([&] { NodePublicKey key(bytes); }), FernhopError::Code::invalidKey);
        EXPECT_EQ(errorOf([&] { NodePrivateKey key(bytes); }), FernhopError::Code::invalidKey);
        EXPECT_EQ(errorOf([&] { PresharedKey key(bytes); }), FernhopError::Code::invalidKey);
    }
}

TEST(NodeKeyValues, PrivateKeysAreClamped) {
    const NodePrivateKey ones(Bytes(32, 0xFF));
    // Clamping clears the low three bits of the first byte (0xff to 0xf8), then clears the top bit
    // of the last byte and sets the next one (0xff to 0x7f).
    EXPECT_EQ(toHex(ones.rawValue()), "f8" + std::string(60, 'f') + "7f");
    const NodePrivateKey zeros(Bytes(32, 0));
    EXPECT_EQ(ones.encodedText().size(), 72u);
    // Zero input shows the bit that clamping sets: the last byte becomes 0x40, so a private key is
    // never all zero.
    EXPECT_EQ(zeros.encodedText(), "privkey:" + std::string(62, '0') + "40");
    // Clamping is idempotent: the encoded form reads back to the same bytes.
    const NodePrivateKey again = NodePrivateKey::fromEncodedText(ones.encodedText());
    EXPECT_EQ(toHex(again.rawValue()), toHex(ones.rawValue()));
    // Pre-shared keys are not clamped.
    EXPECT_EQ(toHex(PresharedKey(Bytes(32, 0xFF)).rawValue()), std::string(64, 'f'));
}

TEST(NodeKeyValues, PublicAndDiscoKeys) {
    const NodePrivateKey key = NodePrivateKey::generate();
    const auto& raw = key.rawValue();
    EXPECT_EQ(raw[0] & 0x07, 0);
    // One mask checks both high bits: bit 7 clear and bit 6 set.
    EXPECT_EQ(raw[31] & 0xC0, 0x40);
    EXPECT_EQ(key.publicKey().bytes().size(), 32u);
    EXPECT_EQ(toHex(key.publicKey().rawValue()), toHex(FernhopCrypto::x25519PublicKey(raw)));

    const auto disco = key.discoPrivateKey();
    // The derivation has no random part, so a second call must give the same bytes.
    EXPECT_EQ(toHex(disco), toHex(key.discoPrivateKey()));
    EXPECT_EQ(disco[0] & 0x07, 0);
    EXPECT_EQ(disco[31] & 0x80, 0);
    EXPECT_EQ(disco[31] & 0x40, 0x40);
    EXPECT_NE(toHex(disco), toHex(raw));
    EXPECT_EQ(key.discoPublicKey(), FernhopCrypto::x25519PublicKey(disco));
    EXPECT_NE(toHex(NodePrivateKey::generate().discoPrivateKey()), toHex(disco));

    // The derivation is HMAC-SHA256 keyed with the clamped node key over the
    // 41-byte label, then clamped. Independent values, from Python:
    //   k = bytearray(range(32)); k[0] &= 0xF8; k[31] = (k[31] & 0x7F) | 0x40
    //   d = bytearray(hmac.new(bytes(k), b"fernhop-disco-key-from-node-key/velthor/1", hashlib.sha256).digest())
    //   d[0] &= 0xF8; d[31] = (d[31] & 0x7F) | 0x40
    //   X25519PrivateKey.from_private_bytes(bytes(d)).public_key()  # (pyca/cryptography)
    const NodePrivateKey fixed(hex(kDigits));
    // The HMAC key here ends in 0x5f, not 0x1f, because the node key is clamped first. The result
    // is clamped as well: 0x50 has its low three bits clear, and 0x68 has bit 7 clear and bit 6
    // set.
    EXPECT_EQ(toHex(fixed.discoPrivateKey()), "5078e1b0aa3d4ca1cb56e335aefe91c34851d62938afb827d9bcc460bcab154b");
    EXPECT_EQ(toHex(fixed.discoPublicKey()), "db25dafa389a6c22bce59b254ce27ef7e8b8f8cf24261f6381bc5fddd6f17207");
}

TEST(NodeKeyValues, CopiesAreIndependent) {
    const NodePrivateKey key = NodePrivateKey::generate();
    NodePrivateKey copy = key;
    EXPECT_EQ(toHex(copy.rawValue()), toHex(key.rawValue()));
    // Equal bytes would also be seen through a shared buffer, so the addresses are compared too.
    EXPECT_NE(copy.rawValue().data(), key.rawValue().data());
}

TEST(NodeKeyValues, PresharedKeyEquality) {
    Bytes bytes(32, 0x42);
    const PresharedKey a(bytes);
    EXPECT_EQ(a, PresharedKey(bytes));
    // Changes only the last byte, 0x42 to 0x43, so a comparison that stops early would fail here.
    bytes[31] ^= 1;
    EXPECT_FALSE(a == PresharedKey(bytes));
}

TEST(NodeKeyValues, TunnelAddress) {
    Bytes raw(32, 0xEE);
    // Bytes 0 to 9 become 1 to 10 and the rest stay 0xee, so a byte taken from beyond the first
    // ten would show in the address.
    for (std::uint8_t i = 0; i < 10; ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
    const auto address = NodePublicKey(raw).tunnelAddress();
    // A fixed 6-byte prefix plus the first 10 key bytes makes the 16 bytes of an IPv6 address.
    EXPECT_EQ(toHex(address), "fd7a115ca1e0" "0102030405060708090a");
}

TEST(ByteHelpers, HexAndZero) {
    EXPECT_EQ(base::encodeHex({}), "");
    EXPECT_EQ(base::encodeHex(Bytes{0x00, 0xAB, 0x0F}), "00ab0f");
    // Empty text decodes to an empty value, which differs from the missing value that marks a
    // failure.
    EXPECT_EQ(base::decodeHex(""), Bytes{});
    EXPECT_EQ(base::decodeHex("00aBFf"), (Bytes{0x00, 0xAB, 0xFF}));
    EXPECT_FALSE(base::decodeHex("abc").has_value());
    EXPECT_FALSE(base::decodeHex("0g").has_value());
    // The length is even, so the refusal must come from the space itself.
    EXPECT_FALSE(base::decodeHex(" 0").has_value());
    EXPECT_FALSE(base::decodeHex("\xc3\xa9").has_value());

    EXPECT_TRUE(isAllZero({}));
    EXPECT_TRUE(isAllZero(Bytes(32, 0)));
    Bytes last(32, 0);
    // Only the last byte is set, so the scan has to reach the end.
    last[31] = 1;
    EXPECT_FALSE(isAllZero(last));
}

TEST(KeyCoding, JsonStrings) {
    const NodePublicKey key = NodePrivateKey::generate().publicKey();
    const nlohmann::json encoded = key;
    EXPECT_EQ(encoded, key.description());
    EXPECT_EQ(encoded.get<NodePublicKey>(), key);

    const NodePrivateKey priv(hex(kDigits));
    const nlohmann::json encodedPrivate = priv;
    EXPECT_EQ(encodedPrivate.get<std::string>(), priv.encodedText());
    // Compares with the clamped bytes of priv, not with kDigits.
    EXPECT_EQ(toHex(encodedPrivate.get<NodePrivateKey>().rawValue()), toHex(priv.rawValue()));

    const PresharedKey psk(hex(kDigits));
    const nlohmann::json encodedPsk = psk;
    EXPECT_EQ(encodedPsk.get<PresharedKey>(), psk);

    // Not a string: the JSON library's own error; a wrong string: invalidKey.
    EXPECT_THROW(nlohmann::json(5).get<NodePublicKey>(), nlohmann::json::type_error);
    // The prefix is right but only one byte follows.
    EXPECT_EQ(errorOf([] { nlohmann::json("psk:00").get<PresharedKey>(); }), FernhopError::Code::invalidKey);
    // Well-formed text of another key type is refused by its prefix.
    EXPECT_EQ(errorOf([&] { nlohmann::json(psk.encodedText()).get<NodePublicKey>(); }),
              FernhopError::Code::invalidKey);
}

TEST(KeySetTest, InsertRemoveContainsFromManyThreads) {
    KeySet set;
    std::vector<NodePublicKey> keys;
    for (int i = 0; i < 8; ++i) keys.push_back(NodePrivateKey::generate().publicKey());
    std::vector<std::thread> threads;
    for (const auto& key : keys) {
        // The set is shared by reference and the key is copied. Each thread touches only its own
        // key, so its contains check holds whatever the others do.
        threads.emplace_back([&set, key] {
            for (int round = 0; round < 200; ++round) {
                set.insert(key);
                // A repeated insert must not count twice, since the single remove below has to
                // undo both.
                set.insert(key);
                EXPECT_TRUE(set.contains(key));
                set.remove(key);
            }
            set.insert(key);
        });
    }
    // All threads must finish before the set is checked, and destroying a joinable std::thread
    // would end the program.
    for (auto& thread : threads) thread.join();
    for (const auto& key : keys) EXPECT_TRUE(set.contains(key));
    set.remove(keys[0]);
    // Removing an absent key must do nothing.
    set.remove(keys[0]);
    EXPECT_FALSE(set.contains(keys[0]));
}

TEST(FernhopErrorTest, EqualityAndCases) {
    EXPECT_EQ(FernhopError(FernhopErrorCode::invalidAddress, "a"), FernhopError(FernhopErrorCode::invalidAddress, "a"));
    // Equality covers both parts: here the code matches and the detail differs, and in the next
    // check the reverse.
    EXPECT_FALSE(FernhopError(FernhopErrorCode::invalidAddress, "a") == FernhopError(FernhopErrorCode::invalidAddress, "b"));
    EXPECT_FALSE(FernhopError(FernhopErrorCode::invalidAddress, "a") == FernhopError(FernhopErrorCode::unsupported, "a"));
    EXPECT_EQ(FernhopError(FernhopError::Code::closed), FernhopError(FernhopError::Code::closed));
    EXPECT_FALSE(FernhopError(FernhopError::Code::closed) == FernhopError(FernhopError::Code::timedOut));
    // Pins the numeric value, so reordering the enumerators or inserting one earlier shows up
    // here.
    EXPECT_EQ(static_cast<int>(FernhopError::Code::bufferFull), 10);
    EXPECT_EQ(FernhopError(FernhopErrorCode::invalidAddress, "missing region").detail(), "missing region");
}

}  // namespace
}  // namespace velthor::fernhop
