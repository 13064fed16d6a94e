/*
 * Pins the byte layout of frames and error payloads with hex literals and checks which
 * FrameErrorCode each malformed input gives. The literals matter beside the round trips: a change
 * made alike in encoder and parser would still round-trip, but no longer match the bytes.
 */
#include "platform/ipc/frame.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/hex.hpp"
#include "platform/testing/expect_error.hpp"

namespace velthor::platform::ipc {
namespace {

Bytes hex(std::string_view text) { return base::decodeHex(text).value(); }

// Headers are written as length, id and kind; adjacent literals join into one string before
// decoding. 00400000 is 4 * 1024 * 1024 = 4194304, so the cap itself passes and 00400001 does not.
// The last row breaks both the length and the kind rule, so its error shows which check runs
// first.
TEST(Frame, HeaderCasesInTheOrderTheyAreChecked) {
    const struct {
        const char* name;
        std::string_view hexHeader;
        std::optional<FrameErrorCode> error;
        FrameHeader expected;
    } cases[] = {
        {"request", "00000005" "0102030405060708" "01", std::nullopt, {5, 0x0102030405060708, FrameKind::request}},
        {"reply data", "00000000" "0000000000000001" "02", std::nullopt, {0, 1, FrameKind::replyData}},
        {"reply error", "0000000a" "ffffffffffffffff" "03", std::nullopt, {10, ~0ULL, FrameKind::replyError}},
        {"exactly the cap", "00400000" "0000000000000001" "01", std::nullopt, {4 * 1024 * 1024, 1, FrameKind::request}},
        {"empty", "", FrameErrorCode::truncated, {}},
        {"one byte short", "00000005" "0102030405060708", FrameErrorCode::truncated, {}},
        {"kind zero", "00000005" "0000000000000001" "00", FrameErrorCode::unknownKind, {}},
        {"kind four", "00000005" "0000000000000001" "04", FrameErrorCode::unknownKind, {}},
        {"one over the cap", "00400001" "0000000000000001" "01", FrameErrorCode::overCap, {}},
        {"unknown kind beats the cap", "ffffffff" "0000000000000001" "09", FrameErrorCode::unknownKind, {}},
    };
    for (const auto& c : cases) {
        Bytes bytes = hex(c.hexHeader);
        if (c.error) {
            testing::expectError<FrameError>([&] { parseFrameHeader(bytes); }, *c.error, c.name);
        } else {
            EXPECT_EQ(parseFrameHeader(bytes), c.expected) << c.name;
        }
    }
}

TEST(Frame, EncodedFrameParsesBackAndCarriesThePayload) {
    Bytes payload = hex("cafe");
    Bytes frame = encodeFrame(0x1122334455667788, FrameKind::replyData, payload);
    EXPECT_EQ(base::encodeHex(frame), "00000002" "1122334455667788" "02" "cafe");
    // The whole frame goes in, and the two payload bytes after the header do not disturb the
    // result.
    EXPECT_EQ(parseFrameHeader(frame), (FrameHeader{2, 0x1122334455667788, FrameKind::replyData}));
    Bytes overCap(hardFrameCap + 1);
    testing::expectError<FrameError>([&] { encodeFrame(1, FrameKind::request, overCap); }, FrameErrorCode::overCap);
}

TEST(Frame, ErrorPayloadRoundTripsAndRefusesAnythingElse) {
    const WireError error{"me.qlx.velthor.core.ipc", -2};
    Bytes payload = encodeErrorPayload(error);
    // The domain has 23 bytes, hence the prefix 0017, and -2 as a 64-bit two's complement number
    // is fffffffffffffffe.
    EXPECT_EQ(base::encodeHex(payload), "0017" + base::encodeHex(base::asBytes(error.domain)) + "fffffffffffffffe");
    EXPECT_EQ(parseErrorPayload(payload), error);
    // An empty domain is valid and gives the shortest payload, 2 + 0 + 8 = 10 bytes.
    EXPECT_EQ(parseErrorPayload(encodeErrorPayload(WireError{"", 0})), (WireError{"", 0}));

    // The second row announces 5 domain bytes and has 3, the third has 7 of the 8 code bytes, and
    // the last is complete after 11 bytes but carries a twelfth.
    const struct {
        const char* name;
        Bytes bytes;
        FrameErrorCode code;
    } refused[] = {
        {"empty", {}, FrameErrorCode::truncated},
        {"domain longer than what follows", hex("0005616263"), FrameErrorCode::truncated},
        {"code cut short", hex("0001" "61" "00000000000000"), FrameErrorCode::truncated},
        {"trailing byte", hex("0001" "61" "0000000000000001" "00"), FrameErrorCode::trailingBytes},
    };
    for (const auto& c : refused) {
        testing::expectError<FrameError>([&] { parseErrorPayload(c.bytes); }, c.code, c.name);
    }
}

}  // namespace
}  // namespace velthor::platform::ipc
