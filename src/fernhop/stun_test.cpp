// STUN binding: the request bytes, the RFC 5769 sample messages, and the
// response checks in their order.

#include "fernhop/discovery/stun.hpp"

#include <gtest/gtest.h>

#include "fernhop/test_util.hpp"
#include "fernhop/transport_error.hpp"

namespace velthor::fernhop {
namespace {

using testing::hex;
using testing::toHex;
using TCode = TransportError::Code;

// Tests STUN::bindingRequest and STUN::parseBindingResponse against published sample messages and
// against messages built by hand. The samples are first checked against their own checksums, then
// used for parsing and for comparing the request header. The hand-built cases go through
// response(), which puts a header in front of the attribute bytes, and the tables then vary the
// attributes, the header or the expected identifier. This identifier is shared by the samples and
// by response(), so changing it would break both.
const Bytes kVectorTransaction = hex("b7e7a701bc34d686fa87dfae");

// RFC 5769 section 2.1: a binding request with SOFTWARE, PRIORITY,
// ICE-CONTROLLED, USERNAME, MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes kSampleRequest = hex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf");

// RFC 5769 section 2.2: IPv4 response, mapped address 192.0.2.1 port 32853.
const Bytes kSampleIPv4Response = hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");

// RFC 5769 section 2.3: IPv6 response, mapped address
// 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const Bytes kSampleIPv6Response = hex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c");

// The FINGERPRINT attribute (RFC 5389 section 15.5), checked here only to
// prove that the vectors above were typed in correctly: CRC-32 of everything
// before it, XOR 0x5354554e.
std::uint32_t fingerprintOf(const Bytes& message) {
    std::uint32_t crc = 0xFFFFFFFF;
    // Stops before the last 8 bytes, the FINGERPRINT attribute itself (4 of header, 4 of value).
    // The 80-byte IPv4 sample is summed over bytes 0 to 71. Adding to i, rather than subtracting
    // from size(), avoids wrapping on a short message.
    for (std::size_t i = 0; i + 8 < message.size(); ++i) {
        crc ^= message[i];
        // Bitwise CRC-32 with the reflected polynomial: 0u - (crc & 1) is all ones when the low
        // bit is set and zero otherwise, so the polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc ^ 0x5354554e;
}

// Reads the last four bytes, high byte first, so the message must hold at least four. Each byte is
// widened before its shift because it would otherwise promote to signed int, and 0xe5 << 24 would
// reach the sign bit. The request sample ends in e5 7a 3b cf and gives 0xe57a3bcf.
std::uint32_t storedFingerprint(const Bytes& message) {
    const auto* p = message.data() + message.size() - 4;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Separates typing errors from parser errors: a wrong digit in a sample shows up here, whatever
// the parser does with it.
TEST(STUNVectors, TypedVectorsCarryTheirFingerprints) {
    for (const Bytes* message : {&kSampleRequest, &kSampleIPv4Response, &kSampleIPv6Response}) {
        EXPECT_EQ(fingerprintOf(*message), storedFingerprint(*message));
    }
}

// The port is XORed with the top half of the cookie: a147 ^ 2112 = 8055, which is 32853. The IPv4
// address uses the whole cookie, e112a643 ^ 2112a442 = c0000201, or 192.0.2.1. The IPv6 address is
// XORed with the cookie followed by the identifier, so that sample also depends on the right
// transaction being used.
TEST(STUNVectors, SampleResponses) {
    const DiscoveryEndpoint v4 = STUN::parseBindingResponse(kSampleIPv4Response, kVectorTransaction);
    EXPECT_EQ(v4.description(), "192.0.2.1:32853");
    const DiscoveryEndpoint v6 = STUN::parseBindingResponse(kSampleIPv6Response, kVectorTransaction);
    EXPECT_EQ(v6.host, "2001:db8:1234:5678:11:2233:4455:6677");
    EXPECT_EQ(v6.port, 32853);
}

TEST(STUNVectors, SampleRequestHasOurHeaderLayout) {
    // Our request for the same identifier is the sample's header without its
    // attributes (length 0).
    Bytes header(kSampleRequest.begin(), kSampleRequest.begin() + 20);
    // The sample declares 0x0058, that is 88 bytes of attributes, in these two bytes; the rest of
    // the header must match unchanged.
    header[2] = 0;
    header[3] = 0;
    EXPECT_EQ(STUN::bindingRequest(kVectorTransaction), header);
    // A request is not a success response.
    EXPECT_EQ(testing::codeOf<TransportError>(
                  [] { STUN::parseBindingResponse(kSampleRequest, kVectorTransaction); }),
              TCode::malformedPacket);
}

TEST(STUNRequest, Bytes) {
    const Bytes id = hex("000102030405060708090a0b");
    EXPECT_EQ(toHex(STUN::bindingRequest(id)), "000100002112a442" + toHex(id));
    // Lengths 11 and 13 sit on either side of the 12 bytes an identifier must have.
    EXPECT_EQ(testing::codeOf<TransportError>([] { STUN::bindingRequest(Bytes(11, 0)); }), TCode::malformedPacket);
    EXPECT_EQ(testing::codeOf<TransportError>([] { STUN::bindingRequest(Bytes(13, 0)); }), TCode::malformedPacket);
}

// Builds a success response for kVectorTransaction from attribute bytes.
Bytes response(const Bytes& attributes, std::uint16_t type = 0x0101) {
    // The length field counts the attributes only, not the 20 header bytes: kXorMapped alone gives
    // 00 0c. It has 16 bits, so longer attribute data would be declared with a truncated length.
    Bytes message{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                  static_cast<std::uint8_t>(attributes.size() >> 8), static_cast<std::uint8_t>(attributes.size()),
                  0x21, 0x12, 0xA4, 0x42};
    message.insert(message.end(), kVectorTransaction.begin(), kVectorTransaction.end());
    message.insert(message.end(), attributes.begin(), attributes.end());
    return message;
}

// 192.0.2.1:32853 in both address attribute forms.
const Bytes kXorMapped = hex("00200008 0001a147 e112a643");
// Uses another address than kXorMapped, so that a result shows which of the two attributes was
// taken.
const Bytes kPlainMapped = hex("00010008 00018055 c6336407");  // 198.51.100.7:32853
// The declared length is 5, without the padding. A walk has to round up to 8 to find the next
// attribute, 12 bytes from the start of this one.
const Bytes kSoftware5 = hex("80220005 68656c6c 6f000000");    // "hello", padded to 8

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(STUNResponse, AttributeWalk) {
    struct Case {
        const char* name;
        Bytes message;
        const char* endpoint;
    };
    // The first address attribute wins, whichever of the two kinds it is. In the last row the
    // first 8 address bytes equal the mask and become zero, bc342979 ^ bc34d686 gives 0000ffff,
    // and 3a87ddaf ^ fa87dfae gives c0000201.
    const Case cases[] = {
        {"padded SOFTWARE first", response(concat({kSoftware5, kXorMapped})), "192.0.2.1:32853"},
        {"MAPPED before XOR", response(concat({kPlainMapped, kXorMapped})), "198.51.100.7:32853"},
        {"XOR before MAPPED", response(concat({kXorMapped, kPlainMapped})), "192.0.2.1:32853"},
        // An IPv6 XOR-MAPPED-ADDRESS that decodes to ::ffff:192.0.2.1 gives
        // the dotted IPv4 host.
        {"IPv4-mapped IPv6", response(hex("00200014 0002a147 2112a442 b7e7a701 bc342979 3a87ddaf")),
         "192.0.2.1:32853"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(STUN::parseBindingResponse(c.message, kVectorTransaction).description(), c.endpoint);
    }
}

TEST(STUNResponse, Refusals) {
    Bytes otherTransaction = kVectorTransaction;
    // The message stays intact here; only the identifier the caller expects differs, by one bit.
    otherTransaction[11] ^= 1;
    Bytes badCookie = response(kXorMapped);
    badCookie[7] ^= 1;
    Bytes longLength = response(kXorMapped);
    // Declares 13 bytes of attributes where 12 follow.
    longLength[3] += 1;
    Bytes trailing = response(kXorMapped);
    // The opposite mismatch: 12 bytes are declared and 13 follow.
    trailing.push_back(0);
    struct Case {
        const char* name;
        Bytes message;
        Bytes transaction;
    };
    // An address attribute with a bad length refuses the whole message, even with a good one
    // behind it. Family 1 must have length 8; family 2 needs 20, made up of 4 bytes before the
    // address and 16 of address. The attribute past the end declares 16 bytes where 8 remain.
    const Case cases[] = {
        {"shorter than a header", Bytes(19, 0), kVectorTransaction},
        {"error response", response(kXorMapped, 0x0111), kVectorTransaction},
        {"request", response(kXorMapped, 0x0001), kVectorTransaction},
        {"magic cookie", badCookie, kVectorTransaction},
        {"other transaction", response(kXorMapped), otherTransaction},
        {"11-byte expected identifier", response(kXorMapped), Bytes(11, 0)},
        {"length one byte too long", longLength, kVectorTransaction},
        {"trailing byte", trailing, kVectorTransaction},
        {"no attributes", response({}), kVectorTransaction},
        {"attribute past the end", response(hex("00200010 0001a147 e112a643")), kVectorTransaction},
        {"no address attribute", response(kSoftware5), kVectorTransaction},
        {"family 1 of length 12 before a good one",
         response(concat({hex("0020000c 0001a147 e112a643 00000000"), kXorMapped})), kVectorTransaction},
        {"family 2 of length 8", response(hex("00200008 0002a147 e112a643")), kVectorTransaction},
        {"family 3", response(hex("00200008 0003a147 e112a643")), kVectorTransaction},
        {"attribute shorter than 4", response(hex("00200002 0001 0000")), kVectorTransaction},
    };
    for (const Case& c : cases) {
        // Every row expects the same error code, so the name is what tells a failing row from the
        // others.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::codeOf<TransportError>(
                      [&] { STUN::parseBindingResponse(c.message, c.transaction); }),
                  TCode::malformedPacket);
    }
}

}  // namespace
}  // namespace velthor::fernhop
