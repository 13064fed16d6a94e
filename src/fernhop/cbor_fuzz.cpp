// libFuzzer target: the CBOR decoder on arbitrary input. What decodes must
// encode to an item that decodes and encodes again to the same bytes.

#include <cstdlib>

#include "fernhop/address/cbor.hpp"
#include "fernhop/fernhop_error.hpp"

using velthor::fernhop::Bytes;
using velthor::fernhop::CBOR;
using velthor::fernhop::FernhopError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const CBOR item = CBOR::decode({data, size});
        const Bytes once = item.encode();
        const Bytes twice = CBOR::decode(once).encode();
        if (once != twice) std::abort();
        // The shortest form is never longer than what was read.
        if (once.size() > size) std::abort();
    } catch (const FernhopError& error) {
        if (error.code() != FernhopError::Code::invalidAddress || error.detail().empty()) std::abort();
    }
    return 0;
}
