/*
 * Checks the hash and the HMAC against fixed digests and against OpenSSL run on the same input,
 * with sizes chosen around the block edges. Two helpers wrap OpenSSL and report a failed call as a
 * test failure without stopping the test. Short unkeyed digests are compared with fixed strings,
 * since the unkeyed helper yields only the 32-byte form.
 */
#include "crypto/blake2s.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

#include "base/openssl_handles.hpp"
#include "crypto/random.hpp"
#include "crypto/test_support.hpp"

namespace velthor::crypto {
namespace {

using test::errorOf;
using test::text;
using test::toHex;

// OpenSSL's BLAKE2 implementations serve as the oracle for the hand-written one.
Bytes openSslMac(const char* macName, ByteView key, ByteView data, const char* digest, std::size_t size) {
    base::EvpMacPtr mac(EVP_MAC_fetch(nullptr, macName, nullptr));
    EXPECT_TRUE(mac);
    base::EvpMacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
    OSSL_PARAM params[2];
    std::size_t outSize = size;
    // The two MACs are configured differently: HMAC needs the name of its hash, while a null
    // digest selects the keyed BLAKE2s case, where the output size is the parameter.
    if (digest != nullptr) {
        params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0);
    } else {
        params[0] = OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outSize);
    }
    params[1] = OSSL_PARAM_construct_end();
    const std::uint8_t dummy = 0;
    // An empty view may hold a null pointer, which OpenSSL takes as no key being supplied rather
    // than as a key of length 0. The address of dummy lets the HMAC test run with an empty key.
    EXPECT_EQ(EVP_MAC_init(ctx.get(), key.empty() ? &dummy : key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx.get(), data.data(), data.size()), 1);
    Bytes out(64);
    std::size_t written = 0;
    EXPECT_EQ(EVP_MAC_final(ctx.get(), out.data(), &written, out.size()), 1);
    out.resize(written);
    return out;
}

Bytes openSslBlake2s256(ByteView data) {
    Bytes out(32);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_blake2s256(), nullptr), 1);
    return out;
}

// The sizes fall around multiples of the 64-byte block, where holding back the last block matters:
// 64 bytes must stay held, and 65 must release one block. 1000 bytes are 15 full blocks and 40
// bytes more.
constexpr std::size_t kDataSizes[] = {0, 1, 63, 64, 65, 127, 128, 129, 1000};

TEST(Blake2sTest, Rfc7693AppendixB) {
    EXPECT_EQ(toHex(blake2s(text("abc"), {}, 32)), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Blake2sTest, UnkeyedMatchesOpenSsl) {
    for (std::size_t size : kDataSizes) {
        const Bytes data = randomBytes(size);
        EXPECT_EQ(blake2s(data, {}, 32), openSslBlake2s256(data)) << size;
    }
}

TEST(Blake2sTest, UnkeyedShortOutputs) {
    // The output length is part of the parameter block: a short digest is not
    // a prefix of the 32-byte one.
    struct Vector {
        std::string_view data;
        std::size_t length;
        const char* digest;
    };
    const Vector vectors[] = {
        {"", 1, "a1"},
        {"abc", 1, "0d"},
        {"", 16, "64550d6ffe2c0a01a14aba1eade0200c"},
        {"abc", 16, "aa4938119b1dc7b87cbad0ffd200d0ae"},
        {"abc", 20, "5ae3b99be29b01834c3b508521ede60438f8de17"},
        {"abc", 31, "6ffb901930ebaf1d3cabe0b60c20de3bc9dd26269325629f1671304fe6bb26"},
    };
    for (const auto& v : vectors) EXPECT_EQ(toHex(blake2s(text(v.data), {}, v.length)), v.digest) << v.length;
}

TEST(Blake2sTest, KeyedMatchesOpenSslForEveryKeyAndOutputLength) {
    for (std::size_t keyLength = 1; keyLength <= 32; ++keyLength) {
        const Bytes key = randomBytes(keyLength);
        // Lengths 1, 17 and 31 cut the digest inside a 32-bit word. With 32 key lengths and 9 data
        // sizes this makes 1440 comparisons.
        for (std::size_t outLength : {1, 16, 17, 31, 32}) {
            for (std::size_t size : kDataSizes) {
                const Bytes data = randomBytes(size);
                EXPECT_EQ(blake2s(data, key, outLength), openSslMac("BLAKE2SMAC", key, data, nullptr, outLength))
                    << "key " << keyLength << " out " << outLength << " data " << size;
            }
        }
    }
}

TEST(Blake2sTest, ArgumentBounds) {
    EXPECT_EQ(errorOf([] { (void)blake2s({}, {}, 0); }), CryptoErrorCode::invalidLength);
    EXPECT_EQ(errorOf([] { (void)blake2s({}, {}, 33); }), CryptoErrorCode::invalidLength);
    EXPECT_EQ(errorOf([] { (void)blake2s({}, Bytes(33), 32); }), CryptoErrorCode::invalidLength);
    // The upper limits themselves, a 32-byte key and a 32-byte output, must still be accepted.
    EXPECT_EQ(blake2s({}, Bytes(32, 7), 32).size(), 32u);
}

TEST(HmacBlake2sTest, MatchesOpenSslHmac) {
    // A 64-byte key fills the HMAC block exactly, whereas keys of 65 and 200 bytes are hashed
    // first; length 0 leaves a block of zeros.
    for (std::size_t keyLength : {0, 1, 32, 63, 64, 65, 200}) {
        const Bytes key = randomBytes(keyLength);
        for (std::size_t size : {0, 1, 64, 200}) {
            const Bytes data = randomBytes(size);
            const auto mac = hmacBlake2s(key, data);
            EXPECT_EQ(Bytes(mac.begin(), mac.end()), openSslMac("HMAC", key, data, "BLAKE2S-256", 32))
                << "key " << keyLength << " data " << size;
        }
    }
}

}  // namespace
}  // namespace velthor::crypto
