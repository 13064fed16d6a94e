/*
 * Checks, files and hands out tokens through four store closures, so the storage logic never calls
 * the secret store directly. Each public operation takes the mutex and runs the one-time legacy
 * migration before its own store call, so what it then reads, replaces or deletes includes a token
 * moved from the old account. The realm is recorded twice, in the account name and in the item's
 * attribute, and a read needs both to match.
 */
#include "core/runtime/service_account_token.hpp"

#include "base/utf8.hpp"

namespace velthor::core::runtime {

void validateServiceAccountToken(base::ByteView token) {
    if (token.size() < protocol::kMinServiceAccountTokenBytes || token.size() > protocol::kMaxServiceAccountTokenBytes ||
        !base::asText(token).starts_with(protocol::kServiceAccountTokenPrefix)) {
        fail(protocol::ServiceAccountTokenErrorCode::invalidToken);
    }
    for (const std::uint8_t byte : token) {
        // The bytes are unsigned, so 0x80 and above compare greater than 0x7E and are refused
        // along with control bytes and the space.
        if (byte < 0x21 || byte > 0x7E) {
            fail(protocol::ServiceAccountTokenErrorCode::invalidToken);
        }
    }
}

std::string serviceAccountTokenAccount(std::string_view realm) {
    return std::string(kServiceAccountTokenAccountPrefix) + std::string(realm);
}

namespace {

// UTF-8 text of `bytes`, each byte that starts no well-formed sequence
// replaced by U+FFFD.
std::string decodeReplacing(const std::vector<std::uint8_t>& bytes) {
    return base::replacingInvalidUtf8(base::asText(bytes));
}

std::vector<std::uint8_t> realmBytes(std::string_view realm) {
    const auto bytes = base::asBytes(realm);
    return {bytes.begin(), bytes.end()};
}

// Runs one secret store call; its failures are storageUnavailable.
template <class F>
auto storeCall(F&& call) -> decltype(call()) {
    // Only SecretStoreError is translated; another exception type passes unchanged. The trailing
    // return type lets one wrapper serve void calls and calls with a result.
    try {
        return call();
    } catch (const platform::SecretStoreError&) {
        fail(protocol::ServiceAccountTokenErrorCode::storageUnavailable);
    }
}

}  // namespace

ServiceAccountTokenStorage::Items ServiceAccountTokenStorage::Items::secretStore(platform::SecretStore& store) {
    Items items;
    items.accounts = [&store] { return storeCall([&] { return store.listAccounts(kServiceAccountTokenService); }); };
    items.remove = [&store](std::string_view account) {
        storeCall([&] { store.remove(kServiceAccountTokenService, account); });
    };
    items.read = [&store](std::string_view account) -> std::optional<Item> {
        auto found = storeCall([&] { return store.readItem(kServiceAccountTokenService, account); });
        if (!found) {
            return std::nullopt;
        }
        return Item{std::move(found->generic), std::move(found->value)};
    };
    items.write = [&store](std::string_view account, const Item& item) {
        storeCall([&] { store.writeItem(kServiceAccountTokenService, account, item.token.span(), item.generic); });
    };
    return items;
}

ServiceAccountTokenStorage::ServiceAccountTokenStorage(Items items) : items_(std::move(items)) {}

std::optional<SecretBytes> ServiceAccountTokenStorage::read(std::string_view realm) {
    std::lock_guard lock(mutex_);
    migrateLocked(realm);
    auto item = items_.read(serviceAccountTokenAccount(realm));
    if (!item || item->generic != realmBytes(realm)) {
        return std::nullopt;
    }
    validateServiceAccountToken(item->token.span());
    // The token is a member of a local optional, which return would not move by itself.
    return std::move(item->token);
}

void ServiceAccountTokenStorage::write(base::ByteView token, std::string_view realm) {
    validateServiceAccountToken(token);
    std::lock_guard lock(mutex_);
    migrateLocked(realm);
    items_.write(serviceAccountTokenAccount(realm), Item{realmBytes(realm), SecretBytes(token)});
}

void ServiceAccountTokenStorage::remove(std::string_view realm) {
    std::lock_guard lock(mutex_);
    migrateLocked(realm);
    items_.remove(serviceAccountTokenAccount(realm));
}

void ServiceAccountTokenStorage::retainOnly(std::optional<std::string_view> realm) {
    std::lock_guard lock(mutex_);
    // Migration runs before the listing so that a legacy token moved to some other realm is listed
    // and deleted too. No realm is passed, so a legacy item with an empty attribute is deleted,
    // not given to the realm being kept.
    migrateLocked(std::nullopt);
    const std::optional<std::string> spare =
        realm ? std::optional<std::string>(serviceAccountTokenAccount(*realm)) : std::nullopt;
    for (const std::string& account : items_.accounts()) {
        // An empty spare is unequal to every string, so with no realm each listed account is
        // removed.
        if (account != spare) {
            items_.remove(account);
        }
    }
}

void ServiceAccountTokenStorage::migrateLegacy(std::optional<std::string_view> realm) {
    std::lock_guard lock(mutex_);
    migrateLocked(realm);
}

// Callers must hold mutex_, which is not recursive: a public operation calling migrateLegacy
// instead would lock it twice.
void ServiceAccountTokenStorage::migrateLocked(std::optional<std::string_view> realm) {
    // 1.
    if (migrated_) {
        return;
    }
    // 2.
    auto legacy = items_.read(kLegacyServiceAccountTokenAccount);
    if (legacy) {
        // 3 and 4.
        std::string chosen = decodeReplacing(legacy->generic);
        if (chosen.empty() && realm) {
            chosen = std::string(*realm);
        }
        // 5.
        bool wellFormed = !chosen.empty();
        if (wellFormed) {
            try {
                validateServiceAccountToken(legacy->token.span());
            } catch (const protocol::ServiceAccountTokenError&) {
                wellFormed = false;  // a malformed legacy token is dropped, not copied
            }
        }
        if (wellFormed) {
            const std::string account = serviceAccountTokenAccount(chosen);
            if (!items_.read(account)) {
                // The attribute is rebuilt from the chosen text, so it matches the account name
                // even if invalid bytes were replaced or the realm came from the argument; read
                // would otherwise treat the item as none.
                items_.write(account, Item{realmBytes(chosen), std::move(legacy->token)});
            }
        }
        // 6.
        items_.remove(kLegacyServiceAccountTokenAccount);
    }
    // 7.
    migrated_ = true;
}

}  // namespace velthor::core::runtime
