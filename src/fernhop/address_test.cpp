// The peer address text: writing, parsing with every check and message in
// order, round trips, and the base64url body rules.

#include "fernhop/address/fernhop_address.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "fernhop/address/cbor.hpp"
#include "fernhop/fernhop_error.hpp"
#include "fernhop/test_util.hpp"

namespace velthor::fernhop {
namespace {

using testing::hex;
using testing::toHex;

// The three keys share no byte value, so a field filled from the wrong key shows up in a
// comparison.
const Bytes kServerKey = hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
const Bytes kDiscoKey = hex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");
const Bytes kPsk = hex("5151515151515151515151515151515151515151515151515151515151515151");

// Goes through the codec alone, without FernhopAddress, so tests can build texts with wrong kinds,
// sizes or keys that description would not write.
std::string textOf(const CBOR& item) {
    return "fh" + base::encodeBase64URL(item.encode());
}

// A map with "p" followed by the given pairs.
std::string textWith(CBOR::Map extra) {
    CBOR::Map pairs;
    pairs.emplace_back("p", CBOR::bytes(kServerKey));
    for (auto& pair : extra) pairs.push_back(std::move(pair));
    return textOf(CBOR::map(std::move(pairs)));
}

CBOR mapOf(CBOR::Map pairs) {
    return CBOR::map(std::move(pairs));
}

// "" when the text parses, else the case and message of the failure.
std::string parseError(const std::string& text) {
    // Only FernhopError is turned into text; an exception of another type escapes and fails the
    // test.
    try {
        FernhopAddress::parse(text);
    } catch (const FernhopError& error) {
        // A code without detail stands alone, as in "invalidKey"; with detail it reads like
        // "invalidAddress: trailing CBOR data".
        return std::string(errorText(error.code())) + (error.detail().empty() ? "" : ": " + error.detail());
    }
    return "";
}

Bytes bodyOf(const std::string& text) {
    // Skips the two prefix characters. value() throws when the body does not decode, so a broken
    // text cannot pass as an empty body.
    return base::decodeBase64URL(std::string_view(text).substr(2)).value();
}

DERPNode relayNode(std::string host) {
    DERPNode node;
    // The name is built before host is moved from below. It differs from the host name, which lets
    // tests tell which of the two was written.
    node.name = "node-" + host;
    node.regionID = 7;
    node.hostName = std::move(host);
    return node;
}

TEST(AddressWriter, MinimalAddress) {
    const FernhopAddress address{NodePublicKey(kServerKey)};
    const std::string text = address.description();
    // 37 bytes take 50 base64url characters without padding, and the prefix adds 2. In the body,
    // a1 opens a map of one pair, 61 70 is the key "p" and 58 20 announces 32 bytes.
    EXPECT_EQ(text.size(), 52u);
    // {"p": h'<32 bytes>'}: 5 head bytes and the key, 37 bytes.
    EXPECT_EQ(toHex(bodyOf(text)), "a161705820" + toHex(kServerKey));
    EXPECT_EQ(FernhopAddress::parse(text), address);
}

TEST(AddressWriter, KeysAreLeftOutWhenAbsentOrAllZero) {
    const auto keysOf = [](const FernhopAddress& address) {
        std::string keys;
        // asMap returns a pointer into the tree, so the tree is kept in a local while the loop
        // runs. Joining the keys in map order checks their order as well as their presence.
        const CBOR body = CBOR::decode(bodyOf(address.description()));
        for (const auto& [key, value] : *body.asMap()) keys += key;
        return keys;
    };
    // A default region is enough to make "r" appear, and -1 is enough for "i", since only an empty
    // list and the number 0 are left out.
    EXPECT_EQ(keysOf(FernhopAddress(NodePublicKey(kServerKey), kDiscoKey, PresharedKey(kPsk), {DERPRegion{}}, -1)),
              "pkqri");
    EXPECT_EQ(keysOf(FernhopAddress(NodePublicKey(kServerKey), Bytes(32, 0), PresharedKey(Bytes(32, 0)))), "p");

    // An empty disco key set directly is left out like an all-zero one; a 16-byte
    // one is written as it is, and that text does not parse.
    FernhopAddress address{NodePublicKey(kServerKey)};
    // Assigning the field goes past the constructor, which would refuse both this size and the 16
    // bytes below.
    address.serverDiscoPublicKey = Bytes{};
    EXPECT_EQ(keysOf(address), "p");
    address.serverDiscoPublicKey = Bytes(16, 0x33);
    EXPECT_EQ(keysOf(address), "pk");
    EXPECT_EQ(parseError(address.description()), "invalidKey");
}

TEST(AddressWriter, RegionIDMinusOneIsOneByte) {
    const FernhopAddress address(NodePublicKey(kServerKey), std::nullopt, std::nullopt, {}, -1);
    // "i" is the last pair that description adds, so it ends the body. CBOR codes a negative
    // number as -1 - n; for -1 the n is 0, which fits into the single byte 0x20.
    const Bytes body = bodyOf(address.description());
    // ... "i" (0x61 0x69) followed by 0x20.
    EXPECT_EQ(toHex(Bytes(body.end() - 3, body.end())), "616920");
    EXPECT_EQ(FernhopAddress::parse(address.description()).regionID, -1);
}

TEST(AddressWriter, NodeMaps) {
    // The values follow the declaration order of DERPNode. Each optional field is set so that each
    // gives a pair, and both "none" and the negative STUN port must come out unchanged. The name
    // must not appear, because there is a host name.
    DERPNode full{"ignored-name", 7, "derp.example.net", "cert.example.net", "none", "2001:db8::1", -5, 8443, true,
                  false};
    DERPNode nameOnly;
    nameOnly.name = "only-name";
    DERPNode stunOnly = relayNode("stun.example.net");
    stunOnly.stunOnly = true;
    // The STUN-only node stands between two relay nodes, so dropping it must move nameOnly up to
    // index 1.
    const FernhopAddress address(NodePublicKey(kServerKey), std::nullopt, std::nullopt,
                                 {DERPRegion{7, "x", "X", {full, stunOnly, nameOnly}}, DERPRegion{8, "", "", {stunOnly}}});
    const CBOR body = CBOR::decode(bodyOf(address.description()));
    const CBOR::Array& regions = *body.find("r")->asArray();
    // A fatal check, since the lines below index into the array.
    ASSERT_EQ(regions.size(), 2u);
    // Region fields are never written, STUN-only nodes are dropped and a region
    // without relay nodes is an empty map.
    ASSERT_EQ(regions[0].asMap()->size(), 1u);
    EXPECT_TRUE(regions[1].asMap()->empty());
    const CBOR::Array& nodes = *regions[0].find("N")->asArray();
    ASSERT_EQ(nodes.size(), 2u);
    // CBOR has no equality operator, so the encoded forms are compared. That also fixes the order
    // of the pairs within a node.
    EXPECT_EQ(toHex(nodes[0].encode()),
              toHex(mapOf({{"h", CBOR::text("derp.example.net")},
                           {"t", CBOR::text("cert.example.net")},
                           {"4", CBOR::text("none")},
                           {"6", CBOR::text("2001:db8::1")},
                           {"s", CBOR::integer(-5)},
                           {"d", CBOR::integer(8443)},
                           {"x", CBOR::boolean(true)}})
                        .encode()));
    EXPECT_EQ(toHex(nodes[1].encode()), toHex(mapOf({{"n", CBOR::text("only-name")}}).encode()));
}

TEST(AddressWriter, SameAddressSameText) {
    const FernhopAddress a(NodePublicKey(kServerKey), kDiscoKey, PresharedKey(kPsk),
                           {DERPRegion{3, "c", "n", {relayNode("a.example")}}}, 3);
    // The copy has key and region storage of its own, so equal texts show that only the values
    // count.
    const FernhopAddress b = a;
    EXPECT_EQ(a.description(), a.description());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.description(), b.description());
}

TEST(AddressRoundTrip, RegionsAreRenumberedByPosition) {
    DERPNode named = relayNode("relay.example.net");
    // This name and the number 99 are given so that their loss in the round trip can be seen.
    named.name = "a-different-name";
    named.regionID = 99;
    DERPNode stunOnly = relayNode("stun.example.net");
    stunOnly.stunOnly = true;
    const FernhopAddress original(NodePublicKey(kServerKey), kDiscoKey, PresharedKey(kPsk),
                                  {DERPRegion{40, "fra", "Frankfurt", {named, stunOnly}},
                                   DERPRegion{41, "stun", "STUN only", {stunOnly}}},
                                  41);
    // Neither region number is written, so 40 and 41 come back as 1 and 2.
    const FernhopAddress parsed = FernhopAddress::parse(original.description());
    EXPECT_EQ(parsed.serverPublicKey, original.serverPublicKey);
    EXPECT_EQ(parsed.serverDiscoPublicKey, original.serverDiscoPublicKey);
    EXPECT_EQ(parsed.presharedKey, original.presharedKey);
    // The top-level number is written as it is and not matched against the list, so it stays 41
    // although the parsed regions are now 1 and 2.
    EXPECT_EQ(parsed.regionID, 41);
    ASSERT_EQ(parsed.regions.size(), 2u);

    DERPNode expectedNode = named;
    // The text holds only the host name, which readNode also uses as the name; the node's number
    // comes from its region's position.
    expectedNode.name = "relay.example.net";
    expectedNode.regionID = 1;
    // With no code in the text, the code is the region number in decimal, and the region name
    // stays empty.
    EXPECT_EQ(parsed.regions[0], (DERPRegion{1, "1", "", {expectedNode}}));
    EXPECT_EQ(parsed.regions[1], (DERPRegion{2, "2", "", {}}));
    // Written again, the parsed address gives the same text.
    EXPECT_EQ(parsed.description(), original.description());
}

TEST(AddressParser, ReadsOptionalRegionAndNodeFields) {
    // Built by hand because the writer never puts "i", "c" or "m" into a region, nor "i" into a
    // node, while the parser accepts them.
    const std::string text = textWith({{"r", CBOR::array({mapOf({{"i", CBOR::integer(12)},
                                                                 {"c", CBOR::text("ams")},
                                                                 {"m", CBOR::text("Amsterdam")},
                                                                 {"N", CBOR::array({mapOf({{"h", CBOR::text("h1")},
                                                                                           {"n", CBOR::text("n1")},
                                                                                           {"i", CBOR::integer(5)}}),
                                                                                    mapOf({{"n", CBOR::text("n2")},
                                                                                           {"i", CBOR::integer(0)}})})}}),
                                                          mapOf({{"i", CBOR::integer(0)}, {"c", CBOR::integer(3)}})})}});
    const FernhopAddress parsed = FernhopAddress::parse(text);
    ASSERT_EQ(parsed.regions.size(), 2u);
    const DERPRegion& first = parsed.regions[0];
    EXPECT_EQ(first.regionID, 12);
    EXPECT_EQ(first.regionCode, "ams");
    EXPECT_EQ(first.regionName, "Amsterdam");
    ASSERT_EQ(first.nodes.size(), 2u);
    EXPECT_EQ(first.nodes[0].hostName, "h1");
    EXPECT_EQ(first.nodes[0].name, "n1");
    // The node's own number wins over the region's 12; the second node's 0 counts as not given and
    // falls back to 12.
    EXPECT_EQ(first.nodes[0].regionID, 5);
    EXPECT_EQ(first.nodes[1].hostName, "");
    EXPECT_EQ(first.nodes[1].name, "n2");
    EXPECT_EQ(first.nodes[1].regionID, 12);
    // "i" 0 falls back to the position, a "c" that is not text to the number.
    EXPECT_EQ(parsed.regions[1], (DERPRegion{2, "2", "", {}}));
}

TEST(AddressParser, WrongKindsInNodeMapsLeaveDefaults) {
    // Each known node key carries a value of the wrong kind, such as a port as text or the flag as
    // the integer 1. The unknown keys, one in the node and one at the top level, must be ignored.
    const std::string text = textWith(
        {{"r", CBOR::array({mapOf({{"N", CBOR::array({mapOf({{"h", CBOR::integer(1)},
                                                               {"n", CBOR::bytes(Bytes{1})},
                                                               {"t", CBOR::null()},
                                                               {"4", CBOR::boolean(true)},
                                                               {"6", CBOR::array({})},
                                                               {"s", CBOR::text("3478")},
                                                               {"d", CBOR::boolean(true)},
                                                               {"x", CBOR::integer(1)},
                                                               {"i", CBOR::text("5")},
                                                               {"z", CBOR::text("unknown")}})})}})})},
         {"unknown", CBOR::null()}});
    const FernhopAddress parsed = FernhopAddress::parse(text);
    DERPNode expected;
    // The one field that differs from a default node: the wrong-kind "i" falls back to the region,
    // which is first in the list and so has number 1.
    expected.regionID = 1;
    EXPECT_EQ(parsed.regions.at(0).nodes.at(0), expected);
}

struct ParseCase {
    const char* name;
    std::string text;
    std::string error;  // "" when it parses
};

// Each expected error comes from the first check that fails in the parser's order: prefix and
// length, alphabet, base64url length, CBOR, then the fields of the map. A bare prefix therefore
// gets as far as the CBOR decoder, with zero bytes of input.
TEST(AddressParser, ChecksAndMessages) {
    const std::string valid = FernhopAddress(NodePublicKey(kServerKey)).description();
    const std::string body = valid.substr(2);
    // The two long texts sit on either side of the text limit. At 90,000 characters the body has
    // 89,998, which decode to 67,498 bytes; that is more than CBOR::maxInputSize, so the CBOR
    // limit refuses what the text limit let through. In "i before r" both values are wrong and "r"
    // comes first in the map, yet the region ID is reported because it is checked first.
    const ParseCase cases[] = {
        {"fh alone", "fh", "invalidAddress: truncated or nested CBOR"},
        {"upper-case prefix", "FH" + body, "invalidAddress: expected fh prefix"},
        {"blank before prefix", " " + valid, "invalidAddress: expected fh prefix"},
        {"empty", "", "invalidAddress: expected fh prefix"},
        {"90,001 characters", "fh" + std::string(89999, 'A'), "invalidAddress: expected fh prefix"},
        {"90,000 characters", "fh" + std::string(89998, 'A'), "invalidAddress: CBOR exceeds size limit"},
        {"padding", valid + "=", "invalidAddress: invalid base64url"},
        {"blank", "fh" + body.substr(0, 10) + " " + body.substr(10), "invalidAddress: invalid base64url"},
        {"line break", valid + "\n", "invalidAddress: invalid base64url"},
        {"standard alphabet", "fh+/" + body, "invalidAddress: invalid base64url"},
        {"non-ASCII", "fh\xc3\xa9", "invalidAddress: invalid base64url"},
        {"one character", "fhA", "invalidAddress: missing node public key"},
        {"five characters", "fhAAAAA", "invalidAddress: missing node public key"},
        {"array", textOf(CBOR::array({CBOR::bytes(kServerKey)})), "invalidAddress: missing node public key"},
        {"map without p", textOf(mapOf({{"k", CBOR::bytes(kDiscoKey)}})), "invalidAddress: missing node public key"},
        {"p as text", textOf(mapOf({{"p", CBOR::text("key")}})), "invalidAddress: missing node public key"},
        {"p of 31 bytes", textOf(mapOf({{"p", CBOR::bytes(Bytes(31, 1))}})), "invalidKey"},
        {"bad CBOR", "fh" + base::encodeBase64URL(hex("a1617058")), "invalidAddress: truncated CBOR length"},
        {"trailing CBOR", "fh" + base::encodeBase64URL(hex("a0 00")), "invalidAddress: trailing CBOR data"},
        {"k of 16 bytes", textWith({{"k", CBOR::bytes(Bytes(16, 1))}}), "invalidKey"},
        {"k as integer", textWith({{"k", CBOR::integer(1)}}), "invalidKey"},
        {"k of zeros", textWith({{"k", CBOR::bytes(Bytes(32, 0))}}), ""},
        {"q as text", textWith({{"q", CBOR::text("psk")}}), "invalidKey"},
        {"q of 33 bytes", textWith({{"q", CBOR::bytes(Bytes(33, 1))}}), "invalidKey"},
        {"i as text", textWith({{"i", CBOR::text("1")}}), "invalidAddress: invalid region ID"},
        {"i before r", textWith({{"r", CBOR::integer(1)}, {"i", CBOR::null()}}), "invalidAddress: invalid region ID"},
        {"i of -1", textWith({{"i", CBOR::integer(-1)}}), ""},
        {"r as map", textWith({{"r", mapOf({})}}), "invalidAddress: invalid regions"},
        {"region null", textWith({{"r", CBOR::array({mapOf({}), CBOR::null()})}}),
         "invalidAddress: null or invalid region"},
        {"N as text", textWith({{"r", CBOR::array({mapOf({{"N", CBOR::text("nodes")}})})}}),
         "invalidAddress: invalid nodes"},
        {"node 5", textWith({{"r", CBOR::array({mapOf({{"N", CBOR::array({mapOf({}), CBOR::integer(5)})}})})}}),
         "invalidAddress: null or invalid node"},
        {"unknown top-level key", textWith({{"zz", CBOR::array({})}}), ""},
        {"k checked before q", textWith({{"q", CBOR::text("psk")}, {"k", CBOR::integer(1)}}), "invalidKey"},
    };
    for (const ParseCase& c : cases) {
        // Adds the case name to a failure, since the loop reports the same source line for every
        // case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseError(c.text), c.error);
    }
}

TEST(AddressParser, ZeroDiscoKeyParsesButIsNotWrittenAgain) {
    const FernhopAddress parsed = FernhopAddress::parse(textWith({{"k", CBOR::bytes(Bytes(32, 0))}}));
    ASSERT_TRUE(parsed.serverDiscoPublicKey.has_value());
    EXPECT_TRUE(isAllZero(*parsed.serverDiscoPublicKey));
    // The texts are compared, not the addresses: parsed still holds 32 zero bytes while the fresh
    // address has no disco key, so the two are not equal.
    EXPECT_EQ(parsed.description(), FernhopAddress(NodePublicKey(kServerKey)).description());
}

// The body is decoded as unpadded base64url: remainder 0, 2 and 3 decode, 1
// does not; unused low bits of the last character are ignored.
TEST(AddressBase64URL, RemainderRules) {
    struct Case {
        const char* text;
        // nullopt means that decoding must fail; "" is a success that gives zero bytes.
        std::optional<std::string> hexBytes;
    };
    // "AQ" is the bits 000000 010000; the first eight make 01 and the last four are unused. "AB"
    // is 000000 000001, where the only set bit is among the unused four, so it gives 00.
    const Case cases[] = {
        {"", ""},
        {"AA", "00"},
        {"AAA", "0000"},
        {"AAAA", "000000"},
        {"A", std::nullopt},
        {"AAAAA", std::nullopt},
        {"_-8", "ffef"},
        {"-_-_", "fbffbf"},
        {"AQ", "01"},
        {"AB", "00"},  // non-zero unused bits
        {"AP", "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = base::decodeBase64URL(c.text);
        // From here on both sides have a value or neither has, so testing decoded alone is enough
        // before both are dereferenced.
        ASSERT_EQ(decoded.has_value(), c.hexBytes.has_value());
        if (decoded) {
            EXPECT_EQ(toHex(*decoded), *c.hexBytes);
        }
    }
    // Sizes 0 to 9 reach every remainder modulo 3 at least three times, with and without full
    // groups before it.
    for (std::size_t size = 0; size < 10; ++size) {
        Bytes bytes(size);
        // The cast keeps the low byte, which gives F1, E2, D3 and so on, so the bytes differ from
        // each other.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0xF1 * (i + 1));
        const std::string text = base::encodeBase64URL(bytes);
        // Rounds size * 4 / 3 up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
        EXPECT_EQ(text.size(), (size * 4 + 2) / 3);
        EXPECT_EQ(base::decodeBase64URL(text), bytes);
    }
    // A body with non-zero unused bits still parses.
    std::string valid = FernhopAddress(NodePublicKey(kServerKey)).description();
    // Remainder 2 means that the last character carries two bits of the last byte and four unused
    // ones, which the next step relies on.
    ASSERT_EQ((valid.size() - 2) % 4, 2u);
    std::string loose = valid;
    // The last key byte is 0x20, so the text ends in "A", value 0. Adding 1 makes it "B", which
    // changes only an unused bit and leaves the key as it was.
    loose.back() = static_cast<char>(loose.back() + 1);
    EXPECT_EQ(parseError(loose), "");
}

TEST(AddressInit, DiscoKeyMustBe32Bytes) {
    EXPECT_EQ(testing::codeOf<FernhopError>([] { FernhopAddress(NodePublicKey(kServerKey), Bytes(31, 1)); }),
              FernhopError::Code::invalidKey);
    // The constructor looks at the size alone, so 32 zero bytes are accepted although description
    // leaves them out.
    EXPECT_NO_THROW(FernhopAddress(NodePublicKey(kServerKey), Bytes(32, 0)));
}

TEST(AddressEquality, ComparesEveryField) {
    const FernhopAddress base(NodePublicKey(kServerKey), kDiscoKey, PresharedKey(kPsk), {DERPRegion{1, "", "", {}}},
                              1);
    FernhopAddress other = base;
    EXPECT_EQ(other, base);
    other.presharedKey.reset();
    EXPECT_NE(other, base);
    // Going back to base before each change keeps the difference to a single field.
    other = base;
    other.serverDiscoPublicKey.reset();
    EXPECT_NE(other, base);
    other = base;
    other.regions.clear();
    EXPECT_NE(other, base);
    other = base;
    other.regionID = 2;
    EXPECT_NE(other, base);
}

TEST(AddressCoding, JsonString) {
    const FernhopAddress address(NodePublicKey(kServerKey), kDiscoKey);
    const nlohmann::json encoded = address;
    EXPECT_EQ(encoded, address.description());
    EXPECT_EQ(encoded.get<FernhopAddress>(), address);
    // A value that is not a string fails in the JSON library before parse is reached, so the error
    // is the library's type.
    EXPECT_THROW(nlohmann::json::array().get<FernhopAddress>(), nlohmann::json::type_error);
    // "xx" is a JSON string, so it reaches parse and fails there on the prefix; the FernhopError
    // passes through the library unchanged.
    EXPECT_EQ(testing::codeOf<FernhopError>([] { nlohmann::json("xx").get<FernhopAddress>(); }),
              FernhopError::Code::invalidAddress);
}

}  // namespace
}  // namespace velthor::fernhop
