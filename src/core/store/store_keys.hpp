#pragma once
// The one storage key of this user's encrypted stores and the keys, tags and
// file names derived from it.
//
// The storage key is 32 random bytes in the secret store under service
// "me.qlx.velthor.replica", account "storage", created on first use. Every
// database key is derived from it with HKDF-SHA256:
//   request store   salt empty,            info "velthor/v3/requests/sqlcipher"
//   vault replica   salt = the replica tag, info "velthor/v3/replica/sqlcipher"
// The replica tag is HMAC-SHA256(storage key, key-context JSON || token), where
// the key context is the JSON array [realm, device public key,
// "replica-sqlcipher-1"]; the replica file is named by the tag's base64url text
// and ".sqlite". So a new storage key gives new replica files and makes every
// older database unreadable.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/typed_error.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::platform {
class SecretStore;
}

namespace velthor::core::store {

inline constexpr std::string_view storageKeyService = "me.qlx.velthor.replica";
inline constexpr std::string_view storageKeyAccount = "storage";
inline constexpr std::size_t storageKeyBytes = 32;
inline constexpr std::string_view requestStoreKeyInfo = "velthor/v3/requests/sqlcipher";
inline constexpr std::string_view replicaKeyInfo = "velthor/v3/replica/sqlcipher";
inline constexpr std::string_view replicaKeyContextTag = "replica-sqlcipher-1";

enum class StoreKeyErrorCode {
    locked,          // the secret store failed, or holds a storage key that is not 32 bytes
    invalidContext,  // a key-context text is not well-formed UTF-8
};

std::string_view rawName(StoreKeyErrorCode code) noexcept;

// "store key error: <case>" (what() of the error).
const char* errorText(StoreKeyErrorCode code) noexcept;

using StoreKeyError = base::TypedError<StoreKeyErrorCode>;

// Reads the storage key, creating it on first use. Two processes may create it
// at once: the secret store keeps the first and answers it to both, and the
// answer is checked like a read. Any failure of the store, or a stored key
// that is not 32 bytes, is StoreKeyError(locked); the stored item is never
// changed.
base::SecretBytes storageKey(platform::SecretStore& keychain);

// storageKey as the stores' openings report it: StoreKeyError(locked) becomes
// OnePasswordError(locked), the failure callers document for a store whose
// key cannot be had.
base::SecretBytes unlockedStorageKey(platform::SecretStore& keychain);

// The request store's database key.
base::SecretBytes requestStoreKey(const base::SecretBytes& storageKey);

// The key context as compact JSON: strings in UTF-8, with '"', '\' and '/'
// escaped by a backslash and control characters escaped.
std::string replicaKeyContext(std::string_view realm, std::string_view devicePublicKey);

using ReplicaTag = std::array<std::uint8_t, 32>;
ReplicaTag replicaTag(const base::SecretBytes& storageKey, std::string_view keyContext,
                      std::span<const std::uint8_t> token);
// base64url(tag) + ".sqlite": 43 characters and the extension.
std::string replicaFileName(const ReplicaTag& tag);
base::SecretBytes replicaDatabaseKey(const base::SecretBytes& storageKey, const ReplicaTag& tag);

}  // namespace velthor::core::store
