/*
 * Moves integers and byte runs in and out of binary buffers. Reads compare the needed size with
 * what remains, then take a slice and shrink the view; a length-prefixed read chains two such
 * steps and commits both or neither. Writers append to the owned byte string, most significant
 * byte first except in the LE form.
 */
#include "base/byte_cursor.hpp"


namespace velthor::base {

namespace {

// Gives a single byte the same signature as the wider loaders, so that readU8 can share readFixed.
std::uint8_t loadU8(const std::uint8_t* p) noexcept { return *p; }

}  // namespace

// T sets both the size checked and the distance moved, so the loader must read exactly sizeof(T)
// bytes.
template <typename T>
bool ByteReader::readFixed(T& out, T (*load)(const std::uint8_t*) noexcept) noexcept {
    if (data_.size() < sizeof(T)) return false;
    out = load(data_.data());
    data_ = data_.subspan(sizeof(T));
    return true;
}

bool ByteReader::readU8(std::uint8_t& out) noexcept { return readFixed(out, loadU8); }
bool ByteReader::readU16(std::uint16_t& out) noexcept { return readFixed(out, loadU16BE); }
bool ByteReader::readU32(std::uint32_t& out) noexcept { return readFixed(out, loadU32BE); }
bool ByteReader::readU64(std::uint64_t& out) noexcept { return readFixed(out, loadU64BE); }
bool ByteReader::readU32LE(std::uint32_t& out) noexcept { return readFixed(out, loadU32LE); }
bool ByteReader::readU64LE(std::uint64_t& out) noexcept { return readFixed(out, loadU64LE); }

bool ByteReader::readBytes(std::size_t length, ByteView& out) noexcept {
    // Comparing with the remaining size, not adding to a position, means even a huge length can't
    // overflow.
    if (length > data_.size()) return false;
    out = data_.first(length);
    data_ = data_.subspan(length);
    return true;
}

bool ByteReader::skip(std::size_t length) noexcept {
    ByteView skipped;
    return readBytes(length, skipped);
}

template <typename Length>
bool ByteReader::readLengthPrefixed(ByteView& out) noexcept {
    // Works on a copy so that a good prefix with a short body consumes nothing. With 00 05 61 the
    // 16-bit length is 5 but one byte follows: the copy is dropped and all three bytes stay
    // unread.
    ByteReader attempt(data_);
    Length length = 0;
    bool read = false;
    // Must be if constexpr: the readers take references to exact integer types, so the branches
    // for other widths wouldn't compile.
    if constexpr (sizeof(Length) == 1) read = attempt.readU8(length);
    if constexpr (sizeof(Length) == 2) read = attempt.readU16(length);
    if constexpr (sizeof(Length) == 4) read = attempt.readU32(length);
    if (!read || !attempt.readBytes(length, out)) return false;
    data_ = attempt.data_;
    return true;
}

bool ByteReader::readU8LengthPrefixed(ByteView& out) noexcept { return readLengthPrefixed<std::uint8_t>(out); }
bool ByteReader::readU16LengthPrefixed(ByteView& out) noexcept { return readLengthPrefixed<std::uint16_t>(out); }
bool ByteReader::readU32LengthPrefixed(ByteView& out) noexcept { return readLengthPrefixed<std::uint32_t>(out); }

void ByteWriter::u16(std::uint16_t value) {
    out_.push_back(static_cast<std::uint8_t>(value >> 8));
    out_.push_back(static_cast<std::uint8_t>(value));
}

void ByteWriter::u32(std::uint32_t value) {
    std::uint8_t word[4];
    storeU32BE(word, value);
    out_.insert(out_.end(), word, word + 4);
}

void ByteWriter::u64(std::uint64_t value) {
    // High half first, which makes the eight bytes big-endian as a whole.
    u32(static_cast<std::uint32_t>(value >> 32));
    u32(static_cast<std::uint32_t>(value));
}

void ByteWriter::u32LE(std::uint32_t value) {
    std::uint8_t word[4];
    storeU32LE(word, value);
    out_.insert(out_.end(), word, word + 4);
}

void ByteWriter::u32LengthPrefixed(ByteView bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    // The parameter hides the method of the same name, hence this->.
    this->bytes(bytes);
}

}  // namespace velthor::base
