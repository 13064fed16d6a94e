/*
 * Turns one stored secret into the keys, tags and file names of the encrypted databases. A caller
 * first obtains the storage key through the secret store, then hands it to the derivation
 * functions, which keep no state and give the same result for the same input. For a replica the
 * order is fixed: the context text and the token go into the tag, and the tag then serves as both
 * the file name and the salt of the database key.
 */
#include "core/store/store_keys.hpp"

#include <cstdio>
#include <optional>

#include "core/vault/errors.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "platform/secret_store.hpp"
#include "base/utf8.hpp"
#include "base/base64.hpp"

namespace velthor::core::store {

namespace {

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Applied to a key that was read and to one answered by creation, so neither path can hand on a
// key of another length.
base::SecretBytes checkedStorageKey(base::SecretBytes key) {
    if (key.size() != storageKeyBytes) {
        throw StoreKeyError(StoreKeyErrorCode::locked);
    }
    return key;
}

// Validates before the first append, so a throw leaves out unchanged. The result is hashed into
// the replica tag, so a change to any escape here changes file names and keys.
void appendJsonString(std::string& out, std::string_view text) {
    if (!base::isValidUtf8(text)) {
        throw StoreKeyError(StoreKeyErrorCode::invalidContext);
    }
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Where char is signed, bytes of multi-byte characters are negative; without the
                // cast they would compare below 0x20 and be escaped instead of copied.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string_view rawName(StoreKeyErrorCode code) noexcept {
    switch (code) {
        case StoreKeyErrorCode::locked: return "locked";
        case StoreKeyErrorCode::invalidContext: return "invalidContext";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

const char* errorText(StoreKeyErrorCode code) noexcept {
    switch (code) {
        case StoreKeyErrorCode::locked: return "store key error: locked";
        case StoreKeyErrorCode::invalidContext: return "store key error: invalidContext";
    }
    return "store key error: unknown";
}

base::SecretBytes storageKey(platform::SecretStore& keychain) {
    std::optional<base::SecretBytes> stored;
    try {
        stored = keychain.read(storageKeyService, storageKeyAccount);
    } catch (const platform::SecretStoreError&) {
        throw StoreKeyError(StoreKeyErrorCode::locked);
    }
    // A stored key of the wrong length throws here and does not fall through to creation.
    if (stored) {
        return checkedStorageKey(std::move(*stored));
    }
    const base::SecretBytes fresh = crypto::randomSecret(storageKeyBytes);
    try {
        // Create-once: when another process got there first, its key is the answer.
        return checkedStorageKey(keychain.createIfAbsent(storageKeyService, storageKeyAccount, fresh));
    } catch (const platform::SecretStoreError&) {
        throw StoreKeyError(StoreKeyErrorCode::locked);
    }
}

base::SecretBytes unlockedStorageKey(platform::SecretStore& keychain) {
    try {
        return storageKey(keychain);
    } catch (const StoreKeyError&) {
        // Must not return, since no value follows it.
        protocol::fail(protocol::OnePasswordErrorCode::locked);
    }
}

base::SecretBytes requestStoreKey(const base::SecretBytes& storageKey) {
    return crypto::hkdf({}, storageKey, bytesOf(requestStoreKeyInfo), 32);
}

// Quoting and escaping keep the fields apart: a quote or comma inside the realm cannot pass for
// the start of the next element.
std::string replicaKeyContext(std::string_view realm, std::string_view devicePublicKey) {
    std::string out = "[";
    appendJsonString(out, realm);
    out += ',';
    appendJsonString(out, devicePublicKey);
    out += ',';
    appendJsonString(out, replicaKeyContextTag);
    out += ']';
    return out;
}

ReplicaTag replicaTag(const base::SecretBytes& storageKey, std::string_view keyContext,
                      std::span<const std::uint8_t> token) {
    // The token is key material: the message is built in wiping storage.
    base::SecretBytes message(bytesOf(keyContext));
    message.append(token);
    return crypto::hmacSha256(storageKey, message);
}

// 32 bytes are ten groups of three (40 characters) and two bytes over (3 more), hence 43 without
// padding.
std::string replicaFileName(const ReplicaTag& tag) { return base::encodeBase64URL(tag) + ".sqlite"; }

base::SecretBytes replicaDatabaseKey(const base::SecretBytes& storageKey, const ReplicaTag& tag) {
    return crypto::hkdf(tag, storageKey, bytesOf(replicaKeyInfo), 32);
}

}  // namespace velthor::core::store
