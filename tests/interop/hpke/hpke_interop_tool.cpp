// Our side of the HPKE interop check. Subcommands (all values in hex; an
// argument "-" is read from standard input instead, for large messages):
//   keygen                                   -> {"privateKey": ..., "publicKey": ...}  (raw scalar, X9.63)
//   seal <pubX963> <info> <aad> <plaintext>  -> {"enc": ..., "ciphertext": ...}
//   open <sk> <enc> <info> <aad> <ciphertext> -> {"plaintext": ...}
// A CryptoError prints {"error": "<case>"} and exits with 2; misuse exits with 1.

#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "crypto/error.hpp"
#include "crypto/hpke.hpp"

namespace {

using velthor::crypto::ByteView;
using velthor::crypto::Bytes;
using velthor::crypto::CryptoError;
using velthor::crypto::CryptoErrorCode;

std::optional<Bytes> parseHex(const std::string& hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return out;
}

std::string toHex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

// Reads an argument's bytes: hex text, or "-" for hex on standard input.
Bytes argument(const char* value) {
    std::string hex = value;
    if (hex == "-") {
        hex.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    }
    auto bytes = parseHex(hex);
    if (!bytes) throw std::invalid_argument("argument is not hex");
    return *bytes;
}

const char* caseName(CryptoErrorCode code) {
    switch (code) {
        case CryptoErrorCode::invalidKey: return "invalidKey";
        case CryptoErrorCode::invalidNonce: return "invalidNonce";
        case CryptoErrorCode::invalidLength: return "invalidLength";
        case CryptoErrorCode::invalidSignature: return "invalidSignature";
        case CryptoErrorCode::authenticationFailed: return "authenticationFailed";
        case CryptoErrorCode::invalidEncoding: return "invalidEncoding";
        case CryptoErrorCode::backendFailure: return "backendFailure";
    }
    return "unknown";
}

int usage() {
    std::cerr << "usage: hpke_interop_tool keygen | seal <pubX963> <info> <aad> <pt> | "
                 "open <sk> <enc> <info> <aad> <ct>\n";
    return 1;
}

int run(const std::vector<std::string>& args, char** argv) {
    namespace crypto = velthor::crypto;
    if (args.size() == 1 && args[0] == "keygen") {
        const auto key = crypto::P256PrivateKey::generate();
        std::cout << R"({"privateKey":")" << toHex(key.raw()) << R"(","publicKey":")"
                  << toHex(key.publicKey().x963()) << "\"}\n";
        return 0;
    }
    if (args.size() == 5 && args[0] == "seal") {
        const auto recipient = crypto::P256PublicKey::fromX963(argument(argv[2]));
        const auto sealed = crypto::hpke::seal(recipient, argument(argv[3]), argument(argv[4]), argument(argv[5]));
        std::cout << R"({"enc":")" << toHex(sealed.encapsulatedKey) << R"(","ciphertext":")"
                  << toHex(sealed.ciphertext) << "\"}\n";
        return 0;
    }
    if (args.size() == 6 && args[0] == "open") {
        const auto recipient = crypto::P256PrivateKey::fromRaw(argument(argv[2]));
        const auto plaintext = crypto::hpke::open(recipient, argument(argv[3]), argument(argv[4]),
                                                  argument(argv[5]), argument(argv[6]));
        std::cout << R"({"plaintext":")" << toHex(plaintext) << "\"}\n";
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run(args, argv);
    } catch (const CryptoError& error) {
        std::cout << R"({"error":")" << caseName(error.code()) << "\"}\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "hpke_interop_tool: " << error.what() << "\n";
        return 1;
    }
}
