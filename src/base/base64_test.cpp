#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velthor::base {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 167 + 13) ^ (i >> 1));
    }
    return bytes;
}

struct Vector {
    std::string bytes;
    std::string standard;
    std::string url;
};

// RFC 4648 section 10 test vectors, plus bytes whose standard text holds "+" and "/".
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF\xBF", "+/+/", "-_-_"},
    {"\xFB\xFF", "+/8=", "-_8"},
};

TEST(Base64Test, EncodesStandardAndUrlFormsOfKnownVectors) {
    for (const auto& vector : kVectors) {
        const Bytes bytes = bytesOf(vector.bytes);
        EXPECT_EQ(encodeBase64(bytes), vector.standard);
        EXPECT_EQ(encodeBase64URL(bytes), vector.url);
        EXPECT_EQ(decodeBase64(vector.standard), bytes) << vector.standard;
        EXPECT_EQ(decodeBase64URL(vector.url), bytes) << vector.url;
        const std::string unpadded = vector.standard.substr(0, vector.standard.find('='));
        EXPECT_EQ(encodeBase64(bytes, Base64Form::standardUnpadded), unpadded);
        SecretBytes secret(std::string_view("stale"));
        ASSERT_TRUE(decodeBase64(vector.standard, secret)) << vector.standard;
        EXPECT_EQ(Bytes(secret.begin(), secret.end()), bytes);
    }
}

TEST(Base64Test, UrlTextLengthsOfProtocolValues) {
    EXPECT_EQ(encodeBase64URL(pattern(32)).size(), 43u);  // request id, SHA-256 digest
    EXPECT_EQ(encodeBase64URL(pattern(65)).size(), 87u);  // X9.63 public key
    EXPECT_EQ(encodeBase64URL(pattern(64)).size(), 86u);  // raw signature
}

TEST(Base64Test, UrlTextUsesOnlyTheUrlAlphabetAndRoundTrips) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t size = 1; size <= 200; ++size) {
        const Bytes bytes = pattern(size);
        const std::string text = encodeBase64URL(bytes);
        EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos) << text;
        EXPECT_EQ(text.size(), 4 * (size / 3) + (size % 3 == 0 ? 0 : size % 3 + 1));
        EXPECT_NE(text.size() % 4, 1u);
        EXPECT_EQ(decodeBase64URL(text), bytes);
        EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes);
    }
}

TEST(Base64Test, StandardDecoderRefusesEverythingButPaddedStandardText) {
    const char* refused[] = {
        "Zg",         // padding missing
        "Zg=",        // length not a multiple of 4
        "Zm9vYg",     // padding missing
        "-_-_",       // url-safe alphabet
        "Zm9v\n",     // line break
        "Zm 9v",      // space
        " Zm9v",      // leading space
        "Z===",       // three padding characters
        "====",       // only padding
        "=Zm9",       // padding first
        "Zg==Zg==",   // padding inside
        "Zm=v",       // padding inside a group
        "Zm9!",       // not in the alphabet
    };
    for (const char* text : refused) {
        EXPECT_FALSE(decodeBase64(text).has_value()) << text;
        SecretBytes secret(std::string_view("stale"));
        EXPECT_FALSE(decodeBase64(text, secret)) << text;
        EXPECT_TRUE(secret.empty()) << "a refused text leaves nothing behind: " << text;
    }
    EXPECT_EQ(decodeBase64(""), Bytes{});
}

TEST(Base64Test, UnpaddedUrlDecoderRefusesWhatTheIdentityReaderMustRefuse) {
    // The empty text is the empty byte string; readers that need a value
    // (identity keys, relay ids) refuse it themselves.
    EXPECT_EQ(decodeBase64URL(""), Bytes{});
    const char* refused[] = {
        "Zg==",      // padding
        "Zg=",       // padding
        "+_-_",      // standard character
        "-_/_",      // standard character
        "Zm9 v",     // space
        "A",         // length 4k + 1
        "Zm9vY",     // length 4k + 1
        "Zm9v\xC3\xA9",  // outside the alphabet
    };
    for (const char* text : refused) {
        EXPECT_FALSE(decodeBase64URL(text).has_value()) << text;
        EXPECT_FALSE(isBase64URLText(text) && std::string_view(text).size() % 4 != 1) << text;
    }
}

}  // namespace
}  // namespace velthor::base
