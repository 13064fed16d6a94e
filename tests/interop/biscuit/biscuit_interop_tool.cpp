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

#include <cstdint>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "biscuit/token.hpp"

namespace {

using velthor::biscuit::Bytes;
using velthor::biscuit::Fact;
using velthor::biscuit::Term;
using nlohmann::json;

Bytes fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

template <typename Range>
std::string toHex(const Range& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::vector<Fact> readFacts(const json& list) {
    std::vector<Fact> facts;
    for (const auto& item : list) {
        Fact fact{item.at("name").get<std::string>(), {}};
        for (const auto& term : item.at("terms")) {
            if (term.contains("text")) {
                fact.terms.push_back(Term::text(term.at("text").get<std::string>()));
            } else if (term.contains("int")) {
                const auto& value = term.at("int");
                fact.terms.push_back(Term::integer(value.is_string() ? std::stoll(value.get<std::string>())
                                                                     : value.get<std::int64_t>()));
            } else if (term.contains("bytes")) {
                fact.terms.push_back(Term::bytes(fromHex(term.at("bytes").get<std::string>())));
            } else if (term.contains("bool")) {
                fact.terms.push_back(Term::boolean(term.at("bool").get<bool>()));
            } else {
                throw std::invalid_argument("unknown term");
            }
        }
        facts.push_back(std::move(fact));
    }
    return facts;
}

json mint(const json& request) {
    const auto root = velthor::crypto::P256PrivateKey::fromRaw(fromHex(request.at("root_private_key").get<std::string>()));
    velthor::biscuit::Token token = velthor::biscuit::build(readFacts(request.at("authority")), root);
    json answer;
    answer["root_public_key"] = toHex(root.publicKey().compressed());
    if (request.contains("third_party")) {
        const auto& thirdParty = request.at("third_party");
        const auto external =
            velthor::crypto::P256PrivateKey::fromRaw(fromHex(thirdParty.at("private_key").get<std::string>()));
        token = velthor::biscuit::appendThirdParty(token, readFacts(thirdParty.at("facts")), external);
        answer["external_public_key"] = toHex(external.publicKey().compressed());
    }
    if (request.value("seal", false)) token = velthor::biscuit::seal(token);
    answer["token"] = toHex(velthor::biscuit::serialize(token));
    return answer;
}

json verify(const json& request) {
    const Bytes key = fromHex(request.at("root_public_key").get<std::string>());
    velthor::biscuit::RootPublicKey root = velthor::biscuit::Ed25519PublicKey{};
    if (request.at("algorithm") == "ed25519") {
        if (key.size() != 32) throw std::invalid_argument("Ed25519 key of wrong length");
        velthor::biscuit::Ed25519PublicKey ed;
        std::copy(key.begin(), key.end(), ed.key.begin());
        root = ed;
    } else {
        root = velthor::crypto::P256PublicKey::fromCompressed(key);
    }
    const auto token = velthor::biscuit::parseAndVerify(fromHex(request.at("token").get<std::string>()), root);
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
    try {
        if (argc != 2) throw std::invalid_argument("usage: biscuit_interop_tool mint|verify < request.json");
        const std::string command = argv[1];
        const json request = json::parse(std::string(std::istreambuf_iterator<char>(std::cin), {}));
        json answer;
        if (command == "mint") {
            answer = mint(request);
        } else if (command == "verify") {
            answer = verify(request);
        } else {
            throw std::invalid_argument("unknown command");
        }
        std::cout << answer.dump() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cout << json{{"error", error.what()}}.dump() << "\n";
        return 2;
    }
}
