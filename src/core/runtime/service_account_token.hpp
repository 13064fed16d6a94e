#pragma once
// The service-account token of each enrolled realm, kept in the secret store.
//
// One item per realm: service "me.qlx.velthor.upstream", account
// "service-account-token:" followed by the realm text, the realm text's UTF-8
// bytes as the item's non-secret attribute, the token as its value. Tokens of
// earlier versions lie under the one account "service-account-token"; the
// first operation of a process moves such a token to its realm's item
// (migrateLegacy below) and deletes it.
//
// validateServiceAccountToken (the format test): 5 to 16,384 bytes, beginning
// with the service-account prefix "ops_", every byte printable ASCII without
// the space (0x21 to 0x7E). Anything else is invalidToken.
//
// ServiceAccountTokenStorage, every operation whole under one lock (nothing in
// it suspends), so operations never interleave:
// - read(realm): migrateLegacy(realm); the realm's item, or none; an item whose
//   attribute is not the realm text's bytes is none (and stays); a stored token
//   that fails the format test is invalidToken (the item stays).
// - write(token, realm): the format test first (a failure stores nothing and
//   migrates nothing); migrateLegacy(realm); the item replaces any earlier one.
// - remove(realm): migrateLegacy(realm); deletes the item (absent is success).
// - retainOnly(realm or none): migrateLegacy(none); deletes every item of the
//   service except the realm's, in listing order; the first failure stops the
//   loop (items deleted before it stay deleted).
// - migrateLegacy(realm or none), at most one completed pass per storage:
//   1. done already: return.  2. no legacy item: step 7.
//   3. the legacy attribute as UTF-8 text (invalid sequences replaced); empty:
//      the given realm; none given: step 6.  4. empty realm text: step 6.
//   5. a legacy token that fails the format test is dropped; otherwise it is
//      written to the chosen realm's item unless that item exists.
//   6. delete the legacy item.  7. mark done.
//   A store failure anywhere is storageUnavailable and leaves it not done.
//
// Every failure of the secret store is storageUnavailable; nothing here logs,
// and no error carries a token byte. Tokens travel in SecretBytes.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret_bytes.hpp"
#include "platform/secret_store.hpp"
#include "protocol/service_account_token_error.hpp"

namespace velthor::core::runtime {

using base::SecretBytes;

inline constexpr std::string_view kServiceAccountTokenService = "me.qlx.velthor.upstream";
inline constexpr std::string_view kServiceAccountTokenAccountPrefix = "service-account-token:";
inline constexpr std::string_view kLegacyServiceAccountTokenAccount = "service-account-token";

// Throws invalidToken unless `token` passes the format test.
void validateServiceAccountToken(base::ByteView token);

// "service-account-token:" followed by the realm text.
std::string serviceAccountTokenAccount(std::string_view realm);

class ServiceAccountTokenStorage {
public:
    struct Item {
        std::vector<std::uint8_t> generic;  // the realm text's UTF-8 bytes
        SecretBytes token;
    };

    // The four store calls, synchronous; every failure is storageUnavailable.
    struct Items {
        std::function<std::vector<std::string>()> accounts;
        std::function<void(std::string_view account)> remove;
        std::function<std::optional<Item>(std::string_view account)> read;
        std::function<void(std::string_view account, const Item& item)> write;

        // The items of the service in `store`, which must outlive them; the
        // store's errors become storageUnavailable.
        static Items secretStore(platform::SecretStore& store);
    };

    explicit ServiceAccountTokenStorage(Items items);

    std::optional<SecretBytes> read(std::string_view realm);
    void write(base::ByteView token, std::string_view realm);
    void remove(std::string_view realm);
    void retainOnly(std::optional<std::string_view> realm);
    void migrateLegacy(std::optional<std::string_view> realm);

private:
    void migrateLocked(std::optional<std::string_view> realm);

    Items items_;
    std::mutex mutex_;
    bool migrated_ = false;
};

}  // namespace velthor::core::runtime
