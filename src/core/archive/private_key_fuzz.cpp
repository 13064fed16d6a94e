// libFuzzer target: private key files, public key blobs and signature blobs.
// The first byte chooses how the rest is presented: as a whole key file, or
// base64 in the PEM armour of one of the accepted labels (so the binary
// parsers are reached directly).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "core/archive/private_key.hpp"

namespace {

using namespace velthor::core::archive;
namespace base = velthor::base;

constexpr std::array<const char*, 4> labels = {"OPENSSH PRIVATE KEY", "RSA PRIVATE KEY", "PRIVATE KEY",
                                               "EC PRIVATE KEY"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView body(data + 1, size - 1);
    std::string file;
    if (data[0] % 5 == 0) {
        file.assign(base::asText(body));
    } else {
        const std::string label = labels[data[0] % 5 - 1];
        file = "-----BEGIN " + label + "-----\n" + base::encodeBase64(body) + "\n-----END " + label + "-----\n";
    }
    try {
        const ssh::ParsedPrivateKey parsed = ssh::parsePrivateKeyFile(base::asBytes(file));
        (void)parsed.publicKey.wire();
    } catch (const velthor::crypto::CoreCryptoError&) {
    }
    if (const auto key = ssh::parsePublicKey(body)) (void)key->wire();
    (void)ssh::parseSignatureBlob(body);
    return 0;
}
