#pragma once
// The rows of the vault replica and how each value lies in its column.
//
//   replicaVaults       id, checkpoint, lastSyncedAt, name, payload
//   replicaItems        item, vault, alias, name, payload
//   replicaInventories  id
//
// Writing: texts as UTF-8, an absent optional as NULL; lastSyncedAt as the
// date text below; payloads as compact JSON (a vault's VaultSummary with every
// "/" written "\/", an item in its stored form).
//
// Reading (whole rows, columns by position in the order above): every text is
// taken with each ill-formed UTF-8 sequence replaced by U+FFFD (the maximal
// subparts of Unicode's substitution practice), never refused for it; a NULL in
// a required column, or a date text of neither form, is database::DatabaseError(decoding);
// a payload that does not decode fails with its JSON reader's error
// (schema::JsonDecodingError for a vault, core::vault::NativeJSONError for an
// item).
//
// Date text: the instant in UTC as "yyyy-MM-dd HH:mm:ss.SSS". Before it is
// written, the seconds since 2001-01-01 (a double) are moved to the next double
// above, so that the truncated milliseconds of a text read back and written
// again stay the same. Read: that form, or the same without ".SSS".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/vault/replica_item.hpp"
#include "base/secret_bytes.hpp"
#include "database/connection.hpp"
#include "schema/date.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::core::store {

std::string replicaDateText(schema::Date date);
schema::Date parseReplicaDateText(std::string_view text);

// Ill-formed UTF-8 sequences replaced by U+FFFD.
std::string repairedUtf8(std::string_view text);
base::SecretBytes repairedSecretUtf8(std::string_view text);

// A vault row.
struct ReplicaVault {
    std::string id;
    std::int64_t checkpoint = 0;
    std::optional<schema::Date> lastSyncedAt;
    std::string name;  // lower case
    schema::VaultSummary payload;

    // The row for `summary` at `checkpoint`: lastSyncedAt is `now` when
    // `syncedNow`, else the stored row's (none without one).
    static ReplicaVault make(const schema::VaultSummary& summary, std::int64_t checkpoint, bool syncedNow,
                             schema::Date now, const std::optional<ReplicaVault>& stored);
};

// An item row; its key is the pair (item, vault).
struct ReplicaItemRow {
    struct ID {
        std::string item;
        std::string vault;
        bool operator==(const ID&) const = default;
    };
    ID id;
    std::optional<std::string> alias;  // the second name, lower case
    std::optional<std::string> name;   // the first name, lower case
    core::vault::ReplicaItem payload;

    static ReplicaItemRow make(const core::vault::ReplicaItem& item, std::string vault);
};

// The marker row: id 1.
struct ReplicaInventory {
    std::int64_t id = 1;
};

// Reads the five columns of a row starting at column `first`.
ReplicaVault readReplicaVault(const database::Statement& row, int first = 0);
ReplicaItemRow readReplicaItemRow(const database::Statement& row, int first = 0);

// Binds the five columns, in column order, to parameters 1 to 5.
void bindReplicaVault(database::Statement& statement, const ReplicaVault& vault);
void bindReplicaItemRow(database::Statement& statement, const ReplicaItemRow& row);

// The JSON text of a vault payload.
std::string vaultPayloadText(const schema::VaultSummary& summary);

}  // namespace velthor::core::store
