#pragma once
// Bounds-checked reading and writing of binary wire forms, after BoringSSL's
// CBS/CBB. A ByteReader walks a buffer it does not own: every read checks the
// length it needs against what remains before it slices, fails (false) without
// moving when it does not fit, and hands out views into the buffer. Parsers end
// with empty() (or finish) so that trailing data is refused. A ByteWriter
// appends the same forms to a byte string.

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace velthor::base {

// Fixed-width integers at a pointer, for code that works on fixed blocks.
inline std::uint16_t loadU16BE(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(std::uint16_t{p[0]} << 8 | p[1]);
}
inline std::uint32_t loadU32BE(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t loadU64BE(const std::uint8_t* p) noexcept {
    return std::uint64_t{loadU32BE(p)} << 32 | loadU32BE(p + 4);
}
inline std::uint32_t loadU32LE(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t loadU64LE(const std::uint8_t* p) noexcept {
    return std::uint64_t{loadU32LE(p)} | std::uint64_t{loadU32LE(p + 4)} << 32;
}
inline void storeU32LE(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void storeU32BE(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

class ByteReader {
public:
    explicit ByteReader(ByteView data) noexcept : data_(data) {}

    std::size_t remaining() const noexcept { return data_.size(); }
    bool empty() const noexcept { return data_.empty(); }
    // What has not been read yet.
    ByteView rest() const noexcept { return data_; }

    // Big-endian (network order) integers.
    bool readU8(std::uint8_t& out) noexcept;
    bool readU16(std::uint16_t& out) noexcept;
    bool readU32(std::uint32_t& out) noexcept;
    bool readU64(std::uint64_t& out) noexcept;
    // Little-endian integers.
    bool readU32LE(std::uint32_t& out) noexcept;
    bool readU64LE(std::uint64_t& out) noexcept;

    // The next `length` bytes.
    bool readBytes(std::size_t length, ByteView& out) noexcept;
    bool skip(std::size_t length) noexcept;
    // A length (8, 16 or 32 bits, big-endian) and that many bytes. Fails without
    // moving when the length is larger than what follows it.
    bool readU8LengthPrefixed(ByteView& out) noexcept;
    bool readU16LengthPrefixed(ByteView& out) noexcept;
    bool readU32LengthPrefixed(ByteView& out) noexcept;

private:
    template <typename T>
    bool readFixed(T& out, T (*load)(const std::uint8_t*) noexcept) noexcept;
    template <typename Length>
    bool readLengthPrefixed(ByteView& out) noexcept;

    ByteView data_;
};

class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void u32LE(std::uint32_t value);
    void bytes(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    // A 32-bit big-endian length, then the bytes. The caller keeps the length
    // within 32 bits.
    void u32LengthPrefixed(ByteView bytes);

    const Bytes& data() const noexcept { return out_; }
    Bytes take() noexcept { return std::move(out_); }

private:
    Bytes out_;
};

}  // namespace velthor::base
