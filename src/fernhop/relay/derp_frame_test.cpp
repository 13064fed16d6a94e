// The relay wire format: frame headers and their limits, the upgrade response
// rules, the server key and server info, and the payload rule of every frame
// type the client reads.

#include "fernhop/relay/derp_frame.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "fernhop/test_util.hpp"
#include "fernhop/transport_error.hpp"

namespace velthor::fernhop {
namespace {

using testing::ascii;
using testing::codeOf;
using Code = TransportErrorCode;

// The error code a call throws, or none when it succeeds.
template <typename Body>
std::optional<Code> outcome(Body&& body) {
    // Only TransportError is turned into a value. Any other exception leaves this helper and fails
    // the test that called it.
    try {
        body();
    } catch (const TransportError& error) {
        return error.code();
    }
    return std::nullopt;
}

TEST(DERPFrameCodec, HeaderCarriesTypeAndBigEndianLength) {
    const Bytes frame = encodeFrame(DERPFrame::sendPacket, ascii("abc"));
    EXPECT_EQ(frame, (Bytes{4, 0, 0, 0, 3, 'a', 'b', 'c'}));
    // The header has to be cut out first, because decodeFrameHeader refuses a view of any other
    // size, including the whole frame.
    const DERPFrameHeader header = decodeFrameHeader(ByteView(frame).first(5));
    EXPECT_EQ(header.type, 4);
    EXPECT_EQ(header.length, 3u);
    EXPECT_EQ(encodeFrame(DERPFrame::keepAlive, {}), (Bytes{6, 0, 0, 0, 0}));
}

TEST(DERPFrameCodec, LengthLimitIsOneMebibytePlus64) {
    // 0x00100040 is 1,048,576 + 64, the largest length allowed; the next line goes one higher.
    EXPECT_EQ(decodeFrameHeader(Bytes{5, 0x00, 0x10, 0x00, 0x40}).length, 1'048'640u);
    EXPECT_EQ(outcome([] { decodeFrameHeader(Bytes{5, 0x00, 0x10, 0x00, 0x41}); }), Code::oversizedPacket);
    EXPECT_EQ(outcome([] { decodeFrameHeader(Bytes{5, 0xFF, 0xFF, 0xFF, 0xFF}); }), Code::oversizedPacket);
    // Four and six bytes are both refused for their size, before any length is read.
    EXPECT_EQ(outcome([] { decodeFrameHeader(Bytes{5, 0, 0, 0}); }), Code::malformedPacket);
    EXPECT_EQ(outcome([] { decodeFrameHeader(Bytes{5, 0, 0, 0, 0, 0}); }), Code::malformedPacket);
    // The limit applies to the payload, so the largest frame is 1,048,640 + 5 bytes.
    EXPECT_EQ(encodeFrame(1, Bytes(1'048'640)).size(), 1'048'645u);
    EXPECT_EQ(outcome([] { encodeFrame(1, Bytes(1'048'641)); }), Code::oversizedPacket);
}

TEST(DERPUpgrade, RequestNamesTheHostWithoutPort) {
    EXPECT_EQ(derpUpgradeRequest("derp1.example.net"),
              "GET /derp HTTP/1.1\r\nHost: derp1.example.net\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n");
}

TEST(DERPUpgrade, ResponseHeadRules) {
    struct Case {
        const char* head;
        std::optional<Code> expected;
    };
    // The first four heads are accepted: full reason, no reason or blanks, mixed case with an
    // empty list element, and a repeated Upgrade whose last value counts. The next three fail on
    // the status line. The rest pass the status line but break a header rule, except the last,
    // which is stopped by the UTF-8 check before any line is read.
    const Case cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade", std::nullopt},
        {"HTTP/1.1 101\r\nupgrade:derp\r\nconnection: upgrade", std::nullopt},
        {"HTTP/1.1 101 x\r\nUpgrade: \t DeRp \t\r\nConnection: keep-alive, , Upgrade ", std::nullopt},
        {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nUpgrade: derp\r\nConnection: Upgrade", std::nullopt},
        {"HTTP/1.1 200 OK\r\nUpgrade: DERP\r\nConnection: Upgrade", Code::connectionFailed},
        {"HTTP/1.0 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade", Code::connectionFailed},
        {"HTTP/1.1 1010\r\nUpgrade: DERP\r\nConnection: Upgrade", Code::connectionFailed},
        {"HTTP/1.1 101 x\r\nUpgrade: DERP\r\nConnection: keep-alive", Code::malformedPacket},
        {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade", Code::malformedPacket},
        {"HTTP/1.1 101 x\r\nConnection: Upgrade", Code::malformedPacket},
        {"HTTP/1.1 101 x\r\nUpgrade: DERP", Code::malformedPacket},
        {"HTTP/1.1 101 x\r\nUpgrade: DERP\r\nConnection: Upgrade\r\nno colon here", Code::malformedPacket},
        {"HTTP/1.1 101 x\r\nUpgrade : DERP\r\nConnection: Upgrade", Code::malformedPacket},
        {"HTTP/1.1 101 x\r\nUpgrade: DERP\xff\r\nConnection: Upgrade", Code::malformedPacket},
    };
    for (const auto& [head, expected] : cases) {
        SCOPED_TRACE(head);
        // "&head = head" gives the lambda an ordinary reference, since C++17 does not let a lambda
        // capture a structured binding directly.
        EXPECT_EQ(outcome([&, &head = head] { checkUpgradeResponse(base::asBytes(head)); }), expected);
    }
    // This head also lacks both headers, so connectionFailed shows that the status line is judged
    // first. The try block is written out because outcome() keeps only the code and would lose the
    // message.
    try {
        checkUpgradeResponse(base::asBytes("HTTP/1.1 404 Not Found"));
        ADD_FAILURE() << "accepted";
    } catch (const TransportError& error) {
        EXPECT_EQ(error, TransportError(Code::connectionFailed, "DERP HTTP upgrade rejected"));
    }
}

TEST(DERPUpgrade, ResponseHeadIsBoundedAt16KiB) {
    // The status line is 12 bytes and the terminator 4, so the frames would start at index 16. The
    // text after it does not matter.
    EXPECT_EQ(findResponseHeadEnd(ascii("HTTP/1.1 101\r\n\r\nfollows")), std::optional<std::size_t>(16));
    EXPECT_EQ(findResponseHeadEnd(Bytes(16'383, 'a')), std::nullopt);
    EXPECT_EQ(outcome([] { findResponseHeadEnd(Bytes(16'384, 'a')); }), Code::oversizedPacket);
    EXPECT_EQ(outcome([] { findResponseHeadEnd(Bytes(20'000, 'a')); }), Code::oversizedPacket);

    // 16,380 + 4 ends exactly at the limit. The extra 'x' makes the buffer longer than the limit,
    // which is allowed because only the head is bounded.
    Bytes endsAtLimit(16'380, 'a');
    endsAtLimit.insert(endsAtLimit.end(), {'\r', '\n', '\r', '\n', 'x'});
    EXPECT_EQ(findResponseHeadEnd(endsAtLimit), std::optional<std::size_t>(16'384));
    // One byte more puts the end at 16,385. The terminator is present, so the code is
    // malformedPacket and not the oversizedPacket of an endless head.
    Bytes endsBeyond(16'381, 'a');
    endsBeyond.insert(endsBeyond.end(), {'\r', '\n', '\r', '\n'});
    EXPECT_EQ(outcome([&] { findResponseHeadEnd(endsBeyond); }), Code::malformedPacket);
}

// Fills up with 0, 1, 2 and so on after the eight magic bytes, wrapping at 256. The key is
// therefore bytes 0 to 31 for any size from 40 up, which lets the test expect the same key from 40
// and 1,024 bytes.
Bytes serverKeyPayload(std::size_t size) {
    Bytes payload(std::begin(DERPFrame::magic), std::end(DERPFrame::magic));
    for (std::size_t i = 0; payload.size() < size; ++i) payload.push_back(static_cast<std::uint8_t>(i));
    return payload;
}

TEST(DERPHandshakeFrames, ServerKeyFrame) {
    const Bytes shortest = serverKeyPayload(40);
    const Bytes key = parseServerKey(DERPFrame::serverKey, shortest);
    EXPECT_EQ(key, Bytes(shortest.begin() + 8, shortest.end()));
    EXPECT_EQ(parseServerKey(DERPFrame::serverKey, serverKeyPayload(1024)), key);
    Bytes wrongMagic = serverKeyPayload(40);
    // Flips one bit in the last magic byte, so a comparison that stopped short of all eight would
    // be noticed.
    wrongMagic[7] ^= 1;
    // Each entry breaks one rule only: one byte too short, one too long, wrong magic, and a valid
    // payload under another frame type.
    for (const auto& [type, payload] : {std::pair{DERPFrame::serverKey, serverKeyPayload(39)},
                                        std::pair{DERPFrame::serverKey, serverKeyPayload(1025)},
                                        std::pair{DERPFrame::serverKey, wrongMagic},
                                        std::pair{DERPFrame::serverInfo, serverKeyPayload(40)}}) {
        EXPECT_EQ(outcome([&, &type = type, &payload = payload] { parseServerKey(type, payload); }), Code::malformedPacket) << payload.size();
    }
}

TEST(DERPHandshakeFrames, ServerInfoVersionAndTokenBucket) {
    const DERPTokenBucket paced =
        parseServerInfo(R"({"version":2,"TokenBucketBytesPerSecond":1000,"TokenBucketBytesBurst":2000})");
    EXPECT_EQ(paced.rate, 1000);
    EXPECT_EQ(paced.burst, 2000);
    const DERPTokenBucket none = parseServerInfo(R"({"version":3})");
    EXPECT_EQ(none.rate, 0);
    EXPECT_EQ(none.burst, 0);
    // Odd token values do not refuse the info: -5 is raised to 0, and 2.5 counts as 0 because it
    // is not integral.
    const DERPTokenBucket odd = parseServerInfo(
        R"({"version":2,"TokenBucketBytesPerSecond":-5,"TokenBucketBytesBurst":2.5})");
    EXPECT_EQ(odd.rate, 0);
    EXPECT_EQ(odd.burst, 0);
    EXPECT_EQ(parseServerInfo(R"({"version":2,"TokenBucketBytesBurst":3000.0})").burst, 3000);
    // A number written as a string is not converted, so the rate stays 0.
    EXPECT_EQ(parseServerInfo(R"({"version":2,"TokenBucketBytesPerSecond":"7"})").rate, 0);

    // An integral number counts however it is written.
    EXPECT_NO_THROW(parseServerInfo(R"({"version":2.0})"));
    EXPECT_NO_THROW(parseServerInfo(R"({"version":3e0})"));
    // All of these are valid JSON, so the refusal comes from the object and version rules and not
    // from the JSON library.
    for (const char* refused : {R"({"version":1})", R"({"version":"2"})", R"({"version":2.5})", R"({})",
                                R"([2])", R"({"version":-3})", R"({"version":1.0})"}) {
        EXPECT_EQ(outcome([&] { parseServerInfo(refused); }), Code::malformedPacket) << refused;
    }
    // outcome() cannot be used here, as this exception is not a TransportError.
    EXPECT_THROW(parseServerInfo("not json"), nlohmann::json::parse_error);
}

TEST(DERPServerFrames, PayloadRulePerType) {
    struct Case {
        std::uint8_t type;
        std::size_t size;
        std::optional<DERPServerFrame::Kind> kind;  // none: malformed
    };
    using Kind = DERPServerFrame::Kind;
    // Rows sit on both sides of each size limit; 65,568 is the 32-byte key plus a 65,536-byte
    // packet. Type 21 with 4 bytes is refused although the delay itself would fit. Type 1 gives
    // other because the server key has its own parser, used in the handshake.
    const Case cases[] = {
        {5, 31, std::nullopt},       {5, 32, Kind::packet},       {5, 65'568, Kind::packet},
        {5, 65'569, std::nullopt},   {6, 0, Kind::keepAlive},     {6, 1, std::nullopt},
        {8, 31, std::nullopt},       {8, 32, Kind::peerGone},     {8, 100, Kind::peerGone},
        {18, 7, std::nullopt},       {18, 8, Kind::ping},         {18, 9, std::nullopt},
        {19, 7, std::nullopt},       {19, 8, Kind::pong},         {19, 9, std::nullopt},
        {21, 4, std::nullopt},       {21, 8, Kind::restarting},   {21, 9, std::nullopt},
        {9, 0, Kind::other},         {20, 3, Kind::other},        {1, 1'000, Kind::other},
    };
    for (const auto& [type, size, kind] : cases) {
        SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(size));
        Bytes payload(size);
        // Multiples of 7 modulo 256 differ from byte to byte and repeat only after 256, so a key
        // or packet cut one byte off would not compare equal.
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        if (!kind) {
            EXPECT_EQ(outcome([&, &type = type] { parseServerFrame(type, payload); }), Code::malformedPacket);
            // Rows expected to fail stop here; the call below would throw for them.
            continue;
        }
        const DERPServerFrame frame = parseServerFrame(type, payload);
        EXPECT_EQ(frame.kind, *kind);
        if (frame.kind == Kind::packet) {
            EXPECT_EQ(frame.source, Bytes(payload.begin(), payload.begin() + 32));
            // For the 32-byte row both sides are empty, which checks that a packet without a body
            // is delivered as such.
            EXPECT_EQ(frame.payload, Bytes(payload.begin() + 32, payload.end()));
        }
        if (frame.kind == Kind::ping || frame.kind == Kind::pong) {
            EXPECT_EQ(frame.payload, payload);
        }
    }
    // 0x1388 is 5000. The trailing nines are there to show that the second half of the payload
    // does not reach the delay.
    const DERPServerFrame restart = parseServerFrame(21, Bytes{0, 0, 0x13, 0x88, 9, 9, 9, 9});
    EXPECT_EQ(restart.reconnectInMilliseconds, 5000u);
}

}  // namespace
}  // namespace velthor::fernhop
