// The seven C exports. Nothing thrown inside the archive crosses them: every
// failure becomes result 1 (handle 0), and every copy the archive made of a
// request, a key or a response is wiped on the way out (SecretBytes).

#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/archive/cryptobridge.hpp"
#include "core/archive/srp.hpp"
#include "core/archive/velthor_core_crypto.h"

namespace velthor::core::archive {
namespace {

constexpr std::int32_t success = 0;
constexpr std::int32_t failure = 1;

// The archive's own copy of an input: length 0 is empty whatever the pointer; a
// negative length, one above the maximum, or a null pointer with a non-zero
// length is refused.
std::optional<SecretBytes> input(const std::uint8_t* pointer, std::int64_t length, std::int64_t maximum) {
    if (length < 0 || length > maximum) return std::nullopt;
    if (length == 0) return SecretBytes();
    if (pointer == nullptr) return std::nullopt;
    return SecretBytes(pointer, static_cast<std::size_t>(length));
}

// Both output pointers must be given; they are cleared before anything else.
bool clearOutput(std::uint8_t** output, std::int64_t* outputLength) noexcept {
    if (output == nullptr || outputLength == nullptr) return false;
    *output = nullptr;
    *outputLength = 0;
    return true;
}

// A fresh C buffer holding a copy of the result, owned by the caller.
std::int32_t deliver(ByteView result, std::uint8_t** output, std::int64_t* outputLength) noexcept {
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(result.empty() ? 1 : result.size()));
    if (buffer == nullptr) return failure;
    if (!result.empty()) std::memcpy(buffer, result.data(), result.size());
    *output = buffer;
    *outputLength = static_cast<std::int64_t>(result.size());
    return success;
}

// The request/response pattern shared by the JSON exports.
template <class Handler>
std::int32_t serve(const std::uint8_t* request, std::int64_t requestLength, std::int64_t maximum,
                   std::uint8_t** output, std::int64_t* outputLength, Handler&& handler) noexcept {
    if (!clearOutput(output, outputLength)) return failure;
    try {
        const auto copy = input(request, requestLength, maximum);
        if (!copy) return failure;
        const SecretBytes response = handler(*copy);
        return deliver(response, output, outputLength);
    } catch (...) {  // nothing is thrown across the C interface: every failure is the failure code
        return failure;
    }
}

}  // namespace
}  // namespace velthor::core::archive

using namespace velthor::core::archive;

extern "C" {

uint64_t VelthorCryptoParse(const uint8_t* item, int64_t itemLength, const uint8_t* vaultID, int64_t vaultIDLength,
                            const uint8_t* entry, int64_t entryLength) {
    try {
        const auto itemCopy = input(item, itemLength, VELTHOR_CRYPTO_ITEM_LIMIT);
        const auto vaultCopy = input(vaultID, vaultIDLength, VELTHOR_CRYPTO_VAULT_ID_LIMIT);
        const auto entryCopy = input(entry, entryLength, VELTHOR_CRYPTO_ENTRY_LIMIT);
        if (!itemCopy || !vaultCopy || !entryCopy) return 0;
        return cryptobridge::Registry::shared().Parse(itemCopy->view(), vaultCopy->view(), entryCopy->view());
    } catch (...) {  // nothing is thrown across the C interface: 0 is "no handle"
        return 0;
    }
}

int32_t VelthorCryptoSign(uint64_t handle, const uint8_t* data, int64_t dataLength, uint32_t flags, uint8_t** output,
                          int64_t* outputLength) {
    return serve(data, dataLength, VELTHOR_CRYPTO_SIGN_DATA_LIMIT, output, outputLength, [&](const SecretBytes& copy) {
        Bytes blob = cryptobridge::Registry::shared().Sign(handle, copy, flags);
        return SecretBytes::adopt(blob);
    });
}

int32_t VelthorCryptoPublicKey(const uint8_t* entry, int64_t entryLength, uint8_t** output, int64_t* outputLength) {
    return serve(entry, entryLength, VELTHOR_CRYPTO_ENTRY_LIMIT, output, outputLength, [](const SecretBytes& copy) {
        Bytes wire = cryptobridge::PublicKey(copy.view());
        return SecretBytes::adopt(wire);
    });
}

int32_t VelthorCryptoSRP(const uint8_t* request, int64_t requestLength, uint8_t** output, int64_t* outputLength) {
    return serve(request, requestLength, VELTHOR_CRYPTO_SRP_REQUEST_LIMIT, output, outputLength,
                 [](const SecretBytes& copy) { return srp::handleSRPRequest(copy.view()); });
}

int32_t VelthorCryptoRealmSSH(const uint8_t* request, int64_t requestLength, uint8_t** output,
                              int64_t* outputLength) {
    return serve(request, requestLength, VELTHOR_CRYPTO_SSH_REQUEST_LIMIT, output, outputLength,
                 [](const SecretBytes& copy) { return cryptobridge::handleSSHRequest(copy.view()); });
}

void VelthorCryptoDestroy(uint64_t handle) {
    try {
        cryptobridge::Registry::shared().Destroy(handle);
    } catch (...) {  // C boundary
        // Nothing crosses the interface; a failure to take the lock leaves the handle as it was.
    }
}

void VelthorCryptoFree(void* pointer) { std::free(pointer); }

}  // extern "C"
