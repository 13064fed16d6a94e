// libFuzzer target: the address parser on arbitrary text. A parsed address is
// written, and the written text must parse and write back to itself.

#include <cstdlib>
#include <string_view>

#include "fernhop/address/fernhop_address.hpp"
#include "fernhop/fernhop_error.hpp"

using velthor::fernhop::FernhopAddress;
using velthor::fernhop::FernhopError;

namespace {

void check(std::string_view text) {
    std::string written;
    try {
        written = FernhopAddress::parse(text).description();
    } catch (const FernhopError& error) {
        const bool expected = error.code() == FernhopError::Code::invalidKey ||
                              (error.code() == FernhopError::Code::invalidAddress && !error.detail().empty());
        if (!expected) std::abort();
        return;
    }
    // An all-zero disco key parses but is not written, and a disco key is
    // always 32 bytes after parsing, so the written text parses.
    const FernhopAddress again = FernhopAddress::parse(written);
    if (again.description() != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    check(raw);
    // Also as an address body, so the fuzzer reaches the CBOR reader quickly.
    std::string prefixed = "fh";
    prefixed.append(raw);
    check(prefixed);
    return 0;
}
