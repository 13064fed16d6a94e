// The tunnel's packet format: the inbound checks as a table of packets, the
// extension-header walk, the MSS option, the builders' exact bytes, and
// tunnel endpoints with their text forms. Checksums are also checked
// against scapy in tests/interop/tunnel.

#include "fernhop/tunnel/packet.hpp"

#include <gtest/gtest.h>

#include <unordered_map>

#include "fernhop/test_util.hpp"
#include "fernhop/tunnel/endpoint.hpp"
#include "fernhop/tunnel/fernhop_transport_error.hpp"

namespace velthor::fernhop {
namespace {

using testing::codeOf;
using testing::hex;
using TError = FernhopTransportError;

// Both addresses start with 0xfd, so neither is unspecified or multicast (first byte 0xff). They
// share their first six bytes and differ from the seventh on.
const TunnelAddress kPacketOwn{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const TunnelAddress kPacketPeer{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// Sent by the peer to our own address with only ACK set, so no MSS option is added: the TCP header
// takes 20 bytes and the payload starts at byte 60. With "hello" the packet is 65 bytes long and
// states a payload length of 25.
Bytes tcpToUs(ByteView payload = {}) {
    return packet::makeTCPPacket(kPacketPeer, kPacketOwn, {4000, 7000, 100, 200, packet::tcp_flag::ack, 512}, payload);
}

// Inserts extension headers (type, then its bytes with a placeholder first
// byte) between the IPv6 header and the upper layer, chaining next headers.
Bytes withExtensions(Bytes packet, const std::vector<std::pair<std::uint8_t, Bytes>>& headers) {
    // Works from the last header back to the first, because the first byte of each must name what
    // follows it. For types 60 then 44 in front of TCP, the 44 header gets 6, the 60 header gets
    // 44 and the IPv6 header ends up with 60. The transport checksum stays valid without being
    // recomputed, since the pseudo-header covers the upper layer's own length and protocol, not
    // the extension headers.
    Bytes chain;
    std::uint8_t upper = packet[6];
    for (std::size_t i = headers.size(); i-- > 0;) {
        Bytes header = headers[i].second;
        header[0] = upper;
        upper = headers[i].first;
        chain.insert(chain.begin(), header.begin(), header.end());
    }
    // By now upper is the type of the first header, or still the original protocol when the list
    // is empty.
    packet[6] = upper;
    packet.insert(packet.begin() + 40, chain.begin(), chain.end());
    // The payload length counts the extension headers but not the 40 fixed bytes: one 8-byte
    // header raises the 25 of the "hello" packet to 33. Left at 25, it would cut off the end of
    // the TCP segment.
    packet::putUInt16(packet, 4, static_cast<std::uint16_t>(packet.size() - 40));
    return packet;
}

// The second byte of such a header counts the 8-byte units after the first eight bytes, so eight
// zero bytes state a length of exactly 8.
std::vector<std::pair<std::uint8_t, Bytes>> hopByHop(int count) {
    return std::vector<std::pair<std::uint8_t, Bytes>>(static_cast<std::size_t>(count), {0, Bytes(8, 0)});
}

TEST(TunnelPacket, InboundChecks) {
    const Bytes good = tcpToUs(base::asBytes("hello"));
    // The change is made to a copy, so rows do not affect each other, and no length or checksum is
    // repaired afterwards.
    auto changed = [&](auto change) {
        Bytes p = good;
        change(p);
        return p;
    };
    // Some rows rest on single bytes. Destination options with length byte 1 span (1 + 1) * 8 = 16
    // bytes; with 9 they would span 80, more than the 33 bytes of payload. In a fragment header,
    // bytes 2 and 3 hold the offset in the upper 13 bits and more-fragments in the lowest, so
    // 0x0001 and 0x0100 both mark a partial packet. Byte 3 of a routing header is the count of
    // segments left. Adding 1 to byte 5 states 26 payload bytes where 25 exist.
    const struct {
        const char* name;
        Bytes packet;
        bool accepted;
    } rows[] = {
        {"a well-formed segment", good, true},
        {"IPv4 version", changed([](Bytes& p) { p[0] = 0x45; }), false},
        {"39 bytes", Bytes(good.begin(), good.begin() + 39), false},
        {"payload length 0", changed([](Bytes& p) { p[4] = p[5] = 0; }), false},
        {"payload length beyond the packet", changed([](Bytes& p) { p[5] += 1; }), false},
        {"10 bytes of trailing garbage", changed([](Bytes& p) { p.insert(p.end(), 10, 0xEE); }), true},
        {"foreign destination", changed([](Bytes& p) { p[39] ^= 1; }), false},
        {"unspecified source", changed([](Bytes& p) { std::fill(p.begin() + 8, p.begin() + 24, 0); }), false},
        {"multicast source", changed([](Bytes& p) { p[8] = 0xFF; }), false},
        {"one checksum bit", changed([](Bytes& p) { p[40 + 17] ^= 0x04; }), false},
        {"one payload bit", changed([](Bytes& p) { p.back() ^= 0x80; }), false},
        {"hop-by-hop of 8 bytes", withExtensions(good, hopByHop(1)), true},
        {"8 extension headers", withExtensions(good, hopByHop(8)), true},
        {"9 extension headers", withExtensions(good, hopByHop(9)), false},
        {"destination options of 16 bytes", withExtensions(good, {{60, Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}), true},
        {"whole-packet fragment header", withExtensions(good, {{44, Bytes{0, 0, 0, 0, 1, 2, 3, 4}}}), true},
        {"fragment with more-fragments", withExtensions(good, {{44, Bytes{0, 0, 0, 1, 1, 2, 3, 4}}}), false},
        {"fragment with an offset", withExtensions(good, {{44, Bytes{0, 0, 0x01, 0, 1, 2, 3, 4}}}), false},
        {"routing, no segments left", withExtensions(good, {{43, Bytes{0, 0, 0, 0, 0, 0, 0, 0}}}), true},
        {"routing, one segment left", withExtensions(good, {{43, Bytes{0, 0, 0, 1, 0, 0, 0, 0}}}), false},
        {"extension header beyond the payload", withExtensions(good, {{60, Bytes{0, 9, 0, 0, 0, 0, 0, 0}}}), false},
    };
    for (const auto& row : rows) {
        const auto inbound = packet::parseInbound(row.packet, kPacketOwn);
        // A mismatch does not end the test, so the remaining rows still run; the fields are read
        // only when a packet came back.
        EXPECT_EQ(inbound.has_value(), row.accepted) << row.name;
        if (inbound) {
            EXPECT_EQ(inbound->protocol, packet::kProtocolTCP) << row.name;
            EXPECT_EQ(inbound->source, kPacketPeer) << row.name;
            EXPECT_EQ(Bytes(inbound->upperLayer.begin(), inbound->upperLayer.end()),
                      Bytes(good.begin() + 40, good.end()))
                << row.name << ": the upper layer excludes headers and trailing bytes";
        }
    }
}

TEST(TunnelPacket, BuiltSegmentsAndDatagrams) {
    const Bytes syn = packet::makeTCPPacket(kPacketOwn, kPacketPeer, {49152, 7000, 0x01020304, 0, packet::tcp_flag::syn, 65535}, {});
    // 40 bytes of IPv6 header plus 24 of TCP header, since SYN brings the MSS option.
    ASSERT_EQ(syn.size(), 64u);
    // Version 6, payload length 0x0018 = 24, next header 6 (TCP) and hop limit 0x40 = 64.
    EXPECT_EQ(testing::toHex(ByteView(syn).first(8)), "6000000000180640");
    // Ports 0xc000 = 49152 and 0x1b58 = 7000, the sequence and acknowledgement numbers, 0x60 for a
    // data offset of six 4-byte words, SYN and the window. The two checksum bytes are copied from
    // the packet itself, so this comparison says nothing about them; parseInbound verifies them
    // further down. The tail is a zero urgent pointer, then option kind 2, length 4, value 0x04c4
    // = 1220.
    EXPECT_EQ(testing::toHex(ByteView(syn).subspan(40, 24)), "c0001b5801020304000000006002ffff" +
                                                                 testing::toHex(ByteView(syn).subspan(56, 2)) +
                                                                 "00000204" "04c4");
    EXPECT_EQ(packet::parseMSSOption(ByteView(syn).subspan(40), 24), 1220);
    const Bytes ack = packet::makeTCPPacket(kPacketOwn, kPacketPeer, {49152, 7000, 1, 2, packet::tcp_flag::ack, 10}, Bytes(1220, 7));
    EXPECT_EQ(ack.size(), 1280u);
    // A data offset of five words, 20 bytes: without SYN there is no option, and 40 + 20 + 1220
    // fills the 1280 bytes exactly.
    EXPECT_EQ(ack[40 + 12], 0x50);
    // Each side verifies what the other built.
    EXPECT_TRUE(packet::parseInbound(ack, kPacketPeer));
    // The upper layer is a view into syn, which has to outlive header because its payload points
    // there too.
    const auto header = packet::parseTCPHeader(packet::parseInbound(syn, kPacketPeer)->upperLayer);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->headerLength, 24u);
    EXPECT_EQ(header->fields.sequence, 0x01020304u);
    EXPECT_TRUE(header->payload.empty());

    // 40 + 8 + 1232 = 1280 bytes is the largest datagram packet; one more payload byte throws.
    EXPECT_EQ(packet::makeUDPPacket(kPacketOwn, kPacketPeer, 1, 2, Bytes(1232, 1)).size(), 1280u);
    EXPECT_EQ(codeOf<TError>([] { packet::makeUDPPacket(kPacketOwn, kPacketPeer, 1, 2, Bytes(1233, 1)); }),
              FernhopTransportErrorCode::datagramTooLarge);

    // A datagram whose checksum computes to 0 carries 0xFFFF: search for one.
    int found = 0;
    // Raising the source port by 1 raises the one's complement sum by 1, and that sum repeats
    // modulo 65,535. Ports 1 to 65,535 therefore pass through each remainder once, so one of them
    // gives a computed checksum of 0. After 65,535 the counter wraps to 0, which ends the loop.
    for (std::uint16_t port = 1; port != 0 && found == 0; ++port) {
        const Bytes built = packet::makeUDPPacket(kPacketOwn, kPacketPeer, port, 7, {});
        // The UDP checksum is at offset 6 of the datagram, bytes 46 and 47 of the packet.
        if (built[46] == 0xFF && built[47] == 0xFF) {
            ++found;
            EXPECT_TRUE(packet::parseInbound(built, kPacketPeer)) << "0xFFFF verifies as 0";
            Bytes zero = built;
            // 0x0000 and 0xFFFF are both zero in one's complement, so parseInbound cannot tell
            // them apart; only parseUDPHeader looks at the stored field and refuses 0.
            zero[46] = zero[47] = 0;
            const auto inbound = packet::parseInbound(zero, kPacketPeer);
            ASSERT_TRUE(inbound) << "the checksum sum is 0 either way";
            EXPECT_FALSE(packet::parseUDPHeader(inbound->upperLayer)) << "no checksum is refused";
        }
    }
    EXPECT_EQ(found, 1);
}

// The checksum against the RFC 1071 sum written out word by word over the
// pseudo-header and the segment, for every length up to 80 (odd ones pad a
// zero) wherever the segment starts, and contents that carry a lot (all
// ones: the largest segment wraps a 64-bit sum many times) or little.
TEST(TunnelPacket, ChecksumMatchesTheWordByWordSumAtEveryLength) {
    const auto reference = [](ByteView segment) {
        Bytes words(kPacketOwn.begin(), kPacketOwn.end());
        words.insert(words.end(), kPacketPeer.begin(), kPacketPeer.end());
        const auto length = static_cast<std::uint32_t>(segment.size());
        for (const int shift : {24, 16, 8, 0}) words.push_back(static_cast<std::uint8_t>(length >> shift));
        words.insert(words.end(), {0, 0, 0, packet::kProtocolTCP});
        words.insert(words.end(), segment.begin(), segment.end());
        // The pseudo-header is 40 bytes long, so the total is odd only when the segment is.
        if (words.size() % 2 != 0) words.push_back(0);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < words.size(); i += 2) {
            sum += (std::uint32_t{words[i]} << 8) | words[i + 1];
            // Folding after each addition keeps sum within 16 bits: at worst 0xFFFF + 0xFFFF =
            // 0x1FFFE, which folds to 0xFFFE + 1 = 0xFFFF.
            sum = (sum & 0xFFFF) + (sum >> 16);
        }
        return static_cast<std::uint16_t>(~sum & 0xFFFF);
    };
    // Every length up to 80 at every start within eight bytes, then the
    // lengths a full segment and the largest one take.
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 80; ++length) lengths.push_back(length);
    // 1240 is what a 1280-byte packet leaves after the IPv6 header, with an odd length on either
    // side; 65,535 is the largest value of a 16-bit payload length.
    lengths.insert(lengths.end(), {1239, 1240, 1241, 65535});
    for (const std::size_t length : lengths) {
        for (const int pattern : {0, 1, 2}) {
            // Eight spare bytes keep the segment inside the storage at the highest start, 7.
            Bytes storage(length + 8);
            for (std::size_t i = 0; i < storage.size(); ++i) {
                storage[i] = pattern == 0 ? 0xFF : pattern == 1 ? static_cast<std::uint8_t>(i * 37 + 11) : 0;
            }
            for (std::size_t start = 0; start < (length <= 80 ? 8U : 2U); ++start) {
                const ByteView segment = ByteView(storage).subspan(start, length);
                EXPECT_EQ(packet::transportChecksum(kPacketOwn, kPacketPeer, packet::kProtocolTCP, segment),
                          reference(segment))
                    << length << " " << pattern << " " << start;
            }
        }
    }
}

TEST(TunnelPacket, HeaderParsers) {
    // Expected values follow from the option bytes: 0x0218 is 536, 0x05b4 is 1460 and is capped,
    // 0x0080 is 128 and replaces the earlier 256. Where the walk stops before a usable MSS option,
    // the result is the default 1220.
    const struct {
        const char* name;
        Bytes options;  // after the 20 fixed bytes
        int mss;
    } mssRows[] = {
        {"none", {}, 1220},
        {"MSS 536", {2, 4, 0x02, 0x18}, 536},
        {"MSS above 1220", {2, 4, 0x05, 0xb4}, 1220},
        {"MSS 0", {2, 4, 0, 0}, 1},
        {"NOPs then MSS", {1, 1, 2, 4, 0x01, 0x00, 0, 0}, 256},
        {"end of list first", {0, 0, 2, 4, 0x01, 0x00, 0, 0}, 1220},
        {"later MSS wins", {2, 4, 0x01, 0x00, 2, 4, 0x00, 0x80}, 128},
        {"length 1 stops", {3, 1, 2, 4, 0x01, 0x00, 0, 0}, 1220},
        {"length past header", {2, 8, 0x01, 0x00}, 1220},
        {"other option skipped", {8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0x01, 0x00, 0, 0}, 256},
    };
    for (const auto& row : mssRows) {
        // The fixed bytes stay zero, data offset included: the walk is bounded by the length
        // passed in.
        Bytes header(20, 0);
        header.insert(header.end(), row.options.begin(), row.options.end());
        EXPECT_EQ(packet::parseMSSOption(header, header.size()), row.mss) << row.name;
    }

    // Ports 1 and 2 with a data offset of 20 make the smallest accepted segment. The edits below
    // build on one another: the upper four bits of byte 12 count 4-byte words, so 0x40 means 16
    // bytes, 0x60 means 24 and 0x5F still 20. The checksum field stays 0, as verifying it is the
    // task of parseInbound.
    Bytes segment(20, 0);
    segment[1] = 1;
    segment[3] = 2;
    segment[12] = 0x50;
    EXPECT_TRUE(packet::parseTCPHeader(segment));
    EXPECT_FALSE(packet::parseTCPHeader(ByteView(segment).first(19)));
    segment[12] = 0x40;
    EXPECT_FALSE(packet::parseTCPHeader(segment)) << "data offset below 20";
    segment[12] = 0x60;
    EXPECT_FALSE(packet::parseTCPHeader(segment)) << "data offset beyond the segment";
    segment[12] = 0x5F;
    EXPECT_TRUE(packet::parseTCPHeader(segment)) << "reserved bits ignored";
    segment[1] = 0;
    EXPECT_FALSE(packet::parseTCPHeader(segment)) << "source port 0";

    // Ports 1 and 2, length 10, a checksum that merely has to be non-zero here, and two payload
    // bytes.
    const Bytes datagram = {0, 1, 0, 2, 0, 10, 0x12, 0x34, 0xAA, 0xBB};
    EXPECT_EQ(packet::parseUDPHeader(datagram)->payload.size(), 2u);
    EXPECT_FALSE(packet::parseUDPHeader(ByteView(datagram).first(9))) << "length field differs";
    Bytes noSource = datagram;
    noSource[1] = 0;
    EXPECT_FALSE(packet::parseUDPHeader(noSource));
    EXPECT_EQ(packet::readUInt32(Bytes{1, 2, 3, 4}, 0), 0x01020304u);
}

TEST(TunnelEndpoint, TextForms) {
    const FernhopEndpoint v4 = FernhopEndpoint::fromText("192.0.2.1", 7000);
    // An IPv4 address is embedded in the last four bytes behind the 64:ff9b::/96 prefix: c0000201
    // is 192.0.2.1.
    EXPECT_EQ(testing::toHex(v4.tunnelAddress()), "0064ff9b0000000000000000c0000201");
    EXPECT_EQ(v4.description(), "192.0.2.1:7000");
    EXPECT_EQ(FernhopEndpoint::fromText("2001:db8::1", 22).description(), "[2001:db8::1]:22");
    // The same address written as IPv6 gives the same bytes, so the description falls back to the
    // IPv4 form.
    const FernhopEndpoint mapped = FernhopEndpoint::fromText("64:ff9b::c000:201", 80);
    EXPECT_EQ(mapped.tunnelAddress(), v4.tunnelAddress());
    EXPECT_EQ(mapped.description(), "192.0.2.1:80");

    // The first row has both a bad address and port 0 and expects invalidPort: fromText judges the
    // port first.
    const struct {
        const char* text;
        std::uint16_t port;
        FernhopTransportErrorCode code;
    } refused[] = {
        {"not an address", 0, FernhopTransportErrorCode::invalidPort},
        {"192.0.2.1", 0, FernhopTransportErrorCode::invalidPort},
        {"192.0.2", 1, FernhopTransportErrorCode::invalidAddress},
        {"[2001:db8::1]", 1, FernhopTransportErrorCode::invalidAddress},
        {"fe80::1%en0", 1, FernhopTransportErrorCode::invalidAddress},
        {"localhost", 1, FernhopTransportErrorCode::invalidAddress},
        {"", 1, FernhopTransportErrorCode::invalidAddress},
    };
    for (const auto& row : refused) {
        EXPECT_EQ(codeOf<TError>([&] { FernhopEndpoint::fromText(row.text, row.port); }), row.code) << row.text;
    }
    // The constructor from bytes judges in the opposite order: four bytes with port 0 give
    // invalidAddress.
    EXPECT_EQ(codeOf<TError>([] { FernhopEndpoint(Bytes(4, 1), 0); }), FernhopTransportErrorCode::invalidAddress);
    EXPECT_EQ(codeOf<TError>([] { FernhopEndpoint(Bytes(15, 1), 1); }), FernhopTransportErrorCode::invalidAddress);
    EXPECT_EQ(codeOf<TError>([] { FernhopEndpoint(Bytes(16, 1), 0); }), FernhopTransportErrorCode::invalidPort);

    const Bytes buffer = hex("ffff 20010db8000000000000000000000001 ffff");
    // Equality and hash must depend on the address bytes and port, not on the buffer the address
    // was cut from; otherwise the lookup by fresh would miss the entry stored under sliced.
    const FernhopEndpoint sliced(ByteView(buffer).subspan(2, 16), 22);
    const FernhopEndpoint fresh(hex("20010db8000000000000000000000001"), 22);
    EXPECT_EQ(sliced, fresh);
    std::unordered_map<FernhopEndpoint, int> map{{sliced, 1}, {FernhopEndpoint(fresh.tunnelAddress(), 23), 2}};
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(fresh), 1);
    EXPECT_EQ(std::hash<FernhopEndpoint>{}(sliced), std::hash<FernhopEndpoint>{}(fresh));

    // The twelfth byte is 1 where the IPv4 prefix has 0, so the address is printed as plain IPv6,
    // with the run of three zero groups shortened and the later single one kept.
    EXPECT_EQ(formatTunnelAddress(hex("0064ff9b000000000000000100000001")), "64:ff9b::1:0:1") << "prefix differs by a bit";
    // A view that is not 16 bytes long gives an empty text instead of an error.
    EXPECT_EQ(formatTunnelAddress(Bytes(3, 0)), "");
}

TEST(TunnelTransportError, CasesAreComparableKeys) {
    // Two separately built errors are equal when their codes are, which lets callers compare a
    // caught error with an expected one.
    EXPECT_EQ(TError(FernhopTransportErrorCode::closed), TError(FernhopTransportErrorCode::closed));
    EXPECT_FALSE(TError(FernhopTransportErrorCode::closed) == TError(FernhopTransportErrorCode::timedOut));
    EXPECT_STREQ(TError(FernhopTransportErrorCode::resourceLimit).what(), "resourceLimit");
    std::unordered_map<FernhopTransportErrorCode, int> byCase{{FernhopTransportErrorCode::closed, 1},
                                                               {FernhopTransportErrorCode::invalidPort, 2}};
    EXPECT_EQ(byCase.at(FernhopTransportErrorCode::invalidPort), 2);
}

}  // namespace
}  // namespace velthor::fernhop
