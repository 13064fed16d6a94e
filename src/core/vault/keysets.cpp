// The key chain after the sign-in: keysets opened one after the other from the
// master unlock key "mp", then one vault key per vault.
//
// Keysets (GET /api/v1/account/keysets): 1 to 256 of them. Until all are open,
// the first keyset (in reply order) whose symmetric key the keyring can open
// now is opened: "encryptedBy", when not empty, must name its envelope's kid;
// the symmetric key goes in under the keyset's "uuid" (the key must name that
// kid), then its RSA private key under the same kid. The search starts again at
// the head after each keyset, so any keyset opened before, or "mp", may open
// the next whatever the reply order. None openable: locked.
//
// Vault key choice: the first access entry of the vault whose "vaultUuid" (when
// a non-empty text) names the vault, whose "acl" has the bit 0x20, and whose
// "encVaultKey" the keyring can open. Malformed entries or "acl" values outside
// 0..2^32-1 fail the choice with invalidResponse.

#include "core/vault/errors.hpp"
#include "core/vault/native_session.hpp"
#include "core/vault/settings.hpp"

namespace velthor::core::vault {

namespace {

constexpr std::int64_t kVaultKeyAccess = 0x20;
constexpr std::int64_t kMaxACL = 0xFFFFFFFFLL;

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool isNonEmptyObject(const NativeValue& value) noexcept {
    const auto* object = value.asObject();
    return object != nullptr && !object->empty();
}

}  // namespace

asio::awaitable<void> NativeSession::loadKeysets() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<void> { co_await self->runLoadKeysets(); };
    co_await onActor(std::move(body));
}

asio::awaitable<void> NativeSession::runLoadKeysets() {
    const NativeValue reply = co_await send("/api/v1/account/keysets", std::nullopt, true, false);
    const auto* keysets = member(reply, "keysets").asArray();
    if (keysets == nullptr || keysets->empty() || keysets->size() > settings::kMaxKeysets) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    std::vector<const NativeValue*> closed;
    for (const auto& keyset : *keysets) {
        closed.push_back(&keyset);
    }
    while (!closed.empty()) {
        auto next = closed.end();
        for (auto candidate = closed.begin(); candidate != closed.end(); ++candidate) {
            if (canDecrypt(keys_, envelopeFromValue(member(**candidate, "encSymKey")))) {
                next = candidate;
                break;
            }
        }
        if (next == closed.end()) {
            fail(protocol::OnePasswordErrorCode::locked);
        }
        const NativeValue& keyset = **next;
        closed.erase(next);
        const NativeEnvelope symmetric = envelopeFromValue(member(keyset, "encSymKey"));
        const std::string& uuid = requiredString(keyset, "uuid");
        const std::string& encryptedBy = requiredString(keyset, "encryptedBy");
        if (!encryptedBy.empty() && encryptedBy != symmetric.kid) {
            fail(protocol::OnePasswordErrorCode::invalidResponse);
        }
        importSymmetricKey(keys_, symmetric, uuid);
        importPrivateKey(keys_, envelopeFromValue(member(keyset, "encPriKey")), uuid);
    }
}

std::optional<NativeEnvelope> NativeSession::vaultKeyEnvelope(const NativeValue& vault,
                                                              std::string_view vaultUUID) const {
    const auto* access = member(vault, "access").asArray();
    if (!isNonEmptyObject(vault) || access == nullptr) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    for (const auto& entry : *access) {
        const auto acl = member(entry, "acl").asInteger();
        if (!isNonEmptyObject(entry) || !acl || *acl < 0 || *acl > kMaxACL) {
            fail(protocol::OnePasswordErrorCode::invalidResponse);
        }
        if (const auto* owner = member(entry, "vaultUuid").asString();
            owner != nullptr && !owner->empty() && lowered(*owner) != vaultUUID) {
            continue;
        }
        if ((*acl & kVaultKeyAccess) == 0) {
            continue;
        }
        NativeEnvelope key = envelopeFromValue(member(entry, "encVaultKey"));
        if (canDecrypt(keys_, key)) {
            return key;
        }
    }
    return std::nullopt;
}

asio::awaitable<void> NativeSession::loadVaultKey(std::string vaultUUID, std::optional<NativeValue> account) {
    auto self = shared_from_this();
    auto body = [self, vaultUUID = std::move(vaultUUID),
                 account = std::move(account)]() mutable -> asio::awaitable<void> {
        co_await self->runLoadVaultKey(std::move(vaultUUID), std::move(account));
    };
    co_await onActor(std::move(body));
}

asio::awaitable<void> NativeSession::runLoadVaultKey(std::string vaultUUID, std::optional<NativeValue> account) {
    if (loadedVaults_.contains(vaultUUID)) {
        co_return;
    }
    if (!account) {
        account = co_await send(std::string(kAccountPath), std::nullopt, true, false);
        // Another task of the session may have loaded it meanwhile.
        if (loadedVaults_.contains(vaultUUID)) {
            co_return;
        }
    }
    const auto* vaults = member(*account, "vaults").asArray();
    if (vaults == nullptr || vaults->empty()) {
        fail(protocol::OnePasswordErrorCode::notFound);
    }
    const NativeValue* vault = nullptr;
    for (const auto& candidate : *vaults) {
        const auto* uuid = member(candidate, "uuid").asString();
        if (isNonEmptyObject(candidate) && uuid != nullptr && lowered(*uuid) == vaultUUID) {
            vault = &candidate;
            break;
        }
    }
    if (vault == nullptr) {
        fail(protocol::OnePasswordErrorCode::notFound);
    }
    const auto key = vaultKeyEnvelope(*vault, vaultUUID);
    if (!key) {
        fail(protocol::OnePasswordErrorCode::locked);
    }
    importSymmetricKey(keys_, *key, std::nullopt);
    loadedVaults_.insert(std::move(vaultUUID));
}

asio::awaitable<std::vector<NativeSession::VaultAccess>> NativeSession::vaultAccesses() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<std::vector<VaultAccess>> { co_return co_await self->runVaultAccesses(); };
    co_return co_await onActor(std::move(body));
}

asio::awaitable<std::vector<NativeSession::VaultAccess>> NativeSession::runVaultAccesses() {
    const NativeValue account = co_await send(std::string(kAccountPath), std::nullopt, true, false);
    const auto* vaults = member(account, "vaults").asArray();
    if (vaults == nullptr) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    std::vector<VaultAccess> out;
    std::set<std::string, std::less<>> seen;
    for (const auto& vault : *vaults) {
        const auto* uuid = member(vault, "uuid").asString();
        if (!isNonEmptyObject(vault) || uuid == nullptr) {
            fail(protocol::OnePasswordErrorCode::invalidResponse);
        }
        std::string id = lowered(*uuid);
        if (!isOnePasswordIdentifier(id) || !seen.insert(id).second) {
            fail(protocol::OnePasswordErrorCode::invalidResponse);
        }
        try {
            if (auto key = vaultKeyEnvelope(vault, id)) {
                out.emplace_back(Granted{std::move(id), std::move(*key)});
            }
        } catch (const protocol::OnePasswordError&) {
            out.emplace_back(Invalid{std::current_exception()});
        } catch (const NativeJSONError&) {
            out.emplace_back(Invalid{std::current_exception()});
        }
    }
    co_return out;
}

}  // namespace velthor::core::vault
