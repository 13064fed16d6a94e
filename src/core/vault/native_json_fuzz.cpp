// libFuzzer target: 1Password server JSON. The input goes through the JSON
// value reader, the envelope reader, the strict base64 reader and, as an
// envelope, the symmetric key import with a keyring that holds one AES key.
// A text that reads must write and read back to the same value; every refusal
// must be one of the client's typed errors.

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/vault/envelope.hpp"
#include "core/vault/errors.hpp"
#include "core/vault/native_value.hpp"
#include "crypto/error.hpp"

using namespace velthor::core::vault;

namespace {

// The key under which the committed seeds' envelopes are sealed (test data).
constexpr std::string_view keyID = "fuzz-kek";
constexpr std::array<std::uint8_t, 32> wrappingKey = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void value(std::string_view text) {
    try {
        const NativeValue read = readNativeValue(text);
        const std::string written = writeNativeValue(read);
        const NativeValue again = readNativeValue(written);
        if (!(again == read) || writeNativeValue(again) != written) std::abort();
    } catch (const NativeJSONError&) {
    }
}

void base64(std::string_view text) {
    try {
        const Bytes decoded = decodeBase64URL(text, text.size());
        if (decodeBase64URL(encodeBase64URL(decoded), decoded.size()) != decoded) std::abort();
        if (decodeBase64URL(encodeBase64(decoded), decoded.size()) != decoded) std::abort();
    } catch (const velthor::protocol::OnePasswordError& error) {
        if (error.code() != velthor::protocol::OnePasswordErrorCode::invalidResponse) std::abort();
    }
}

void envelope(std::string_view text) {
    NativeEnvelope read;
    try {
        read = readNativeEnvelope(text);
        if (!(readNativeEnvelope(writeNativeEnvelope(read)) == read)) std::abort();
        if (!(envelopeFromValue(envelopeValue(read)) == read)) std::abort();
    } catch (const NativeJSONError&) {
        return;
    }
    NativeKeyring keyring;
    keyring.aes.emplace(std::string(keyID), velthor::base::SecretBytes(wrappingKey.data(), wrappingKey.size()));
    const std::size_t before = keyring.aes.size();
    try {
        importSymmetricKey(keyring, read, std::nullopt);
    } catch (const velthor::protocol::OnePasswordError&) {
        if (keyring.aes.size() != before) std::abort();  // a failed import leaves the keyring as it was
    } catch (const NativeJSONError&) {
        if (keyring.aes.size() != before) std::abort();
    } catch (const velthor::crypto::CryptoError&) {
        if (keyring.aes.size() != before) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    value(text);
    base64(text);
    envelope(text);
    return 0;
}
