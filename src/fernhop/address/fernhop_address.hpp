#pragma once
// The address of a Fernhop server and its text form: "fh" followed by the
// unpadded base64url text of a small CBOR map. The text travels between
// devices as a realm request's reply address and is parsed from untrusted
// input.
//
// The text carries the tunnel's pre-shared key when the address has one: it is
// key material and must never be logged. There is no stream operator.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fernhop/address/derp.hpp"
#include "fernhop/keys/node_keys.hpp"

namespace velthor::fernhop {

struct FernhopAddress {
    // Longest text accepted by parse, the "fh" prefix included.
    static constexpr std::size_t maxTextLength = 90000;

    // FernhopError invalidKey when a disco key is given and is not 32 bytes;
    // nothing else is checked.
    FernhopAddress(NodePublicKey serverPublicKey, std::optional<Bytes> serverDiscoPublicKey = std::nullopt,
                   std::optional<PresharedKey> presharedKey = std::nullopt, std::vector<DERPRegion> regions = {},
                   std::int64_t regionID = 0);

    // Parses an address text; FernhopError invalidAddress (with the message of
    // the failed check) or invalidKey.
    static FernhopAddress parse(std::string_view text);

    // The text form. The same address always gives the same text.
    std::string description() const;

    NodePublicKey serverPublicKey;
    // 32 bytes when it comes from parsing.
    std::optional<Bytes> serverDiscoPublicKey;
    std::optional<PresharedKey> presharedKey;
    std::vector<DERPRegion> regions;
    // 0: no region named; -1: choose the region by latency; otherwise a region
    // of the relay map.
    std::int64_t regionID = 0;

    friend bool operator==(const FernhopAddress&, const FernhopAddress&) = default;
};

}  // namespace velthor::fernhop

// An address is coded as one JSON string holding its text form; decoding
// parses it (a value that is not a string fails with the JSON library's error).
namespace nlohmann {
template <>
struct adl_serializer<velthor::fernhop::FernhopAddress> {
    static velthor::fernhop::FernhopAddress from_json(const json& j);
    static void to_json(json& j, const velthor::fernhop::FernhopAddress& address);
};
}  // namespace nlohmann
