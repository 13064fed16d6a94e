/*
 * Parses and writes JSON envelopes that carry an encrypted value, opens and seals them, and fills
 * a keyring from envelopes whose content is itself a key. decrypt selects a key by the envelope's
 * enc and kid, and the plaintext is parsed into a NativeValue. The import functions build on
 * decrypt, so the key that wraps another must already be in the keyring before the wrapped one can
 * be imported. An RSA key arrives as separate base64url numbers and is rebuilt as DER before
 * OpenSSL parses it. The keyring belongs to the caller; the only state held here is a process-wide
 * count of RSA decryptions.
 */
#include "core/vault/envelope.hpp"

#include <atomic>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <limits>

#include "core/vault/errors.hpp"
#include "core/vault/settings.hpp"
#include "crypto/aead.hpp"
#include "crypto/random.hpp"

namespace velthor::core::vault {

namespace {

constexpr std::size_t kNonceBytes = 12;

// A null member and one of the wrong type both return nullptr, and only the flag tells them apart.
// The flag is set but never cleared, so one variable can collect the result of several calls.
const std::string* optionalText(const NativeValue& object, std::string_view key, bool& wrongType) {
    const NativeValue& value = member(object, key);
    if (value.isNull()) {
        return nullptr;
    }
    const auto* text = value.asString();
    if (text == nullptr) {
        wrongType = true;
    }
    return text;
}

NativeEnvelope envelopeFromParsed(const NativeValue& value) {
    if (value.asObject() == nullptr) {
        throw NativeJSONError(NativeJSONErrorCode::wrongShape);
    }
    bool wrongType = false;
    const auto* cty = optionalText(value, "cty", wrongType);
    const auto* data = optionalText(value, "data", wrongType);
    const auto* enc = optionalText(value, "enc", wrongType);
    const auto* iv = optionalText(value, "iv", wrongType);
    const auto* kid = optionalText(value, "kid", wrongType);
    // iv is missing from the null checks because it is optional, yet an iv that is present and not
    // a string still fails through wrongType.
    if (wrongType || cty == nullptr || data == nullptr || enc == nullptr || kid == nullptr) {
        throw NativeJSONError(NativeJSONErrorCode::wrongShape);
    }
    NativeEnvelope envelope{*cty, *data, *enc, std::nullopt, *kid};
    if (iv != nullptr) {
        envelope.iv = *iv;
    }
    return envelope;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Clears OpenSSL's per-thread error queue before failing, so that stale entries are not mistaken
// for the result of a later OpenSSL call on the same thread.
[[noreturn]] void rsaFailure() {
    ERR_clear_error();
    fail(protocol::OnePasswordErrorCode::invalidResponse);
}

// Writes a DER length. Values below 128 take one byte; larger ones take a head byte of 0x80 plus
// the number of length bytes, then the length in big-endian order. For example, 300 is 0x012C and
// becomes 82 01 2C.
void appendLength(std::size_t length, SecretBytes& out) {
    if (length < 128) {
        const auto byte = static_cast<std::uint8_t>(length);
        out.append(std::span<const std::uint8_t>(&byte, 1));
        return;
    }
    std::uint8_t digits[sizeof(std::size_t)];
    std::size_t count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
        // Fills the array from its end, lowest byte first, so the last count bytes already read in
        // big-endian order without leading zeros.
        digits[sizeof(digits) - 1 - count] = static_cast<std::uint8_t>(rest & 0xFF);
        ++count;
    }
    const auto head = static_cast<std::uint8_t>(0x80 + count);
    out.append(std::span<const std::uint8_t>(&head, 1));
    out.append(std::span<const std::uint8_t>(digits + sizeof(digits) - count, count));
}

}  // namespace

// ---- Envelope JSON ----

NativeEnvelope readNativeEnvelope(std::string_view json) {
    return envelopeFromParsed(readNativeValue(json));
}

// Goes through JSON text and back, so a value taken from a larger document meets the same shape
// checks as an envelope read from text.
NativeEnvelope envelopeFromValue(const NativeValue& value) {
    return readNativeEnvelope(writeNativeValue(value));
}

NativeValue envelopeValue(const NativeEnvelope& envelope) {
    NativeValue::Object object{
        {"cty", envelope.cty}, {"data", envelope.data}, {"enc", envelope.enc}, {"kid", envelope.kid}};
    // Leaves iv out entirely when absent instead of writing a null.
    if (envelope.iv) {
        object.emplace("iv", *envelope.iv);
    }
    return NativeValue(std::move(object));
}

std::string writeNativeEnvelope(const NativeEnvelope& envelope) {
    return writeNativeValue(envelopeValue(envelope));
}

// ---- RSA ----

struct RSAPrivateKey::Handle {
    PkeyPtr key{nullptr, &EVP_PKEY_free};
};

RSAPrivateKey RSAPrivateKey::fromPKCS1(ByteView der, std::size_t bits) {
    // d2i_PrivateKey takes its length as a long, so a larger size must be refused before the cast.
    if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
        rsaFailure();
    }
    const unsigned char* cursor = der.data();
    PkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size())), &EVP_PKEY_free);
    // The parser moves cursor past what it consumed; stopping anywhere but the end means there are
    // trailing bytes, which are refused.
    if (!key || cursor != der.data() + der.size()) {
        rsaFailure();
    }
    // The modulus must fill the bytes it was given in (no leading zero byte).
    const int keyBits = EVP_PKEY_get_bits(key.get());
    // With bits at 2048, a key of 2041 to 2048 bits rounds up to 256 bytes and passes, while 2040
    // bits gives 255 and fails.
    if (keyBits <= 0 || (static_cast<std::size_t>(keyBits) + 7) / 8 != bits / 8) {
        rsaFailure();
    }
    auto handle = std::make_shared<Handle>();
    handle->key = std::move(key);
    return RSAPrivateKey(std::move(handle));
}

namespace {
// Relaxed ordering is enough because the counter publishes no other data.
std::atomic<std::size_t> rsaDecryptions{0};
}  // namespace

std::size_t RSAPrivateKey::decryptions() noexcept { return rsaDecryptions.load(std::memory_order_relaxed); }

SecretBytes RSAPrivateKey::decrypt(OAEPDigest digest, ByteView ciphertext) const {
    // Counted before any work, so failed attempts are included.
    rsaDecryptions.fetch_add(1, std::memory_order_relaxed);
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, handle_->key.get(), nullptr), &EVP_PKEY_CTX_free);
    const EVP_MD* md = digest == OAEPDigest::sha1 ? EVP_sha1() : EVP_sha256();
    if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), md) != 1) {
        rsaFailure();
    }
    std::size_t length = 0;
    // With a null output buffer this call only reports the buffer size needed, which can exceed
    // the real plaintext length.
    if (EVP_PKEY_decrypt(context.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) != 1) {
        rsaFailure();
    }
    SecretBytes plaintext(length);
    if (EVP_PKEY_decrypt(context.get(), plaintext.data(), &length, ciphertext.data(), ciphertext.size()) != 1) {
        rsaFailure();
    }
    // The second call has set length to the actual plaintext size, so the unused tail is cut off
    // here.
    plaintext.resize(length);
    return plaintext;
}

// ---- Decryption and sealing ----

bool canDecrypt(const NativeKeyring& keyring, const NativeEnvelope& envelope) noexcept {
    // Looks only for a held key with this kid and decrypts nothing, so decrypt can still fail on
    // the envelope's content.
    if (envelope.enc == kA256GCM) {
        return keyring.aes.find(envelope.kid) != keyring.aes.end();
    }
    return keyring.rsa.find(envelope.kid) != keyring.rsa.end();
}

NativeValue decrypt(const NativeKeyring& keyring, const NativeEnvelope& envelope) {
    if (envelope.cty != kEnvelopeContentType) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    if (envelope.enc == kA256GCM) {
        if (const auto key = keyring.aes.find(envelope.kid); key != keyring.aes.end()) {
            return open(envelope, key->second, envelope.kid);
        }
    } else if (envelope.enc == kRSAOAEP || envelope.enc == kRSAOAEP256) {
        if (const auto key = keyring.rsa.find(envelope.kid); key != keyring.rsa.end()) {
            const auto digest =
                envelope.enc == kRSAOAEP ? RSAPrivateKey::OAEPDigest::sha1 : RSAPrivateKey::OAEPDigest::sha256;
            const Bytes ciphertext = decodeBase64URL(envelope.data, settings::kMaxRSABytes);
            const SecretBytes plaintext = key->second.decrypt(digest, ciphertext);
            return readNativeValue(plaintext.span());
        }
    }
    // Reached when no key with this kid is held or enc is not one of the handled algorithms, which
    // keeps this case distinct from a malformed envelope.
    fail(protocol::OnePasswordErrorCode::locked);
}

NativeValue open(const NativeEnvelope& envelope, ByteView key, std::string_view kid) {
    // The caller's kid must equal the envelope's own, so a key cannot be applied to an envelope
    // that names another one.
    if (key.size() != 32 || envelope.kid != kid || envelope.enc != kA256GCM || envelope.cty != kEnvelopeContentType ||
        !envelope.iv) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    const Bytes sealed = decodeBase64URL(envelope.data, settings::kMaxBodyBytes);
    // The sealed bytes include the authentication tag, so anything shorter than the tag cannot be
    // valid.
    if (sealed.size() < crypto::kAeadTagSize) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    const Bytes nonce = decodeBase64URL(*envelope.iv, kNonceBytes);
    if (nonce.size() != kNonceBytes) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    const SecretBytes plaintext = crypto::aes256GcmOpen(key, nonce, sealed, {});
    return readNativeValue(plaintext.span());
}

NativeEnvelope seal(const NativeValue& value, ByteView key, std::string_view kid) {
    if (key.size() != 32) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    const SecretBytes plaintext = writeSecretNativeValue(value);
    if (plaintext.size() > settings::kMaxBodyBytes) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    // A fresh nonce is needed for each call: repeating one under the same key breaks both the
    // secrecy and the authentication of GCM.
    const Bytes nonce = crypto::randomBytes(kNonceBytes);
    const Bytes sealed = crypto::aes256GcmSeal(key, nonce, plaintext.span(), {});
    return NativeEnvelope{std::string(kEnvelopeContentType), encodeBase64URL(sealed), std::string(kA256GCM),
                          encodeBase64URL(nonce), std::string(kid)};
}

// ---- Key import ----

void importSymmetricKey(NativeKeyring& keyring, const NativeEnvelope& envelope,
                        std::optional<std::string_view> expectedKid) {
    // The RSA key that decrypt would open this envelope with, if any.
    const RSAPrivateKey* opener = nullptr;
    // The envelope's full JSON text serves as the cache key, so a change in any field misses the
    // cache and leads to a real decryption.
    std::string wrapped;
    if (envelope.cty == kEnvelopeContentType && (envelope.enc == kRSAOAEP || envelope.enc == kRSAOAEP256)) {
        if (const auto key = keyring.rsa.find(envelope.kid); key != keyring.rsa.end()) {
            opener = &key->second;
            wrapped = writeNativeEnvelope(envelope);
        }
    }
    if (opener != nullptr) {
        // A hit also requires the same RSA key, since another key may since have been stored under
        // that kid. It skips the RSA operation but still enforces expectedKid.
        if (const auto kept = keyring.unwrapped.find(wrapped);
            kept != keyring.unwrapped.end() && kept->second.rsa.sameKey(*opener)) {
            if (expectedKid && *expectedKid != kept->second.kid) {
                fail(protocol::OnePasswordErrorCode::invalidResponse);
            }
            keyring.aes.insert_or_assign(kept->second.kid, SecretBytes(kept->second.key.span()));
            return;
        }
    }
    // kid and kty below are references into this value, so it has to outlive their use.
    const WipedNativeValue jwk(decrypt(keyring, envelope));
    const std::string& kid = requiredString(jwk.value, "kid");
    const std::string& kty = requiredString(jwk.value, "kty");
    if (kty != "oct" || (expectedKid && *expectedKid != kid)) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    SecretBytes key = decodeSecretBase64URL(requiredString(jwk.value, "k"), 32);
    if (key.size() != 32) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    if (opener != nullptr) {
        // A full cache is emptied as a whole rather than trimmed; keys already in keyring.aes
        // stay, and later imports simply decrypt again.
        if (keyring.unwrapped.size() >= NativeKeyring::maximumUnwrapped) {
            keyring.unwrapped.clear();
        }
        // Runs only after every check has passed, so rejected keys are never cached. It copies the
        // key bytes and must come before the move into keyring.aes below.
        keyring.unwrapped.insert_or_assign(std::move(wrapped), NativeKeyring::Unwrapped{*opener, kid, SecretBytes(key.span())});
    }
    keyring.aes.insert_or_assign(kid, std::move(key));
}

void importPrivateKey(NativeKeyring& keyring, const NativeEnvelope& envelope, std::string_view kid) {
    const WipedNativeValue jwk(decrypt(keyring, envelope));
    if (requiredString(jwk.value, "kty") != "RSA" || requiredString(jwk.value, "kid") != kid) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    const SecretBytes modulus = decodeSecretBase64URL(requiredString(jwk.value, "n"), settings::kMaxRSABytes);
    // 256 bytes sets a minimum modulus of 2048 bits. A leading zero byte counts towards this size,
    // but fromPKCS1 then refuses the key because its real bit length is too short.
    if (modulus.size() < 256) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    SecretBytes integers;
    const SecretBytes version(1);
    detail::appendDERInteger(version, integers);
    // The PKCS#1 structure identifies its integers by position alone, so this order must not
    // change.
    for (const char* name : {"n", "e", "d", "p", "q", "dp", "dq", "qi"}) {
        const SecretBytes part = decodeSecretBase64URL(requiredString(jwk.value, name), settings::kMaxRSABytes);
        detail::appendDERInteger(part, integers);
    }
    const SecretBytes der = detail::derSequence(integers);
    RSAPrivateKey key = RSAPrivateKey::fromPKCS1(der, 8 * modulus.size());
    keyring.rsa.insert_or_assign(std::string(kid), std::move(key));
}

namespace detail {

// DER integers are signed and minimal: leading zeros are dropped, then one zero byte is put back
// if the top bit is set, or the number would read as negative. So 00 80 becomes 02 02 00 80, 00 7F
// becomes 02 01 7F, and empty or all-zero input becomes 02 01 00.
void appendDERInteger(ByteView unsignedBigEndian, SecretBytes& out) {
    std::size_t start = 0;
    while (start < unsignedBigEndian.size() && unsignedBigEndian[start] == 0) {
        ++start;
    }
    const ByteView digits = unsignedBigEndian.subspan(start);
    const bool pad = digits.empty() || digits.front() >= 0x80;
    const std::uint8_t tag = 0x02;
    const std::uint8_t zero = 0x00;
    out.append(std::span<const std::uint8_t>(&tag, 1));
    appendLength(digits.size() + (pad ? 1 : 0), out);
    if (pad) {
        out.append(std::span<const std::uint8_t>(&zero, 1));
    }
    out.append(digits);
}

// The length precedes the content, so all the integers must be collected before the sequence can
// be wrapped.
SecretBytes derSequence(const SecretBytes& content) {
    SecretBytes out;
    const std::uint8_t tag = 0x30;
    out.append(std::span<const std::uint8_t>(&tag, 1));
    appendLength(content.size(), out);
    out.append(content.span());
    return out;
}

}  // namespace detail

}  // namespace velthor::core::vault
