#pragma once
// The values that carry items and changes between the vault sync, the replica
// storage and the reads that answer approved requests.
//
// ReplicaItem: one decrypted item as the replica keeps it. Its stored form is
// one JSON object with the members "id", "names", "createdAt", "details",
// "favorite", "overview", "state", "templateID", "updatedAt", "version";
// "createdAt" and "updatedAt" are left out when absent and read as absent when
// missing or null; every other member is required. A missing member or one of
// the wrong JSON type is NativeJSONError(wrongShape); text that is not JSON, or
// "details"/"overview" holding what a NativeValue cannot (a fraction), is the
// JSON reader's own NativeJSONError.
//
// itemJSON: the item as an approved read hands it over: compact JSON, members
// of every object sorted by name (top level: createdAt, details, favorite, id,
// overview, state, templateId, trashed, updatedAt, version; "createdAt" and
// "updatedAt" only when present), every "/" written as "\/", non-ASCII as
// UTF-8. "names" is not part of it, and the template member is spelled
// "templateId" there (the stored form says "templateID").

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/vault/item_fields.hpp"
#include "core/vault/native_value.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::core::vault {

inline constexpr std::string_view kSSHKeyTemplate = "114";
inline constexpr std::string_view kActiveState = "active";
inline constexpr std::string_view kArchivedState = "archived";

struct ReplicaItem {
    std::string id;                        // lower case, 26 letters or digits
    std::vector<std::string> names;        // overview "title", then "name", when strings
    std::optional<std::string> createdAt;  // the server's text, not parsed
    NativeValue details;                   // decrypted details
    bool favorite = false;                 // "faveIndex" above 0
    NativeValue overview;                  // decrypted overview
    std::string state{kActiveState};       // "archived" for "trashed" "Y"
    std::string templateID;                // "114" marks an SSH key item
    std::optional<std::string> updatedAt;
    std::int64_t version = 0;              // "itemVersion"

    ReplicaItem() = default;
    ReplicaItem(const ReplicaItem&) = default;
    ReplicaItem(ReplicaItem&&) noexcept = default;
    // The values replaced are wiped first.
    ReplicaItem& operator=(const ReplicaItem& other);
    ReplicaItem& operator=(ReplicaItem&& other) noexcept;
    // The decrypted details and overview hold secrets: wiped on release.
    ~ReplicaItem();

    bool isActive() const noexcept { return state == kActiveState; }
    bool operator==(const ReplicaItem&) const = default;

private:
    void wipeSecrets() noexcept;
};

// The stored form, in wiping storage (details hold secrets).
SecretBytes writeStoredReplicaItem(const ReplicaItem& item);
ReplicaItem readStoredReplicaItem(std::string_view json);

SecretBytes itemJSON(const ReplicaItem& item);

// itemFieldValue / readSSHMaterial on the item's details; failures pass through.
SecretBytes fieldValue(const ReplicaItem& item, std::string_view path);
OnePasswordSSHMaterial sshMaterial(const ReplicaItem& item);
// The public key of an SSH key item (template "114"); none for any other
// template, and none when reading it fails for any reason. Never fails.
std::optional<std::string> sshPublicKey(const ReplicaItem& item);

// One page of changes of one vault.
struct VaultDelta {
    std::int64_t contentVersion = 0;      // the checkpoint this page brings the vault to
    bool batchComplete = false;           // no further page follows in this run
    std::vector<ReplicaItem> items;       // created or changed, in page order
    std::vector<std::string> deletedIDs;  // lower case, no duplicates, ascending
};

// The outcome of syncing one vault inside one run. Not the shared data model's
// schema::VaultSyncResult, which reports a whole sync to the app.
struct VaultSyncResult {
    std::optional<schema::VaultSummary> vault;  // none when the vault failed before its summary
    std::exception_ptr failure;                 // none when the vault completed
};

}  // namespace velthor::core::vault
