#pragma once
// Typed failures of the Biscuit token layer. Callers compare codes, never
// message texts; messages never carry key material or token contents.

#include <cstdint>

#include "base/typed_error.hpp"

namespace velthor::biscuit {

enum class BiscuitErrorCode : std::uint8_t {
    malformedProto,        // bytes are not a well-formed message of the token format
    invalidSymbol,         // symbol index in 28..1023 or past the table, or a text that is not UTF-8
    symbolOverlap,         // a block's symbols repeat default or earlier symbols
    invalidSignature,      // a block, external or final signature does not verify
    invalidKey,            // a public key or next secret of the wrong form or not on its curve
    invalidProof,          // the next secret does not belong to the last next key
    sealedToken,           // the token is sealed: nothing can be appended or sealed again
    unsupportedVersion,    // datalog or signature payload version this layer does not read
    unsupportedAlgorithm,  // signing with a next key of an algorithm this layer cannot sign with
    invalidTerm,           // a term kind that cannot be written (dates, sets, variables, ...)
};

// Short fixed description of a code, for diagnostics.
const char* errorText(BiscuitErrorCode code) noexcept;

// what() is the description, then ": " and the detail when there is one.
using BiscuitError = base::TypedError<BiscuitErrorCode>;

}  // namespace velthor::biscuit
