// Our side of the HPKE interop check. Subcommands (all values in hex; an
// argument "-" is read from standard input instead, for large messages):
//   keygen                                   -> {"privateKey": ..., "publicKey": ...}  (raw scalar, X9.63)
//   seal <pubX963> <info> <aad> <plaintext>  -> {"enc": ..., "ciphertext": ...}
//   open <sk> <enc> <info> <aad> <ciphertext> -> {"plaintext": ...}
// A CryptoError prints {"error": "<case>"} and exits with 2; misuse exits with 1.

#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/error.hpp"
#include "crypto/hpke.hpp"
#include "interop_tool_support.hpp"

namespace {

using velthor::base::Bytes;
using velthor::crypto::CryptoError;
using velthor::crypto::CryptoErrorCode;
using velthor::interop::fromHex;
using velthor::interop::json;
using velthor::interop::toHex;

// Reads an argument's bytes: hex text, or "-" for hex on standard input.
Bytes argument(const char* value) {
    std::string hex = value;
    if (hex == "-") {
        hex.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    }
    return fromHex(hex);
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
        std::cout << json{{"privateKey", toHex(key.raw())}, {"publicKey", toHex(key.publicKey().x963())}}.dump()
                  << "\n";
        return 0;
    }
    if (args.size() == 5 && args[0] == "seal") {
        const auto recipient = crypto::P256PublicKey::fromX963(argument(argv[2]));
        const auto sealed = crypto::hpke::seal(recipient, argument(argv[3]), argument(argv[4]), argument(argv[5]));
        std::cout << json{{"enc", toHex(sealed.encapsulatedKey)}, {"ciphertext", toHex(sealed.ciphertext)}}.dump()
                  << "\n";
        return 0;
    }
    if (args.size() == 6 && args[0] == "open") {
        const auto recipient = crypto::P256PrivateKey::fromRaw(argument(argv[2]));
        const auto plaintext = crypto::hpke::open(recipient, argument(argv[3]), argument(argv[4]),
                                                  argument(argv[5]), argument(argv[6]));
        std::cout << json{{"plaintext", toHex(plaintext)}}.dump() << "\n";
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
        std::cout << json{{"error", caseName(error.code())}}.dump() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "hpke_interop_tool: " << error.what() << "\n";
        return 1;
    }
}
