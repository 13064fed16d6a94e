// Our side of the Biscuit interop checks. Reads one JSON request on standard
// input, writes one JSON answer on standard output.
//
//   biscuit_interop_tool mint    {"root_private_key": hex, "authority": [fact...],
//                                 "third_party": {"private_key": hex, "facts": [fact...]}?, "seal": bool}
//                             -> {"token": hex, "root_public_key": hex, "external_public_key": hex?}
//   biscuit_interop_tool verify  {"token": hex, "root_public_key": hex, "algorithm": "secp256r1"|"ed25519"}
//                             -> {"sealed": bool, "blocks": [{"facts": [text...], "external_key": "alg/hex"|null,
//                                 "version": n, "symbols": [...]}]}
//
// A fact is {"name": text, "terms": [{"text": s} | {"int": n or decimal text} | {"bytes": hex} | {"bool": b}]}.
// Failures print {"error": text} and exit with status 2.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "biscuit/token.hpp"
#include "interop_tool_support.hpp"

namespace {

using namespace velthor::interop;
using velthor::biscuit::Fact;

json mint(const json& request) {
    const auto root = privateKeyField(request, "root_private_key");
    velthor::biscuit::Token token = velthor::biscuit::build(readFacts<Fact>(request.at("authority")), root);
    json answer;
    answer["root_public_key"] = toHex(root.publicKey().compressed());
    if (request.contains("third_party")) {
        const auto& thirdParty = request.at("third_party");
        const auto external = privateKeyField(thirdParty, "private_key");
        token = velthor::biscuit::appendThirdParty(token, readFacts<Fact>(thirdParty.at("facts")), external);
        answer["external_public_key"] = toHex(external.publicKey().compressed());
    }
    if (request.value("seal", false)) token = velthor::biscuit::seal(token);
    answer["token"] = toHex(velthor::biscuit::serialize(token));
    return answer;
}

json verify(const json& request) {
    const Bytes key = hexField(request, "root_public_key");
    velthor::biscuit::RootPublicKey root = velthor::biscuit::Ed25519PublicKey{};
    if (request.at("algorithm") == "ed25519") {
        if (key.size() != 32) throw std::invalid_argument("Ed25519 key of wrong length");
        velthor::biscuit::Ed25519PublicKey ed;
        std::copy(key.begin(), key.end(), ed.key.begin());
        root = ed;
    } else {
        root = velthor::crypto::P256PublicKey::fromCompressed(key);
    }
    const auto token = velthor::biscuit::parseAndVerify(hexField(request, "token"), root);
    json blocks = json::array();
    for (const auto& block : token.blocks()) {
        json facts = json::array();
        for (const auto& fact : block.facts) facts.push_back(fact.toString());
        json externalKey = nullptr;
        if (block.externalKey) {
            externalKey = std::string(block.externalKey->algorithm == velthor::biscuit::Algorithm::secp256r1
                                          ? "secp256r1/"
                                          : "ed25519/") +
                          toHex(block.externalKey->key);
        }
        blocks.push_back({{"facts", facts},
                          {"external_key", externalKey},
                          {"version", block.version},
                          {"symbols", block.symbols}});
    }
    return {{"sealed", token.sealed()}, {"blocks", blocks}};
}

}  // namespace

int main(int argc, char** argv) {
    return runJsonTool(argc, argv, "biscuit_interop_tool", {{"mint", mint}, {"verify", verify}});
}
