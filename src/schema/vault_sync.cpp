/*
 * Converts the vault replica types to and from JSON. Each toJson builds an object or a single
 * case, and the matching fromJson reads the same keys back, with nested values going through their
 * own converters. The key and case names are the wire format, so both directions must change
 * together.
 */
#include "schema/vault_sync.hpp"

#include "schema/json_codec.hpp"

namespace velthor::schema {

std::optional<VaultSyncFailure> VaultSyncResult::failure() const noexcept {
    if (const auto* failure = std::get_if<VaultSyncFailure>(&payload_)) {
        return *failure;
    }
    return std::nullopt;
}

// An empty accountID leaves its key out of the object; null is not written.
void toJson(Json& out, const VaultSummary& value) {
    out = Json::object();
    writeField(out, "id", value.id);
    writeField(out, "name", value.name);
    writeField(out, "accountID", value.accountID);
}

void fromJson(const JsonReader& in, VaultSummary& out) {
    out.id = in.read<std::string>("id");
    out.name = in.read<std::string>("name");
    // A missing key and an explicit null both give an empty optional.
    out.accountID = in.readOptional<std::string>("accountID");
}

void toJson(Json& out, const VaultSyncStatus& value) {
    out = Json::object();
    writeField(out, "vault", value.vault);
    writeField(out, "itemCount", value.itemCount);
    writeField(out, "lastSyncedAt", value.lastSyncedAt);
}

void fromJson(const JsonReader& in, VaultSyncStatus& out) {
    out.vault = in.read<VaultSummary>("vault");
    out.itemCount = in.read<std::int64_t>("itemCount");
    out.lastSyncedAt = in.readOptional<Date>("lastSyncedAt");
}

void toJson(Json& out, const VaultSyncSnapshot& value) {
    out = Json::object();
    writeField(out, "vaults", value.vaults);
    writeField(out, "confirmedEmpty", value.confirmedEmpty);
}

void fromJson(const JsonReader& in, VaultSyncSnapshot& out) {
    out.vaults = in.read<std::vector<VaultSyncStatus>>("vaults");
    out.confirmedEmpty = in.read<bool>("confirmedEmpty");
}

void toJson(Json& out, const VaultSyncResult& value) {
    // The snapshot is null exactly when the result holds a failure, so failure() has a value in
    // the else branch and can be dereferenced.
    if (const auto* snapshot = value.snapshot()) {
        writeCase(out, "completed", *snapshot);
    } else {
        writeCase(out, "failed", *value.failure());
    }
}

void fromJson(const JsonReader& in, VaultSyncResult& out) {
    // Decoding fails here unless exactly one of the two keys is present, which is why the else
    // branch below can take the key to be "completed".
    const std::string key = in.caseKey({"completed", "failed"});
    if (key == "failed") {
        out = VaultSyncResult::failed(in.casePayload(key).decode<VaultSyncFailure>());
    } else {
        out = VaultSyncResult::completed(in.casePayload(key).decode<VaultSyncSnapshot>());
    }
}

}  // namespace velthor::schema
