// The session as the vault sync's source: a vault's summary and its item pages.
//
// vaultSummary(access): cancellation, then a closed session is locked; an
// invalid access throws its error; the vault key is imported and the vault
// counted as loaded; GET /api/v3/vault/<id>; a string "uuid" must name the
// vault (lower-cased); "encAttrs" must decrypt to an object with a string
// "name".
//
// vaultDelta(vault, since): the id must be an identifier and `since` not
// negative; the vault key is loaded; GET /api/v2/vault/<id>/<since>/items. The
// page is checked in this order (each failure invalidResponse): an integer
// "contentVersion" not below `since`; a boolean "batchComplete"; an incomplete
// page above `since`; "items" an array of at most 10000 (or absent/null);
// "deletedItemUuids" likewise; every deleted id a string that is an identifier
// once lower-cased; no deleted id twice. Then each entry: its lower-cased
// "uuid" an identifier not seen before on the page; "trashed" "D" makes it a
// deletion; an id also deleted fails; overview and details decrypted (details
// fetched by itemDetails when "encDetails" is absent or null); a string
// "templateUuid" and an integer "itemVersion".

#include <set>

#include "core/vault/errors.hpp"
#include "core/vault/native_session.hpp"
#include "base/ascii.hpp"
#include "platform/async/continuation.hpp"

namespace velthor::core::vault {

namespace {

// The array member, or none when it is absent or null; any other kind, or more
// than `limit` entries, is invalidResponse.
const NativeValue::Array* optionalArray(const NativeValue& page, std::string_view key, std::size_t limit) {
    const NativeValue& value = member(page, key);
    if (value.isNull()) {
        return nullptr;
    }
    const auto* array = value.asArray();
    if (array == nullptr || array->size() > limit) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    return array;
}

std::optional<std::string> optionalString(const NativeValue& value, std::string_view key) {
    if (const auto* text = member(value, key).asString()) {
        return *text;
    }
    return std::nullopt;
}

}  // namespace

NativeValue NativeSession::decryptMember(const NativeValue& value, std::string_view key) const {
    return decrypt(keys_, envelopeFromValue(member(value, key)));
}

asio::awaitable<schema::VaultSummary> NativeSession::vaultSummary(ReadableVault vault) {
    auto self = shared_from_this();
    auto body = [self, vault = std::move(vault)]() mutable -> asio::awaitable<schema::VaultSummary> {
        co_return co_await self->runVaultSummary(std::move(vault));
    };
    co_return co_await onActor(std::move(body));
}

asio::awaitable<schema::VaultSummary> NativeSession::runVaultSummary(ReadableVault vault) {
    // 1 and 2.
    co_await platform::async::throwIfCancelled();
    if (closed_) {
        fail(protocol::OnePasswordErrorCode::locked);
    }
    if (const auto* invalid = std::get_if<InvalidVault>(&vault)) {
        std::rethrow_exception(invalid->error);
    }
    const auto& granted = std::get<GrantedVault>(vault);
    // 3 and 4.
    importSymmetricKey(keys_, granted.key, std::nullopt);
    loadedVaults_.insert(granted.id);
    // 5 to 7.
    const NativeValue reply = co_await send("/api/v3/vault/" + granted.id, std::nullopt, true, false);
    if (const auto* uuid = member(reply, "uuid").asString(); uuid != nullptr && base::asciiLowercased(*uuid) != granted.id) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    WipedNativeValue attributes{decryptMember(reply, "encAttrs")};
    const auto* name = member(attributes.value, "name").asString();
    if (name == nullptr) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    // 8.
    co_return schema::VaultSummary{granted.id, *name, accountID_};
}

asio::awaitable<VaultDelta> NativeSession::vaultDelta(std::string vault, std::int64_t since) {
    auto self = shared_from_this();
    auto body = [self, vault = std::move(vault), since]() mutable -> asio::awaitable<VaultDelta> {
        co_return co_await self->runVaultDelta(std::move(vault), since);
    };
    co_return co_await onActor(std::move(body));
}

asio::awaitable<VaultDelta> NativeSession::runVaultDelta(std::string vault, std::int64_t since) {
    // 1 and 2.
    if (!isOnePasswordIdentifier(vault) || since < 0) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    co_await runLoadVaultKey(vault, std::nullopt);

    // 3.
    const NativeValue page =
        co_await send("/api/v2/vault/" + vault + "/" + std::to_string(since) + "/items", std::nullopt, true, false);
    const auto contentVersion = member(page, "contentVersion").asInteger();
    if (!contentVersion || *contentVersion < since) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    const auto batchComplete = member(page, "batchComplete").asBool();
    if (!batchComplete || (!*batchComplete && *contentVersion <= since)) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    const auto* entries = optionalArray(page, "items", kMaxPageItems);
    const auto* deletions = optionalArray(page, "deletedItemUuids", kMaxPageDeletions);
    std::set<std::string> deleted;
    if (deletions != nullptr) {
        for (const auto& entry : *deletions) {
            const auto* uuid = entry.asString();
            if (uuid == nullptr) {
                fail(protocol::OnePasswordErrorCode::invalidResponse);
            }
            std::string id = base::asciiLowercased(*uuid);
            if (!isOnePasswordIdentifier(id) || !deleted.insert(std::move(id)).second) {
                fail(protocol::OnePasswordErrorCode::invalidResponse);
            }
        }
    }

    // 4.
    VaultDelta delta;
    delta.contentVersion = *contentVersion;
    delta.batchComplete = *batchComplete;
    std::set<std::string> seen;
    if (entries != nullptr) {
        for (const auto& entry : *entries) {
            std::string id = base::asciiLowercased(requiredString(entry, "uuid"));
            if (!isOnePasswordIdentifier(id) || !seen.insert(id).second) {
                fail(protocol::OnePasswordErrorCode::invalidResponse);
            }
            const NativeValue& trashed = member(entry, "trashed");
            if (const auto* mark = trashed.asString(); mark != nullptr && *mark == "D") {
                deleted.insert(std::move(id));
                continue;
            }
            if (deleted.contains(id)) {
                fail(protocol::OnePasswordErrorCode::invalidResponse);
            }
            ReplicaItem item;
            item.overview = decryptMember(entry, "encOverview");
            if (member(entry, "encDetails").isNull()) {
                item.details = co_await runItemDetails(vault, id);
            } else {
                item.details = decryptMember(entry, "encDetails");
            }
            const auto* templateID = member(entry, "templateUuid").asString();
            const auto version = member(entry, "itemVersion").asInteger();
            if (templateID == nullptr || !version) {
                fail(protocol::OnePasswordErrorCode::invalidResponse);
            }
            item.templateID = *templateID;
            item.version = *version;
            for (const std::string_view key : {"title", "name"}) {
                if (auto name = optionalString(item.overview, key)) {
                    item.names.push_back(std::move(*name));
                }
            }
            item.createdAt = optionalString(entry, "createdAt");
            item.updatedAt = optionalString(entry, "updatedAt");
            const auto faveIndex = member(entry, "faveIndex").asInteger();
            item.favorite = faveIndex && *faveIndex > 0;
            const auto* mark = trashed.asString();
            item.state = mark != nullptr && *mark == "Y" ? kArchivedState : kActiveState;
            item.id = std::move(id);
            delta.items.push_back(std::move(item));
        }
    }

    // 5.
    delta.deletedIDs.assign(deleted.begin(), deleted.end());
    co_return delta;
}

}  // namespace velthor::core::vault
