#pragma once
// Shared by our interop tools, the small programs that the Node scripts in
// tests/interop drive: hex in and out, the fields of a JSON request, facts in
// the scripts' JSON form, and the command loop of the JSON tools (one request
// on standard input, one JSON answer on standard output).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/secret_bytes.hpp"
#include "crypto/p256.hpp"

namespace velthor::interop {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Hex of whole bytes, in either case; anything else throws std::invalid_argument.
inline Bytes fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    auto bytes = base::decodeHex(hex);
    if (!bytes) throw std::invalid_argument("not hex");
    return std::move(*bytes);
}

inline std::string toHex(std::span<const std::uint8_t> bytes) { return base::encodeHex(bytes); }

// The bytes of the request's hex field `key`.
inline Bytes hexField(const json& request, const char* key) {
    return fromHex(request.at(key).get<std::string>());
}

// A hex field that holds key material, kept in a wiping buffer.
inline base::SecretBytes secretHexField(const json& request, const char* key) {
    Bytes raw = hexField(request, key);
    return base::SecretBytes::adopt(raw);
}

// A P-256 private key given as the raw 32-byte scalar in hex.
inline crypto::P256PrivateKey privateKeyField(const json& request, const char* key) {
    const base::SecretBytes secret = secretHexField(request, key);
    return crypto::P256PrivateKey::fromRaw(secret.span());
}

// Facts in the scripts' JSON form: {"name": text, "terms": [{"text": s} |
// {"int": n or its decimal text (for values a JSON number cannot hold)} |
// {"bytes": hex} | {"bool": b}]}. A template over the fact type, so that tools
// that take no facts need no Biscuit headers.
template <typename Fact>
std::vector<Fact> readFacts(const json& list) {
    using Term = typename decltype(Fact::terms)::value_type;
    std::vector<Fact> facts;
    for (const auto& item : list) {
        Fact fact{item.at("name").template get<std::string>(), {}};
        for (const auto& term : item.at("terms")) {
            if (term.contains("text")) {
                fact.terms.push_back(Term::text(term.at("text").template get<std::string>()));
            } else if (term.contains("int")) {
                const auto& value = term.at("int");
                fact.terms.push_back(Term::integer(value.is_string() ? std::stoll(value.template get<std::string>())
                                                                     : value.template get<std::int64_t>()));
            } else if (term.contains("bytes")) {
                fact.terms.push_back(Term::bytes(hexField(term, "bytes")));
            } else if (term.contains("bool")) {
                fact.terms.push_back(Term::boolean(term.at("bool").template get<bool>()));
            } else {
                throw std::invalid_argument("unknown term");
            }
        }
        facts.push_back(std::move(fact));
    }
    return facts;
}

// The command loop of a JSON tool: argv[1] names one of `commands`, the request
// is the JSON text on standard input, and the command's answer is printed as
// one JSON line. Any failure (usage, malformed request, a refusal the command
// does not answer itself) prints {"error": text} and exits with status 2.
using Command = std::pair<std::string_view, json (*)(const json&)>;

inline int runJsonTool(int argc, char** argv, std::string_view toolName, std::initializer_list<Command> commands) {
    try {
        if (argc != 2) {
            std::string usage = "usage: " + std::string(toolName) + " ";
            for (const Command& command : commands) {
                if (&command != commands.begin()) usage += "|";
                usage += command.first;
            }
            throw std::invalid_argument(usage + " < request.json");
        }
        const std::string_view name = argv[1];
        const json request = json::parse(std::string(std::istreambuf_iterator<char>(std::cin), {}));
        for (const Command& command : commands) {
            if (command.first == name) {
                std::cout << command.second(request).dump() << "\n";
                return 0;
            }
        }
        throw std::invalid_argument("unknown command");
    } catch (const std::exception& error) {
        std::cout << json{{"error", error.what()}}.dump() << "\n";
        return 2;
    }
}

}  // namespace velthor::interop
