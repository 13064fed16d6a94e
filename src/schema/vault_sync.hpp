#pragma once
// This device's replica of the user's vaults as the core reports it to the app:
// vault summaries, the sync status of each vault, a snapshot of all of them, and
// the result of a synchronisation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "schema/date.hpp"
#include "schema/json_fwd.hpp"
#include "schema/raw_value.hpp"

namespace velthor::schema {

// One vault as listed; identified by `id`.
struct VaultSummary {
    std::string id;
    std::string name;
    std::optional<std::string> accountID;  // the account the vault belongs to, when known

    bool operator==(const VaultSummary&) const = default;
};

// The replica's state for one vault; identified by the vault's id.
struct VaultSyncStatus {
    VaultSummary vault;
    std::int64_t itemCount = 0;
    std::optional<Date> lastSyncedAt;  // absent when the producer has no date

    const std::string& id() const noexcept { return vault.id; }
    bool operator==(const VaultSyncStatus&) const = default;
};

struct VaultSyncSnapshot {
    std::vector<VaultSyncStatus> vaults;  // in the producer's order; order matters for equality
    bool confirmedEmpty = false;          // the producer confirmed that the replica holds no vaults

    bool operator==(const VaultSyncSnapshot&) const = default;
};

enum class VaultSyncFailure {
    missingToken,
    invalidToken,
    tokenStorageUnavailable,
    authenticationRejected,
    networkUnavailable,
    incompatibleData,
    accessUnavailable,
    setupUnavailable,
    replicaUnavailable,
    interrupted,
    other,
};

template <>
struct EnumTraits<VaultSyncFailure> {
    static constexpr std::string_view typeName = "VaultSyncFailure";
    static constexpr std::array<std::pair<VaultSyncFailure, std::string_view>, 11> cases{{
        {VaultSyncFailure::missingToken, "missingToken"},
        {VaultSyncFailure::invalidToken, "invalidToken"},
        {VaultSyncFailure::tokenStorageUnavailable, "tokenStorageUnavailable"},
        {VaultSyncFailure::authenticationRejected, "authenticationRejected"},
        {VaultSyncFailure::networkUnavailable, "networkUnavailable"},
        {VaultSyncFailure::incompatibleData, "incompatibleData"},
        {VaultSyncFailure::accessUnavailable, "accessUnavailable"},
        {VaultSyncFailure::setupUnavailable, "setupUnavailable"},
        {VaultSyncFailure::replicaUnavailable, "replicaUnavailable"},
        {VaultSyncFailure::interrupted, "interrupted"},
        {VaultSyncFailure::other, "other"},
    }};
};

// The outcome of a synchronisation: `completed` with a snapshot or `failed`
// with a failure. JSON: {"completed": {"_0": snapshot}} or {"failed": {"_0": "<failure>"}}.
class VaultSyncResult {
public:
    enum class Case { completed, failed };

    static VaultSyncResult completed(VaultSyncSnapshot snapshot) { return VaultSyncResult(std::move(snapshot)); }
    static VaultSyncResult failed(VaultSyncFailure failure) { return VaultSyncResult(failure); }

    // A default value exists only so that decoding can fill one in.
    VaultSyncResult() = default;

    Case kind() const noexcept { return payload_.index() == 0 ? Case::completed : Case::failed; }
    // The snapshot of a completed result; nullptr for a failed one.
    const VaultSyncSnapshot* snapshot() const noexcept { return std::get_if<VaultSyncSnapshot>(&payload_); }
    // The failure of a failed result; absent for a completed one.
    std::optional<VaultSyncFailure> failure() const noexcept;

    bool operator==(const VaultSyncResult&) const = default;

private:
    explicit VaultSyncResult(VaultSyncSnapshot snapshot) : payload_(std::move(snapshot)) {}
    explicit VaultSyncResult(VaultSyncFailure failure) : payload_(failure) {}

    std::variant<VaultSyncSnapshot, VaultSyncFailure> payload_;
};

void toJson(Json& out, const VaultSummary& value);
void fromJson(const JsonReader& in, VaultSummary& out);
void toJson(Json& out, const VaultSyncStatus& value);
void fromJson(const JsonReader& in, VaultSyncStatus& out);
void toJson(Json& out, const VaultSyncSnapshot& value);
void fromJson(const JsonReader& in, VaultSyncSnapshot& out);
void toJson(Json& out, const VaultSyncResult& value);
void fromJson(const JsonReader& in, VaultSyncResult& out);

}  // namespace velthor::schema
