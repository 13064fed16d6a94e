#pragma once
// Relay nodes and regions as the relay map describes them, with their JSON
// form (keys "Name", "RegionID", ... looked up by exact name).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velthor::fernhop {

struct DERPNode {
    std::string name;
    std::int64_t regionID = 0;
    std::string hostName;
    // When not empty and different from hostName: the name the server
    // certificate is checked against.
    std::string certName;
    // Address literals; empty or "none" means not given.
    std::string ipv4;
    std::string ipv6;
    // 0: the default STUN port; negative: the node offers no STUN.
    std::int64_t stunPort = 0;
    // 0 or negative: 443.
    std::int64_t derpPort = 0;
    bool insecureForTests = false;
    // STUN only: never a relay, never written into a peer address.
    bool stunOnly = false;

    friend bool operator==(const DERPNode&, const DERPNode&) = default;
};

struct DERPRegion {
    std::int64_t regionID = 0;
    std::string regionCode;
    std::string regionName;
    // In the order in which the relay client tries them.
    std::vector<DERPNode> nodes;

    friend bool operator==(const DERPRegion&, const DERPRegion&) = default;
};

// Decoding: a missing or null key gives the field's default (except the
// region's "RegionID", which is required); a value of the wrong JSON type
// fails with nlohmann::json::type_error; unknown keys are ignored. Encoding
// writes every key. Errors are the JSON library's own and propagate as they
// are.
void to_json(nlohmann::json& j, const DERPNode& node);
void from_json(const nlohmann::json& j, DERPNode& node);
void to_json(nlohmann::json& j, const DERPRegion& region);
void from_json(const nlohmann::json& j, DERPRegion& region);

}  // namespace velthor::fernhop
