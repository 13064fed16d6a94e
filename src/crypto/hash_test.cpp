#include "crypto/hash.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/random.hpp"
#include "crypto/test_support.hpp"

namespace velthor::crypto {
namespace {

using test::fromHex;
using test::text;
using test::toHex;

TEST(Sha256Test, KnownDigests) {
    EXPECT_EQ(toHex(sha256(text("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(toHex(sha256(text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(toHex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256Test, IncrementalMatchesOneShotAtEverySplit) {
    const Bytes data = randomBytes(200);
    const Sha256Digest expected = sha256(data);
    for (std::size_t split = 0; split <= data.size(); split += 7) {
        Sha256 hasher;
        hasher.update(ByteView(data).first(split));
        hasher.update(ByteView(data).subspan(split));
        EXPECT_EQ(hasher.finish(), expected) << "split at " << split;
    }
    // finish() leaves the object ready for a new message; a moved-to object works.
    Sha256 hasher;
    hasher.update(text("ignored"));
    (void)hasher.finish();
    Sha256 moved = std::move(hasher);
    moved.update(data);
    EXPECT_EQ(moved.finish(), expected);
}

struct HmacVector {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;  // may be a prefix (truncated output)
};

TEST(HmacSha256Test, Rfc4231) {
    const HmacVector vectors[] = {
        {"case 1", test::repeated(0x0b, 20), test::bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", fromHex("4a656665"), fromHex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", test::repeated(0xaa, 20), test::repeated(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", test::sequence(0x01, 25), test::repeated(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 5 (truncated)", test::repeated(0x0c, 20), fromHex("546573742057697468205472756e636174696f6e"),
         "a3b6167473100ee06e0c796c2955552b"},
        {"case 6", test::repeated(0xaa, 131),
         test::bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& v : vectors) {
        const std::string mac = toHex(hmacSha256(v.key, v.data));
        EXPECT_EQ(mac.substr(0, std::string(v.mac).size()), v.mac) << v.name;
    }
    constexpr std::string_view kCase7 =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
        "hashed before being used by the HMAC algorithm.";
    EXPECT_EQ(toHex(hmacSha256(test::repeated(0xaa, 131), text(kCase7))),
              "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

TEST(HmacSha256Test, KeyLengthsAroundTheBlockSizeMatchOpenSsl) {
    for (std::size_t keyLength : {0, 1, 32, 63, 64, 65, 128, 300}) {
        const Bytes key = randomBytes(keyLength);
        const Bytes data = randomBytes(keyLength + 17);
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int expectedLength = 0;
        const std::uint8_t dummy = 0;
        ASSERT_NE(HMAC(EVP_sha256(), key.empty() ? &dummy : key.data(), static_cast<int>(key.size()), data.data(),
                       data.size(), expected, &expectedLength),
                  nullptr);
        EXPECT_EQ(toHex(hmacSha256(key, data)), toHex(ByteView(expected, expectedLength))) << keyLength;
    }
    // A key longer than the block is replaced by its digest.
    const Bytes longKey = randomBytes(65);
    EXPECT_EQ(hmacSha256(longKey, text("m")), hmacSha256(sha256(longKey), text("m")));
}

struct HkdfVector {
    const char* name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::size_t length;
    const char* prk;
    const char* okm;
};

TEST(HkdfTest, Rfc5869) {
    const HkdfVector vectors[] = {
        {"A.1", test::repeated(0x0b, 22), test::sequence(0x00, 13), test::sequence(0xf0, 10), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2", test::sequence(0x00, 80), test::sequence(0x60, 80), test::sequence(0xb0, 80), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3", test::repeated(0x0b, 22), {}, {}, 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& v : vectors) {
        const SecretBytes prk = hkdfExtract(v.salt, v.ikm);
        EXPECT_EQ(toHex(prk), v.prk) << v.name;
        EXPECT_EQ(toHex(hkdfExpand(prk, v.info, v.length)), v.okm) << v.name;
        EXPECT_EQ(toHex(hkdf(v.salt, v.ikm, v.info, v.length)), v.okm) << v.name;
    }
}

TEST(HkdfTest, OutputLengthLimit) {
    const SecretBytes prk = hkdfExtract({}, text("ikm"));
    EXPECT_EQ(hkdfExpand(prk, {}, 255 * 32).size(), 255u * 32);
    EXPECT_EQ(hkdfExpand(prk, {}, 0).size(), 0u);
    EXPECT_EQ(test::errorOf([&] { (void)hkdfExpand(prk, {}, 255 * 32 + 1); }), CryptoErrorCode::invalidLength);
    // A shorter output is a prefix of a longer one.
    const SecretBytes long_ = hkdfExpand(prk, text("i"), 100);
    const SecretBytes short_ = hkdfExpand(prk, text("i"), 33);
    EXPECT_TRUE(std::equal(short_.begin(), short_.end(), long_.begin()));
}

}  // namespace
}  // namespace velthor::crypto
