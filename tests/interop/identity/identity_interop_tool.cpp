// Our side of the realm credential interop checks. Reads one JSON request on
// standard input and writes one JSON answer on standard output.
//
//   identity_interop_tool mint-credential
//       {"root_private_key": hex, "kind": "device"|"routing", "device_public_key": hex (33 bytes),
//        "roles": [text...], "rights": [[operation, vault, item, field]...], "issued_at": n}
//    -> {"token": hex, "root": base58 text}
//   identity_interop_tool mint-message
//       {"credential": hex, "kind": ..., "device_private_key": hex, "root": base58, "now": n,
//        "facts": [{"name": text, "terms": [{"text": s} | {"int": n} | {"bytes": hex} | {"bool": b}]}]}
//    -> {"token": hex}
//   identity_interop_tool read
//       {"token": hex, "root": base58, "realm": text, "now": n, "kind": ..., "shape": "credential"|"message"}
//    -> {"accepted": true, "credential": {...}, "message_facts": [text...]}
//     | {"accepted": false, "error": "invalidToken" | "biscuit" | "crypto" | "identity"}
//
// Malformed requests print {"error": text} and exit with status 2.

#include <cstdint>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "biscuit/error.hpp"
#include "crypto/error.hpp"
#include "identity/base58.hpp"
#include "identity/credentials.hpp"
#include "identity/frame.hpp"

namespace {

using namespace velthor::identity;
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

std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

velthor::crypto::P256PrivateKey privateKey(const json& request, const char* key) {
    Bytes raw = fromHex(request.at(key).get<std::string>());
    const auto secret = velthor::platform::SecretBytes::adopt(raw);
    return velthor::crypto::P256PrivateKey::fromRaw(secret.span());
}

RealmCredentialKind kindOf(const json& request) {
    return request.at("kind") == "routing" ? RealmCredentialKind::routing : RealmCredentialKind::device;
}

std::vector<Fact> readFacts(const json& list) {
    std::vector<Fact> facts;
    for (const auto& item : list) {
        Fact fact{item.at("name").get<std::string>(), {}};
        for (const auto& term : item.at("terms")) {
            if (term.contains("text")) {
                fact.terms.push_back(Term::text(term.at("text").get<std::string>()));
            } else if (term.contains("int")) {
                fact.terms.push_back(Term::integer(term.at("int").get<std::int64_t>()));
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

json mintCredential(const json& request) {
    const auto root = privateKey(request, "root_private_key");
    const std::string rootText = base58Encode(root.publicKey().compressed());
    RealmCredential credential{rootText, fromHex(request.at("device_public_key").get<std::string>()), {},
                               request.at("issued_at").get<std::int64_t>(), {}};
    for (const auto& role : request.at("roles")) {
        const auto value = fromRawValue<RealmRole>(role.get<std::string>());
        if (!value) throw std::invalid_argument("unknown role");
        credential.roles.push_back(*value);
    }
    for (const auto& right : request.at("rights")) {
        credential.scopes.emplace_back(right.at(0).get<std::string>(),
                                       RealmScope{right.at(1).get<std::string>(), right.at(2).get<std::string>(),
                                                  right.at(3).get<std::string>()});
    }
    const auto facts = realmCredentialFacts(credential, kindOf(request));
    const Bytes token = velthor::biscuit::serialize(velthor::biscuit::build(facts, root));
    return {{"token", toHex(token)}, {"root", rootText}};
}

json mintMessage(const json& request) {
    const ApproverSigningKey signer(privateKey(request, "device_private_key"));
    const std::string root = request.at("root").get<std::string>();
    const auto minted = mintRealmMessage(fromHex(request.at("credential").get<std::string>()), kindOf(request), signer,
                                         root, root, request.at("now").get<std::int64_t>(),
                                         readFacts(request.at("facts")));
    return {{"token", toHex(minted.token)}};
}

json read(const json& request) {
    const Bytes token = fromHex(request.at("token").get<std::string>());
    const RealmTokenShape shape =
        request.at("shape") == "message" ? RealmTokenShape::message : RealmTokenShape::credential;
    try {
        const auto read = readRealmCredential(token, request.at("root").get<std::string>(),
                                              request.at("realm").get<std::string>(),
                                              request.at("now").get<std::int64_t>(), shape, kindOf(request));
        const RealmCredential& credential = read.credential;
        json roles = json::array();
        for (RealmRole role : credential.roles) roles.push_back(std::string(rawValue(role)));
        json rights = json::array();
        for (const RealmRight& right : credential.scopes) {
            rights.push_back({right.operation, right.scope.vault, right.scope.item, right.scope.field});
        }
        json messageFacts = json::array();
        if (shape == RealmTokenShape::message) {
            for (const Fact& fact : read.messageFacts()) messageFacts.push_back(fact.toString());
        }
        return {{"accepted", true},
                {"credential",
                 {{"realm", credential.realm},
                  {"device_key", toHex(credential.devicePublicKey)},
                  {"roles", roles},
                  {"issued_at", credential.issuedAt},
                  {"rights", rights}}},
                {"message_facts", messageFacts}};
    } catch (const RealmProtocolError& error) {
        return {{"accepted", false}, {"error", rawName(error.code())}};
    } catch (const velthor::biscuit::BiscuitError&) {
        return {{"accepted", false}, {"error", "biscuit"}};
    } catch (const velthor::crypto::CryptoError&) {
        return {{"accepted", false}, {"error", "crypto"}};
    } catch (const VelthorIdentityError&) {
        return {{"accepted", false}, {"error", "identity"}};
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc != 2) throw std::invalid_argument("usage: identity_interop_tool mint-credential|mint-message|read");
        const std::string command = argv[1];
        const json request = json::parse(std::string(std::istreambuf_iterator<char>(std::cin), {}));
        json answer;
        if (command == "mint-credential") {
            answer = mintCredential(request);
        } else if (command == "mint-message") {
            answer = mintMessage(request);
        } else if (command == "read") {
            answer = read(request);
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
