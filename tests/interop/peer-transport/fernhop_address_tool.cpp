// Reads one JSON request per line on standard input and answers one JSON line
// each, so that an outside script can check the address text against another
// CBOR implementation:
//   {"op": "write", "address": A}  ->  {"text": "fh..."}
//   {"op": "parse", "text": "fh..."}  ->  {"address": A} or
//                                         {"error": "<case>", "message": "..."}
// where A is {"p": hex, "k": hex or null, "q": hex or null, "i": integer,
// "regions": [region objects in the relay map's JSON form]}. The keys it
// prints are test keys made up by the script.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "fernhop/address/fernhop_address.hpp"
#include "fernhop/fernhop_error.hpp"

using nlohmann::json;
using namespace velthor::fernhop;

namespace {

Bytes bytesFromHex(const json& value) {
    auto bytes = velthor::base::decodeHex(value.get<std::string>());
    if (!bytes) throw std::invalid_argument("bad hex");
    return *bytes;
}

json optionalHex(const std::optional<Bytes>& bytes) {
    return bytes ? json(velthor::base::encodeHex(*bytes)) : json(nullptr);
}

FernhopAddress addressFromJson(const json& value) {
    FernhopAddress address(NodePublicKey(bytesFromHex(value.at("p"))));
    // Set directly, so that the script can also hand over keys of other lengths.
    if (!value.at("k").is_null()) address.serverDiscoPublicKey = bytesFromHex(value.at("k"));
    if (!value.at("q").is_null()) address.presharedKey.emplace(bytesFromHex(value.at("q")));
    address.regions = value.at("regions").get<std::vector<DERPRegion>>();
    address.regionID = value.at("i").get<std::int64_t>();
    return address;
}

json addressToJson(const FernhopAddress& address) {
    std::optional<Bytes> psk;
    if (address.presharedKey) {
        const auto& raw = address.presharedKey->rawValue();
        psk = Bytes(raw.begin(), raw.end());
    }
    return json{{"p", velthor::base::encodeHex(address.serverPublicKey.bytes())},
                {"k", optionalHex(address.serverDiscoPublicKey)},
                {"q", optionalHex(psk)},
                {"i", address.regionID},
                {"regions", address.regions}};
}

json answer(const json& request) {
    const std::string op = request.at("op").get<std::string>();
    if (op == "write") return json{{"text", addressFromJson(request.at("address")).description()}};
    if (op == "parse") {
        try {
            return json{{"address", addressToJson(FernhopAddress::parse(request.at("text").get<std::string>()))}};
        } catch (const FernhopError& error) {
            return json{{"error", errorText(error.code())}, {"message", error.detail()}};
        }
    }
    throw std::invalid_argument("unknown op");
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            std::cout << answer(json::parse(line)).dump() << '\n' << std::flush;
        } catch (const std::exception& error) {
            std::cout << json{{"toolError", error.what()}}.dump() << '\n' << std::flush;
        }
    }
    return 0;
}
