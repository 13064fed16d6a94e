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
#include <stdexcept>
#include <string>

#include "biscuit/error.hpp"
#include "crypto/error.hpp"
#include "identity/base58.hpp"
#include "identity/credentials.hpp"
#include "identity/frame.hpp"
#include "realm_tool_support.hpp"

namespace {

using namespace velthor::identity;
using velthor::biscuit::Fact;
using namespace velthor::interop;

RealmCredentialKind kindOf(const json& request) {
    return request.at("kind") == "routing" ? RealmCredentialKind::routing : RealmCredentialKind::device;
}

json mintCredential(const json& request) {
    const auto root = privateKeyField(request, "root_private_key");
    const std::string rootText = base58Encode(root.publicKey().compressed());
    RealmCredential credential{rootText, hexField(request, "device_public_key"), {},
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
    const ApproverSigningKey signer(privateKeyField(request, "device_private_key"));
    const std::string root = request.at("root").get<std::string>();
    const auto minted = mintRealmMessage(hexField(request, "credential"), kindOf(request), signer,
                                         root, root, request.at("now").get<std::int64_t>(),
                                         readFacts<Fact>(request.at("facts")));
    return {{"token", toHex(minted.token)}};
}

json read(const json& request) {
    const Bytes token = hexField(request, "token");
    const RealmTokenShape shape =
        request.at("shape") == "message" ? RealmTokenShape::message : RealmTokenShape::credential;
    return acceptedOrRefused([&]() -> json {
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
    });
}

}  // namespace

int main(int argc, char** argv) {
    return runJsonTool(argc, argv, "identity_interop_tool",
                       {{"mint-credential", mintCredential},
                        {"mint-message", mintMessage},
                        {"read", read}});
}
