/*
 * Hashes a message block by block into a digest of up to 32 bytes, and builds HMAC out of two such
 * hashes. One state object carries a hash from start to end: its constructor mixes in the lengths
 * and feeds the key, update() absorbs data in pieces of varying size, and finish() flushes the
 * held block and writes the digest. They all go through compress(), which reads the byte counter,
 * so its callers advance that counter first. A state serves one digest, because finish() does not
 * reset it.
 */
#include "crypto/blake2s.hpp"

#include <algorithm>

#include "base/byte_cursor.hpp"
#include "crypto/error.hpp"

namespace velthor::crypto {

using base::secureWipe;

namespace {

constexpr std::size_t kBlockSize = 64;
constexpr std::size_t kMaxOutput = 32;
constexpr std::size_t kMaxKey = 32;

constexpr std::array<std::uint32_t, 8> kIv{0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                           0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Row r gives the order in which round r consumes the sixteen message words. Each row is a
// permutation, so a round uses each word exactly once.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must stay within 1 to 31: with n = 0 the left shift would be by 32, which is undefined.
constexpr std::uint32_t rotr(std::uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// Incremental BLAKE2s (RFC 7693). The last block is held back until finish()
// because only it carries the final flag. The state is wiped on destruction,
// since a keyed hash holds key-derived words.
class Blake2sState {
public:
    Blake2sState(ByteView key, std::size_t outputLength) : outputLength_(outputLength) {
        if (outputLength < 1 || outputLength > kMaxOutput) {
            throw CryptoError(CryptoErrorCode::invalidLength, "BLAKE2s output length must be 1 to 32");
        }
        if (key.size() > kMaxKey) throw CryptoError(CryptoErrorCode::invalidLength, "BLAKE2s key too long");
        h_ = kIv;
        // Packs the parameters into the first chaining word, so a different key length or output
        // length starts from a different state. With a 32-byte key and a 32-byte output the mask
        // is 0x01012020, which turns 0x6A09E667 into 0x6B08C647.
        h_[0] ^= 0x01010000U ^ (static_cast<std::uint32_t>(key.size()) << 8) ^ static_cast<std::uint32_t>(outputLength);
        if (!key.empty()) {
            std::array<std::uint8_t, kBlockSize> keyBlock{};
            std::copy(key.begin(), key.end(), keyBlock.begin());
            // The zero-padded key fills a whole block ahead of the message. update() only holds
            // it, so with an empty message this same block becomes the final one.
            update(keyBlock);
            secureWipe(keyBlock.data(), keyBlock.size());
        }
    }

    Blake2sState(const Blake2sState&) = delete;
    Blake2sState& operator=(const Blake2sState&) = delete;

    ~Blake2sState() {
        secureWipe(h_.data(), sizeof(h_));
        secureWipe(buffer_.data(), buffer_.size());
    }

    void update(ByteView data) {
        const std::uint8_t* in = data.data();
        std::size_t remaining = data.size();
        if (remaining == 0) return;
        // Compress the held block only once more data is known to follow it.
        const std::size_t free = kBlockSize - buffered_;
        // Strictly greater, so a block that is exactly full stays held. From an empty buffer, 129
        // bytes compress two blocks and leave 1 byte held, while 128 bytes compress one and leave
        // 64.
        if (remaining > free) {
            std::copy_n(in, free, buffer_.data() + buffered_);
            counter_ += kBlockSize;
            compress(buffer_.data(), false);
            buffered_ = 0;
            in += free;
            remaining -= free;
            while (remaining > kBlockSize) {
                counter_ += kBlockSize;
                compress(in, false);
                in += kBlockSize;
                remaining -= kBlockSize;
            }
        }
        std::copy_n(in, remaining, buffer_.data() + buffered_);
        buffered_ += remaining;
    }

    void finish(std::uint8_t* out) {
        // Only real bytes count, not the zero padding added below: a 65-byte message ends with the
        // counter at 65, not 128.
        counter_ += buffered_;
        std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end(), 0);
        compress(buffer_.data(), true);
        std::array<std::uint8_t, kMaxOutput> digest{};
        for (std::size_t i = 0; i < 8; ++i) base::storeU32LE(digest.data() + 4 * i, h_[i]);
        std::copy_n(digest.begin(), outputLength_, out);
        secureWipe(digest.data(), digest.size());
    }

private:
    void compress(const std::uint8_t* block, bool last) {
        std::array<std::uint32_t, 16> m{};
        for (std::size_t i = 0; i < 16; ++i) m[i] = base::loadU32LE(block + 4 * i);
        std::array<std::uint32_t, 16> v{};
        for (std::size_t i = 0; i < 8; ++i) {
            v[i] = h_[i];
            v[i + 8] = kIv[i];
        }
        // The counter already includes this block, so equal blocks at different offsets are
        // compressed differently.
        v[12] ^= static_cast<std::uint32_t>(counter_);
        v[13] ^= static_cast<std::uint32_t>(counter_ >> 32);
        if (last) v[14] = ~v[14];

        auto g = [&v, &m](int a, int b, int c, int d, std::uint8_t x, std::uint8_t y) {
            v[a] = v[a] + v[b] + m[x];
            v[d] = rotr(v[d] ^ v[a], 16);
            v[c] = v[c] + v[d];
            v[b] = rotr(v[b] ^ v[c], 12);
            v[a] = v[a] + v[b] + m[y];
            v[d] = rotr(v[d] ^ v[a], 8);
            v[c] = v[c] + v[d];
            v[b] = rotr(v[b] ^ v[c], 7);
        };
        for (const auto& s : kSigma) {
            // The first four calls mix the columns of the 4x4 state and the next four its
            // diagonals, so a change in one column reaches the others within a round.
            g(0, 4, 8, 12, s[0], s[1]);
            g(1, 5, 9, 13, s[2], s[3]);
            g(2, 6, 10, 14, s[4], s[5]);
            g(3, 7, 11, 15, s[6], s[7]);
            g(0, 5, 10, 15, s[8], s[9]);
            g(1, 6, 11, 12, s[10], s[11]);
            g(2, 7, 8, 13, s[12], s[13]);
            g(3, 4, 9, 14, s[14], s[15]);
        }
        for (std::size_t i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
        secureWipe(m.data(), sizeof(m));
        secureWipe(v.data(), sizeof(v));
    }

    std::array<std::uint32_t, 8> h_{};
    std::array<std::uint8_t, kBlockSize> buffer_{};
    // Stays within 0 to 64, where 64 means a full block still waiting to learn whether it is the
    // last.
    std::size_t buffered_ = 0;
    std::uint64_t counter_ = 0;
    std::size_t outputLength_;
};

}  // namespace

Bytes blake2s(ByteView data, ByteView key, std::size_t outputLength) {
    Blake2sState state(key, outputLength);
    state.update(data);
    Bytes out(outputLength);
    state.finish(out.data());
    return out;
}

std::array<std::uint8_t, 32> hmacBlake2s(ByteView key, ByteView data) {
    // RFC 2104 with unkeyed BLAKE2s-256 as the hash and a 64-byte block.
    std::array<std::uint8_t, kBlockSize> block{};
    // A key of up to 64 bytes is used as it is, with zeros behind it. A 65-byte key becomes its
    // 32-byte digest followed by 32 zeros.
    if (key.size() > kBlockSize) {
        Blake2sState hashedKey({}, kMaxOutput);
        hashedKey.update(key);
        hashedKey.finish(block.data());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }

    std::array<std::uint8_t, kBlockSize> pad{};
    std::array<std::uint8_t, kMaxOutput> innerDigest{};
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
    {
        Blake2sState inner({}, kMaxOutput);
        inner.update(pad);
        inner.update(data);
        inner.finish(innerDigest.data());
    }

    std::array<std::uint8_t, 32> result{};
    // Derived from block again and not from the inner pad, so block may be wiped only after this
    // loop.
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    {
        Blake2sState outer({}, kMaxOutput);
        outer.update(pad);
        outer.update(innerDigest);
        outer.finish(result.data());
    }
    secureWipe(block.data(), block.size());
    secureWipe(pad.data(), pad.size());
    secureWipe(innerDigest.data(), innerDigest.size());
    return result;
}

}  // namespace velthor::crypto
