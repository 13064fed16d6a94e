/*
 * Converts relay nodes and regions to and from JSON through the to_json and from_json overloads
 * that nlohmann::json finds by argument-dependent lookup. Decoding fills a fresh local value key
 * by key and moves it into the caller's object only after the last key was accepted, so a throw
 * leaves that object as it was. A region hands its nodes to the node overloads in both directions.
 */
#include "fernhop/address/derp.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace velthor::fernhop {

namespace {

using json = nlohmann::json;

[[noreturn]] void typeMismatch(const json& value, const char* expected) {
    // Takes the id and wording of the library's own type error 302, so a mismatch found here looks
    // the same as one thrown by get or get_ref.
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                   &value);
}

// The value under key, or nullptr when the key is missing or null. The object
// itself must be a JSON object.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) typeMismatch(object, "object");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

void readText(const json& object, const char* key, std::string& field) {
    const json* value = member(object, key);
    // Returning without touching field keeps the default that the struct gave it.
    if (value == nullptr) return;
    field = value->get_ref<const std::string&>();
}

// Integers only: a float or a boolean is a type mismatch, and so is an
// unsigned value beyond the signed 64-bit range.
std::int64_t integerValue(const json& value) {
    // Parsed numbers without a minus sign are stored as unsigned, so an ordinary port such as 3478
    // takes this branch. 9223372036854775808 is one past the signed maximum and is refused; the
    // cast alone would make it negative.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            typeMismatch(value, "a 64-bit signed integer");
        }
        return static_cast<std::int64_t>(unsignedValue);
    }
    // Rejects 3478.0 as well, which get would otherwise convert to an integer without complaint.
    if (!value.is_number_integer()) typeMismatch(value, "number");
    return value.get<std::int64_t>();
}

void readInteger(const json& object, const char* key, std::int64_t& field) {
    const json* value = member(object, key);
    if (value == nullptr) return;
    field = integerValue(*value);
}

void readBool(const json& object, const char* key, bool& field) {
    const json* value = member(object, key);
    if (value == nullptr) return;
    field = value->get<bool>();
}

}  // namespace

void to_json(json& j, const DERPNode& node) {
    j = json::object();
    j["Name"] = node.name;
    j["RegionID"] = node.regionID;
    j["HostName"] = node.hostName;
    j["CertName"] = node.certName;
    j["IPv4"] = node.ipv4;
    j["IPv6"] = node.ipv6;
    j["STUNPort"] = node.stunPort;
    j["DERPPort"] = node.derpPort;
    j["InsecureForTests"] = node.insecureForTests;
    j["STUNOnly"] = node.stunOnly;
}

void from_json(const json& j, DERPNode& node) {
    DERPNode decoded;
    readText(j, "Name", decoded.name);
    readInteger(j, "RegionID", decoded.regionID);
    readText(j, "HostName", decoded.hostName);
    readText(j, "CertName", decoded.certName);
    readText(j, "IPv4", decoded.ipv4);
    readText(j, "IPv6", decoded.ipv6);
    readInteger(j, "STUNPort", decoded.stunPort);
    readInteger(j, "DERPPort", decoded.derpPort);
    readBool(j, "InsecureForTests", decoded.insecureForTests);
    readBool(j, "STUNOnly", decoded.stunOnly);
    node = std::move(decoded);
}

void to_json(json& j, const DERPRegion& region) {
    j = json::object();
    j["RegionID"] = region.regionID;
    j["RegionCode"] = region.regionCode;
    j["RegionName"] = region.regionName;
    j["Nodes"] = region.nodes;
}

void from_json(const json& j, DERPRegion& region) {
    DERPRegion decoded;
    // Required: a missing key fails like json::at, a null value as a type
    // mismatch.
    const json& id = j.at("RegionID");
    if (id.is_null()) typeMismatch(id, "number");
    decoded.regionID = integerValue(id);
    readText(j, "RegionCode", decoded.regionCode);
    readText(j, "RegionName", decoded.regionName);
    if (const json* nodes = member(j, "Nodes")) {
        // The loop below would also run over the values of an object, or once over a scalar, so
        // the type is checked first.
        if (!nodes->is_array()) typeMismatch(*nodes, "array");
        decoded.nodes.reserve(nodes->size());
        // A node keeps its own RegionID, 0 when the key is absent; the region's number is not
        // passed down.
        for (const json& element : *nodes) decoded.nodes.push_back(element.get<DERPNode>());
    }
    region = std::move(decoded);
}

}  // namespace velthor::fernhop
