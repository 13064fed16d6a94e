// Item references against the server: names turned into identifiers, and one
// item's decrypted details.
//
// resolve(vault, item, field):
//  - A vault text that is an identifier once lower-cased is the vault id.
//    Otherwise: GET the account; for each listed vault in order, its
//    lower-cased "uuid" (a required string), its key loaded with that account
//    reply, GET /api/v3/vault/<id>, "encAttrs" decrypted; it matches when the
//    decrypted "name" lower-cased equals the wanted text lower-cased. None:
//    notFound; several: ambiguousReference. Any error ends the lookup.
//  - An item text that is an identifier as given is the item id (lower-cased).
//    Otherwise item pages are read from content version 0: entries trashed "D"
//    are passed over; the others' overviews are decrypted (an entry without an
//    envelope ends the lookup with the envelope error); an overview whose
//    "title", or else "name", lower-cased equals the wanted text lower-cased
//    matches (its string "uuid" is required). A page with "batchComplete" true
//    decides; any other page must name a higher integer "contentVersion",
//    from which the next page is read, and the 100th page without a complete
//    one is invalidResponse.
//  - The field passes through unchanged.
//
// itemDetails(vault, item): both identifiers as given (else invalidResponse);
// the vault key loaded; GET /api/v1/vault/<vault>/item/<item>; its "item" must
// carry a "uuid" that lower-cased equals the item text and must not be
// trashed "D" (else notFound); its "encDetails" decrypted.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/vault/errors.hpp"
#include "core/vault/native_session.hpp"
#include "core/vault/service_token.hpp"
#include "base/ascii.hpp"

namespace velthor::core::vault {

namespace {

constexpr int kMaxNamePages = 100;

}  // namespace

std::string lowercased(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

namespace {

bool nameMatches(const NativeValue& value, std::string_view key, const std::string& wanted) {
    const auto* text = member(value, key).asString();
    return text != nullptr && lowercased(*text) == wanted;
}

// One identifier, or the lookup's refusal.
std::string single(const std::vector<std::string>& matches) {
    if (matches.empty()) {
        fail(protocol::OnePasswordErrorCode::notFound);
    }
    if (matches.size() > 1) {
        fail(protocol::OnePasswordErrorCode::ambiguousReference);
    }
    return matches.front();
}

}  // namespace

asio::awaitable<schema::RealmScope> NativeSession::resolve(schema::RealmScope scope) {
    auto self = shared_from_this();
    auto body = [self, scope = std::move(scope)]() mutable -> asio::awaitable<schema::RealmScope> {
        schema::RealmScope out;
        out.vault = base::asciiLowercased(scope.vault);
        if (!isOnePasswordIdentifier(out.vault)) {
            out.vault = co_await self->runResolveVault(scope.vault);
        }
        if (isOnePasswordIdentifier(scope.item)) {
            out.item = base::asciiLowercased(scope.item);
        } else {
            out.item = co_await self->runResolveItem(out.vault, scope.item);
        }
        out.field = std::move(scope.field);
        co_return out;
    };
    co_return co_await onActor(std::move(body));
}

asio::awaitable<std::string> NativeSession::runResolveVault(std::string name) {
    const std::string wanted = lowercased(name);
    const NativeValue account = co_await send(std::string(kAccountPath), std::nullopt, true, false);
    std::vector<std::string> matches;
    if (const auto* vaults = member(account, "vaults").asArray()) {
        for (const auto& entry : *vaults) {
            std::string id = base::asciiLowercased(requiredString(entry, "uuid"));
            co_await runLoadVaultKey(id, account);
            const NativeValue reply = co_await send("/api/v3/vault/" + id, std::nullopt, true, false);
            WipedNativeValue attributes{decryptMember(reply, "encAttrs")};
            if (nameMatches(attributes.value, "name", wanted)) {
                matches.push_back(std::move(id));
            }
        }
    }
    co_return single(matches);
}

asio::awaitable<std::string> NativeSession::runResolveItem(std::string vault, std::string name) {
    const std::string wanted = lowercased(name);
    co_await runLoadVaultKey(vault, std::nullopt);
    std::vector<std::string> matches;
    std::int64_t version = 0;
    for (int pages = 1;; ++pages) {
        const NativeValue page = co_await send("/api/v2/vault/" + vault + "/" + std::to_string(version) + "/items",
                                               std::nullopt, true, false);
        if (const auto* entries = member(page, "items").asArray()) {
            for (const auto& entry : *entries) {
                if (const auto* mark = member(entry, "trashed").asString(); mark != nullptr && *mark == "D") {
                    continue;
                }
                WipedNativeValue overview{decryptMember(entry, "encOverview")};
                if (nameMatches(overview.value, "title", wanted) || nameMatches(overview.value, "name", wanted)) {
                    matches.push_back(base::asciiLowercased(requiredString(entry, "uuid")));
                }
            }
        }
        if (member(page, "batchComplete").asBool() == std::optional<bool>(true)) {
            co_return single(matches);
        }
        const auto next = member(page, "contentVersion").asInteger();
        if (!next || *next <= version || pages >= kMaxNamePages) {
            fail(protocol::OnePasswordErrorCode::invalidResponse);
        }
        version = *next;
    }
}

asio::awaitable<NativeValue> NativeSession::itemDetails(std::string vault, std::string item) {
    auto self = shared_from_this();
    auto body = [self, vault = std::move(vault), item = std::move(item)]() mutable -> asio::awaitable<NativeValue> {
        co_return co_await self->runItemDetails(std::move(vault), std::move(item));
    };
    co_return co_await onActor(std::move(body));
}

asio::awaitable<NativeValue> NativeSession::runItemDetails(std::string vault, std::string item) {
    if (!isOnePasswordIdentifier(vault) || !isOnePasswordIdentifier(item)) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    co_await runLoadVaultKey(vault, std::nullopt);
    const NativeValue reply = co_await send("/api/v1/vault/" + vault + "/item/" + item, std::nullopt, true, false);
    const NativeValue& entry = member(reply, "item");
    const auto* uuid = member(entry, "uuid").asString();
    const auto* trashed = member(entry, "trashed").asString();
    if (uuid == nullptr || base::asciiLowercased(*uuid) != item || (trashed != nullptr && *trashed == "D")) {
        fail(protocol::OnePasswordErrorCode::notFound);
    }
    co_return decryptMember(entry, "encDetails");
}

}  // namespace velthor::core::vault
