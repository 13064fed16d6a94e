// Relay node and region records: JSON defaults, strict types, unknown and
// differently cased keys, required region ID, full encoding and equality.

#include "fernhop/address/derp.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velthor::fernhop {
namespace {

using nlohmann::json;

// Parsing and conversion are separate steps with separate errors: text that is not JSON throws
// json::parse_error, which the type_error checks below do not accept, so a typo in a test string
// cannot pass for a rejected field.
DERPNode parsedNode(const char* text) {
    return json::parse(text).get<DERPNode>();
}

TEST(DERPNodeJson, MissingAndNullKeysGiveDefaults) {
    EXPECT_EQ(parsedNode("{}"), DERPNode{});
    // For a node, null counts as an absent key, even for RegionID; a region is stricter about its
    // own ID, as the tests further down show.
    EXPECT_EQ(parsedNode(R"({"HostName": null, "RegionID": null, "STUNOnly": null})"), DERPNode{});

    const DERPNode full = parsedNode(R"({"Name": "1a", "RegionID": 1, "HostName": "derp1.example.net",
        "CertName": "cert.example.net", "IPv4": "192.0.2.1", "IPv6": "2001:db8::1", "STUNPort": -1,
        "DERPPort": 8443, "InsecureForTests": true, "STUNOnly": true, "CanPort80": true})");
    // The values are matched to fields by position, so this also pins the declaration order.
    // CanPort80 has no counterpart here: an unknown key is dropped without an error.
    const DERPNode expected{"1a", 1, "derp1.example.net", "cert.example.net", "192.0.2.1", "2001:db8::1", -1,
                            8443, true, true};
    EXPECT_EQ(full, expected);
}

TEST(DERPNodeJson, KeysAreCaseSensitive) {
    const DERPNode decoded = parsedNode(R"({"hostname": "x", "regionId": 4, "HostName": "y"})");
    EXPECT_EQ(decoded.hostName, "y");
    // Had "regionId" been matched regardless of case, this would be 4 instead of the default 0.
    EXPECT_EQ(decoded.regionID, 0);
}

TEST(DERPNodeJson, WrongTypesFail) {
    // Some of these would pass the JSON library's plain conversion to an integer: 443.5 would be
    // cut to 443, and 18446744073709551615 (2^64 - 1) would wrap to -1 as a signed 64-bit value.
    const char* cases[] = {
        R"({"DERPPort": "443"})",
        R"({"DERPPort": 443.5})",
        R"({"RegionID": true})",
        R"({"RegionID": 18446744073709551615})",
        R"({"HostName": 5})",
        R"({"STUNOnly": 1})",
        R"({"IPv4": ["192.0.2.1"]})",
        R"([])",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parsedNode(text), json::type_error);
    }
}

TEST(DERPNodeJson, EncodingWritesEveryKey) {
    const json encoded = DERPNode{};
    // The count together with the ten names below proves that exactly these keys are written,
    // defaults included.
    EXPECT_EQ(encoded.size(), 10u);
    for (const char* key : {"Name", "RegionID", "HostName", "CertName", "IPv4", "IPv6", "STUNPort", "DERPPort",
                            "InsecureForTests", "STUNOnly"}) {
        EXPECT_TRUE(encoded.contains(key)) << key;
    }
    EXPECT_EQ(encoded["HostName"], "");
    EXPECT_EQ(encoded["STUNPort"], 0);
    EXPECT_EQ(encoded["STUNOnly"], false);

    const DERPNode original{"n", 9, "h", "c", "none", "", -1, 0, true, false};
    EXPECT_EQ(json(original).get<DERPNode>(), original);
}

TEST(DERPRegionJson, RegionIDIsRequired) {
    // A missing key and a key of the wrong type raise different exceptions, and null is the second
    // case here.
    EXPECT_THROW(json::parse(R"({"RegionCode": "x"})").get<DERPRegion>(), json::out_of_range);
    EXPECT_THROW(json::parse(R"({"RegionID": null})").get<DERPRegion>(), json::type_error);
    EXPECT_THROW(json::parse(R"({"RegionID": "7"})").get<DERPRegion>(), json::type_error);

    const DERPRegion seven = json::parse(R"({"RegionID": 7})").get<DERPRegion>();
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(seven, (DERPRegion{7, "", "", {}}));
}

TEST(DERPRegionJson, NodesDecodeInOrderAndFailAsAWhole) {
    const DERPRegion region = json::parse(R"({"RegionID": 2, "RegionCode": "fra", "RegionName": "Frankfurt",
        "Nodes": [{"Name": "2a"}, {"Name": "2b", "STUNOnly": true}], "Avoid": true})")
                                  .get<DERPRegion>();
    // ASSERT ends the test here on a wrong count, since indexing a shorter vector below would be
    // undefined.
    ASSERT_EQ(region.nodes.size(), 2u);
    EXPECT_EQ(region.nodes[0].name, "2a");
    EXPECT_TRUE(region.nodes[1].stunOnly);
    EXPECT_EQ(json(region).get<DERPRegion>(), region);
    // Four keys remain of the region's own fields; "Avoid" was ignored on decoding and does not
    // come back.
    EXPECT_EQ(json(region).size(), 4u);

    // The first node is valid, yet the second one's error leaves the caller with no region at all.
    EXPECT_THROW(json::parse(R"({"RegionID": 2, "Nodes": [{"Name": "a"}, {"DERPPort": "x"}]})").get<DERPRegion>(),
                 json::type_error);
    EXPECT_THROW(json::parse(R"({"RegionID": 2, "Nodes": {}})").get<DERPRegion>(), json::type_error);
    EXPECT_EQ(json::parse(R"({"RegionID": 2, "Nodes": null})").get<DERPRegion>().nodes.size(), 0u);
}

TEST(DERPRegionEquality, NodeOrderMatters) {
    const DERPNode a{"a", 1, "a.example", "", "", "", 0, 0, false, false};
    const DERPNode b{"b", 1, "b.example", "", "", "", 0, 0, false, false};
    EXPECT_EQ((DERPRegion{1, "x", "X", {a, b}}), (DERPRegion{1, "x", "X", {a, b}}));
    EXPECT_NE((DERPRegion{1, "x", "X", {a, b}}), (DERPRegion{1, "x", "X", {b, a}}));
    // A list that is a prefix of the other is still unequal.
    EXPECT_NE((DERPRegion{1, "x", "X", {a}}), (DERPRegion{1, "x", "X", {a, b}}));
    DERPNode changed = a;
    changed.insecureForTests = true;
    EXPECT_NE(a, changed);
}

}  // namespace
}  // namespace velthor::fernhop
