/*
 * Gives each error code a fixed text. The texts are string literals, so the pointer stays valid
 * for the whole run and the caller frees nothing.
 */
#include "biscuit/error.hpp"

namespace velthor::biscuit {

const char* errorText(BiscuitErrorCode code) noexcept {
    switch (code) {
        case BiscuitErrorCode::malformedProto: return "malformed token encoding";
        case BiscuitErrorCode::invalidSymbol: return "invalid symbol";
        case BiscuitErrorCode::symbolOverlap: return "symbol table overlap";
        case BiscuitErrorCode::invalidSignature: return "invalid signature";
        case BiscuitErrorCode::invalidKey: return "invalid key";
        case BiscuitErrorCode::invalidProof: return "invalid proof";
        case BiscuitErrorCode::sealedToken: return "sealed token";
        case BiscuitErrorCode::unsupportedVersion: return "unsupported version";
        case BiscuitErrorCode::unsupportedAlgorithm: return "unsupported algorithm";
        case BiscuitErrorCode::invalidTerm: return "invalid term";
    }
    // Reached only for a value outside the enumerators. Without a default label in the switch,
    // compilers can warn when a new code has no text.
    return "biscuit error";
}

}  // namespace velthor::biscuit
