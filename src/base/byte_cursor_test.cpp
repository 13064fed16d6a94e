/*
 * Pins the contract of ByteReader and ByteWriter against hand-laid byte arrays. In the reader
 * tests one cursor moves through a buffer: a read that fits hands out its value and advances,
 * while one that does not returns false and leaves the position alone, which remaining() then
 * shows. The writer test compares the whole output with literal bytes and feeds those same bytes
 * to a reader, so both sides are held to one layout.
 */
#include "base/byte_cursor.hpp"

#include <gtest/gtest.h>

namespace velthor::base {
namespace {

TEST(ByteReader, ReadsBigAndLittleEndianIntegersInOrder) {
    // Each byte equals its position plus one, so an expected value tells which bytes were read.
    // The fields take 1 + 2 + 4 + 8 + 4 + 8 = 27 bytes, the whole array.
    const Bytes data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
                     0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};
    ByteReader reader(data);
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::uint32_t le32 = 0;
    std::uint64_t le64 = 0;
    ASSERT_TRUE(reader.readU8(u8));
    ASSERT_TRUE(reader.readU16(u16));
    ASSERT_TRUE(reader.readU32(u32));
    ASSERT_TRUE(reader.readU64(u64));
    ASSERT_TRUE(reader.readU32LE(le32));
    ASSERT_TRUE(reader.readU64LE(le64));
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(u16, 0x0203);
    EXPECT_EQ(u32, 0x04050607u);
    EXPECT_EQ(u64, 0x08090a0b0c0d0e0fULL);
    EXPECT_EQ(le32, 0x13121110u);
    EXPECT_EQ(le64, 0x1b1a191817161514ULL);
    EXPECT_TRUE(reader.empty());
}

// Every read that does not fit fails and leaves the reader where it was, so
// a parser can never slice past the end.
TEST(ByteReader, ReadsPastTheEndFailWithoutMoving) {
    const Bytes data{0xAA, 0xBB, 0xCC};
    ByteReader reader(data);
    // The 7 is a marker: it must survive the failed reads, which shows that they leave their
    // output alone.
    std::uint32_t u32 = 7;
    std::uint64_t u64 = 7;
    ByteView view;
    EXPECT_FALSE(reader.readU32(u32));
    EXPECT_FALSE(reader.readU32LE(u32));
    EXPECT_FALSE(reader.readU64(u64));
    EXPECT_FALSE(reader.readU64LE(u64));
    EXPECT_FALSE(reader.readBytes(4, view));
    EXPECT_FALSE(reader.skip(4));
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(reader.remaining(), 3u);

    // Getting all three bytes shows that none of the six failures above moved the cursor.
    ASSERT_TRUE(reader.readBytes(3, view));
    EXPECT_EQ(Bytes(view.begin(), view.end()), data);
    std::uint8_t u8 = 0;
    EXPECT_FALSE(reader.readU8(u8));
    EXPECT_TRUE(reader.readBytes(0, view)) << "an empty slice of an empty rest";
    EXPECT_TRUE(view.empty());
}

TEST(ByteReader, LengthPrefixedSlicesCheckTheLengthAgainstWhatFollows) {
    struct Case {
        const char* name;
        Bytes data;
        int width;  // bits of the length
        bool ok;
        // Compared only when ok is true; the refused rows just carry 0.
        std::size_t sliceSize;
    };
    // Some rows pin more than the bounds. In "u16 too long" the big-endian length is 256, but read
    // as little-endian it would be 1 and fit. In "u32 huge", adding the length to a position could
    // wrap around where size_t has 32 bits.
    const Case cases[] = {
        {"u8 exact", {0x02, 0xAA, 0xBB}, 8, true, 2},
        {"u8 too long", {0x03, 0xAA, 0xBB}, 8, false, 0},
        {"u16 exact", {0x00, 0x01, 0xAA}, 16, true, 1},
        {"u16 too long", {0x01, 0x00, 0xAA}, 16, false, 0},
        {"u16 truncated length", {0x00}, 16, false, 0},
        {"u32 empty slice", {0, 0, 0, 0}, 32, true, 0},
        {"u32 too long", {0, 0, 0, 2, 0xAA}, 32, false, 0},
        {"u32 huge", {0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, 32, false, 0},
        {"u32 truncated length", {0, 0, 1}, 32, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader reader(c.data);
        ByteView slice;
        const bool ok = c.width == 8    ? reader.readU8LengthPrefixed(slice)
                        : c.width == 16 ? reader.readU16LengthPrefixed(slice)
                                        : reader.readU32LengthPrefixed(slice);
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(slice.size(), c.sliceSize);
            EXPECT_TRUE(reader.empty());
        } else {
            EXPECT_EQ(reader.remaining(), c.data.size()) << "a failed read consumes nothing, not even the length";
        }
    }
}

TEST(ByteReader, TrailingDataIsVisibleToTheParser) {
    const Bytes data{0x00, 0x00, 0x00, 0x01, 0x41, 0x42};
    ByteReader reader(data);
    ByteView field;
    ASSERT_TRUE(reader.readU32LengthPrefixed(field));
    EXPECT_EQ(asText(field), "A");
    EXPECT_FALSE(reader.empty()) << "one trailing byte must be seen and refused by the caller";
    EXPECT_EQ(reader.rest().size(), 1u);
}

TEST(ByteWriter, WritesBigAndLittleEndianIntegersAndPrefixedStrings) {
    ByteWriter writer;
    writer.u8(0x01);
    writer.u16(0x0203);
    writer.u32(0x04050607);
    writer.u64(0x08090a0b0c0d0e0fULL);
    writer.u32LE(0x13121110);
    writer.u32LengthPrefixed(asBytes("ssh"));
    writer.bytes(Bytes{0xEE});
    // The integers fill 1 + 2 + 4 + 8 + 4 = 19 bytes; then come the big-endian length 3, the text
    // and one raw byte.
    const Bytes expected{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
                         0x0f, 0x10, 0x11, 0x12, 0x13, 0x00, 0x00, 0x00, 0x03, 's',  's',  'h',  0xEE};
    EXPECT_EQ(writer.data(), expected);

    ByteReader reader(expected);
    ByteView name;
    // && runs left to right, so the 19 integer bytes are passed before the length is read, and the
    // last skip takes 0xEE.
    ASSERT_TRUE(reader.skip(19) && reader.readU32LengthPrefixed(name) && reader.skip(1));
    EXPECT_EQ(asText(name), "ssh");
    EXPECT_TRUE(reader.empty());
}

}  // namespace
}  // namespace velthor::base
