/*
 * Turns the accesses of a request into ids found in the replica, then into the JSON array that
 * answers the request. resolveItemAccess comes first and yields entries with the ids it read;
 * readApprovedItems takes such entries, reads the items again and insists on the same ids, so a
 * name cannot stand in for an id there. Both read through a RealmVaultAccess and keep nothing
 * between calls. makePlain gives item JSON a single number form, for the reply and for
 * rewriteItemJSON alike.
 */
#include "core/runtime/approved_items.hpp"

#include <cmath>
#include <map>
#include <unordered_set>
#include <utility>

#include "core/vault/replica_item.hpp"
#include "identity/errors.hpp"
#include "identity/secret_json.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::runtime {

using schema::Json;

namespace {

[[noreturn]] void refuse() {
    throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken);
}

// Every number becomes a binary64 value; one without a fraction inside the
// signed 64-bit range is written as an integer (the same binary64 value).
void makePlain(Json& value) {
    // Strings, booleans and null match neither branch and stay as they are, so a quoted "1234"
    // remains text.
    if (value.is_object() || value.is_array()) {
        for (auto& member : value) {
            makePlain(member);
        }
    } else if (value.is_number()) {
        const double number = value.get<double>();
        constexpr double kIntegerBound = 9223372036854775808.0;  // 2^63
        // The range test guards the cast, which is undefined for a value that does not fit. The
        // upper bound is exclusive because 2^63 is one past the largest int64, while -2^63 fits.
        // 1.0 becomes 1; 1.5 stays; 18446744073709551615 reads as 2^64 and stays floating.
        if (std::trunc(number) == number && number >= -kIntegerBound && number < kIntegerBound) {
            value = static_cast<std::int64_t>(number);
        } else {
            value = number;
        }
    }
}

struct CachedItem {
    std::string vaultID;
    std::string vaultName;
    identity::WipedJson item;
};

}  // namespace

SecretBytes rewriteItemJSON(base::ByteView itemJSON) {
    // readApprovedItems takes the same parse and makePlain steps itself, since it needs the tree
    // to place inside a larger array and not the finished bytes.
    identity::WipedJson tree(schema::parseJsonText(base::asText(itemJSON)));
    makePlain(tree.value);
    return identity::dumpSecretJson(tree.value);
}

asio::awaitable<std::vector<schema::RealmResolvedAccess>> resolveItemAccess(
    std::vector<schema::RealmAccess> accesses, std::vector<schema::RealmItemSelection> selections,
    std::shared_ptr<RealmVaultAccess> vault) {
    // 1 and 2.
    std::unordered_set<schema::RealmAccess> chosen;
    for (const auto& selection : selections) {
        chosen.insert(selection.access);
    }
    // The set holds equal accesses once, so two selections for one access give 1 < 2 and are
    // refused, even when both name the same item.
    if (chosen.size() < selections.size()) {
        refuse();
    }
    for (const auto& selection : selections) {
        if (std::find(accesses.begin(), accesses.end(), selection.access) == accesses.end()) {
            refuse();
        }
    }
    // 3 to 7.
    std::vector<schema::RealmResolvedAccess> resolved;
    resolved.reserve(accesses.size());
    for (const auto& access : accesses) {
        const auto selection = std::find_if(selections.begin(), selections.end(),
                                            [&](const auto& candidate) { return candidate.access == access; });
        const bool selected = selection != selections.end();
        std::string vaultReference = selected ? selection->vault : access.vault;
        std::string itemReference = selected ? selection->item : access.item;
        const ReplicaItemRead read = co_await vault->readItem(std::move(vaultReference), std::move(itemReference));
        // readItem also finds things by name, so a selection written as a name is found but comes
        // back with a different id. Without a selection the request's own references may be names,
        // and no comparison is made.
        if (selected && (read.vault.id != selection->vault || read.item.id != selection->item)) {
            refuse();
        }
        resolved.push_back(schema::RealmResolvedAccess{.item = read.item.id,
                                                       .permission = access.permission,
                                                       .requestedItem = access.item,
                                                       .requestedVault = access.vault,
                                                       .vault = read.vault.id});
    }
    co_return resolved;
}

asio::awaitable<core::approval::RealmProtectedResult> readApprovedItems(std::vector<schema::RealmResolvedAccess> resolved,
                                                              std::shared_ptr<RealmVaultAccess> vault) {
    std::map<std::pair<std::string, std::string>, CachedItem> cache;
    identity::WipedJson list(Json::array());
    for (const auto& access : resolved) {
        const auto key = std::make_pair(access.vault, access.item);
        auto found = cache.find(key);
        if (found == cache.end()) {
            const ReplicaItemRead read = co_await vault->readItem(access.vault, access.item);
            // Checked before anything enters the cache, so a cached entry has confirmed ids and a
            // later hit needs no second check.
            if (read.vault.id != access.vault || read.item.id != access.item) {
                refuse();
            }
            const SecretBytes itemJSON = core::vault::itemJSON(read.item);
            found = cache.try_emplace(key).first;
            found->second.vaultID = read.vault.id;
            found->second.vaultName = read.vault.name;
            found->second.item.value = schema::parseJsonText(itemJSON.view());
            makePlain(found->second.item.value);
        }
        Json element = Json::object();
        element["item"] = found->second.item.value;
        // Taken from the access and not from the cache: two accesses can reach one item through
        // different references, and each element must repeat its own.
        element["requested"] = Json{{"item", access.requestedItem}, {"vault", access.requestedVault}};
        element["vault"] = Json{{"id", found->second.vaultID}, {"name", found->second.vaultName}};
        list.value.push_back(std::move(element));
    }
    co_return core::approval::RealmProtectedResult{identity::RealmResultKind::items, identity::dumpSecretJson(list.value)};
}

}  // namespace velthor::core::runtime
