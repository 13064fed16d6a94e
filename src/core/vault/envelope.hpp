#pragma once
// Encrypted envelopes of the 1Password client and the keyring of one session.
//
// An envelope names a content type ("b5+jwk+json" only), an algorithm
// ("A256GCM", "RSA-OAEP" with SHA-1, "RSA-OAEP-256" with SHA-256), the id of the
// key that opens it ("kid") and the base64url ciphertext (for A256GCM followed
// by the 16-byte tag, with the 12-byte nonce in "iv").
//
// Failures: a missing key is `locked`; a malformed header, size, key or RSA
// result is `invalidResponse`; an AES-GCM tag that does not verify is the
// primitive's crypto::CryptoError(authenticationFailed) and a plaintext that is
// not JSON is NativeJSONError, both unchanged. A failed import leaves the
// keyring as it was (the insertion is the last step). Decrypted JSON Web Keys
// are wiped once their key is taken out of them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/vault/native_value.hpp"

namespace velthor::core::vault {

inline constexpr std::string_view kEnvelopeContentType = "b5+jwk+json";
inline constexpr std::string_view kA256GCM = "A256GCM";
inline constexpr std::string_view kRSAOAEP = "RSA-OAEP";
inline constexpr std::string_view kRSAOAEP256 = "RSA-OAEP-256";

struct NativeEnvelope {
    std::string cty;
    std::string data;
    std::string enc;
    std::optional<std::string> iv;
    std::string kid;

    bool operator==(const NativeEnvelope&) const = default;
};

// JSON text -> envelope: the four required texts, "iv" a text, null or absent;
// other members ignored. Anything else is NativeJSONError.
NativeEnvelope readNativeEnvelope(std::string_view json);
inline NativeEnvelope readNativeEnvelope(ByteView json) {
    return readNativeEnvelope(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}
// A member already read into a value: written as JSON and read back, so null,
// absent or a wrong shape is NativeJSONError.
NativeEnvelope envelopeFromValue(const NativeValue& value);
NativeValue envelopeValue(const NativeEnvelope& envelope);
std::string writeNativeEnvelope(const NativeEnvelope& envelope);

// An RSA private key of the keyring (shared, immutable once made).
class RSAPrivateKey {
public:
    enum class OAEPDigest { sha1, sha256 };

    // From the DER of a PKCS #1 RSAPrivateKey; `bits` must be the modulus
    // size. Fails with invalidResponse when the key is not usable.
    static RSAPrivateKey fromPKCS1(ByteView der, std::size_t bits);

    // RSAES-OAEP (RFC 8017) with MGF1 over the same digest and an empty label;
    // fails with invalidResponse.
    SecretBytes decrypt(OAEPDigest digest, ByteView ciphertext) const;

    // Whether both are the same key object (copies of one import are).
    bool sameKey(const RSAPrivateKey& other) const noexcept { return handle_ == other.handle_; }
    // How many decryptions this process has run.
    static std::size_t decryptions() noexcept;

    struct Handle;

private:
    explicit RSAPrivateKey(std::shared_ptr<const Handle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<const Handle> handle_;
};

struct NativeKeyring {
    std::map<std::string, SecretBytes, std::less<>> aes;
    std::map<std::string, RSAPrivateKey, std::less<>> rsa;

    // Symmetric keys that importSymmetricKey opened from RSA envelopes, by the
    // envelope's exact JSON, with the RSA key object that opened each: the
    // same envelope under the same key opens to the same key, so it is not
    // decrypted again. At most `maximumUnwrapped` are kept; cleared with the
    // keyring.
    struct Unwrapped {
        RSAPrivateKey rsa;
        std::string kid;
        SecretBytes key;
    };
    static constexpr std::size_t maximumUnwrapped = 64;
    std::map<std::string, Unwrapped, std::less<>> unwrapped;

    void clear() noexcept {
        aes.clear();
        rsa.clear();
        unwrapped.clear();
    }
};

bool canDecrypt(const NativeKeyring& keyring, const NativeEnvelope& envelope) noexcept;
NativeValue decrypt(const NativeKeyring& keyring, const NativeEnvelope& envelope);
NativeValue open(const NativeEnvelope& envelope, ByteView key, std::string_view kid);
NativeEnvelope seal(const NativeValue& value, ByteView key, std::string_view kid);

void importSymmetricKey(NativeKeyring& keyring, const NativeEnvelope& envelope,
                        std::optional<std::string_view> expectedKid);
void importPrivateKey(NativeKeyring& keyring, const NativeEnvelope& envelope, std::string_view kid);

namespace detail {
// DER INTEGER of unsigned big-endian bytes (leading zeros dropped, 0x00 put in
// front of a high first byte, empty as 00).
void appendDERInteger(ByteView unsignedBigEndian, SecretBytes& out);
// DER SEQUENCE around `content`.
SecretBytes derSequence(const SecretBytes& content);
}  // namespace detail

}  // namespace velthor::core::vault
