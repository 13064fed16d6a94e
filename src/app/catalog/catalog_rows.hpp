#pragma once
// The rows of the presentation catalog and the value of its settings query.
// Light on purpose: the approver state holds catalog rows without the database.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "schema/access.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::app::catalog {

// Table catalogVaults: one vault's sync status (stored as its JSON) by vault id.
struct CatalogVault {
    std::string id;
    schema::VaultSyncStatus status;

    bool operator==(const CatalogVault&) const = default;
};

// Table catalogItems: one item candidate (stored as its JSON) under
// "<vault id>/<item id>".
struct CatalogItem {
    std::string id;
    schema::RealmItemCandidate candidate;

    bool operator==(const CatalogItem&) const = default;
};

// Table catalogInventories: at most one row, id 1.
struct CatalogInventory {
    std::int64_t id = 1;
    bool confirmedEmpty = false;

    bool operator==(const CatalogInventory&) const = default;
};

// What the settings read: the stored vault snapshot. Has no fields; all
// instances are equal. The fetch lives with the database (presentation_catalog.hpp).
struct CatalogQuery {
    struct Value {
        bool confirmedEmpty = false;  // the core confirmed that no vault is available
        bool loaded = false;          // a snapshot is stored (the inventory row exists)
        std::vector<schema::VaultSyncStatus> vaults;  // by name, see sortVaultsByName

        bool operator==(const Value&) const = default;
    };

    bool operator==(const CatalogQuery&) const = default;
};

}  // namespace velthor::app::catalog

template <>
struct std::hash<velthor::app::catalog::CatalogQuery> {
    std::size_t operator()(const velthor::app::catalog::CatalogQuery&) const noexcept { return 0; }
};
