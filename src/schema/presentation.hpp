#pragma once
// What the user interface sees of the realm: pending requests as presented,
// ended requests in the history, SSH key bookmarks, and the realm snapshot.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/access.hpp"
#include "base/base64.hpp"
#include "schema/json_fwd.hpp"
#include "schema/raw_value.hpp"
#include "schema/scope.hpp"

namespace velthor::schema {

// One requested access with what the approver can show about it.
struct RealmPresentationAccess {
    RealmAccess access;
    std::optional<std::string> displayItem;  // absent: the user must choose an item
    std::optional<std::string> displayVault;
    std::optional<std::string> vaultID;
    std::optional<std::string> itemID;
    std::optional<std::string> accountID;

    bool operator==(const RealmPresentationAccess&) const = default;
};

// One approval request as the user interface presents it; identified by
// `requestID`.
struct RealmPresentationRequest {
    std::optional<bool> decisionPending;  // present and true while a decision is under way
    std::vector<RealmPresentationAccess> access;  // in request order; empty for an SSH request
    bool allowExport = false;
    RealmContext context;
    Bytes digest;  // SHA-256 of the request token
    std::optional<RealmScope> displayScope;
    std::int64_t expiresAt = 0;  // seconds since 1970
    std::string operation;       // "access" or "ssh_sign"
    std::string realm;
    Bytes requestID;
    std::string requester;  // base64url text of the requesting device's public key
    std::optional<RealmScope> scope;

    // The initializer of the presented form: `decisionPending` is a plain flag
    // stored as true, or left absent when false, so a value built here never
    // holds false. Decoding keeps a written false as false.
    static RealmPresentationRequest make(std::vector<RealmPresentationAccess> access, bool allowExport,
                                         RealmContext context, bool decisionPending, Bytes digest,
                                         std::optional<RealmScope> displayScope, std::int64_t expiresAt,
                                         std::string operation, std::string realm, Bytes requestID,
                                         std::string requester, std::optional<RealmScope> scope);

    const Bytes& id() const noexcept { return requestID; }
    // True when decisionPending is present and true.
    bool isDecisionPending() const noexcept { return decisionPending.value_or(false); }
    // True when some access has no displayItem; false for no accesses.
    bool needsItemChoice() const noexcept;
    // True when some access asks for write; false for no accesses.
    bool containsWriteAccess() const noexcept;

    bool operator==(const RealmPresentationRequest&) const = default;
};

enum class RealmRequestHistoryStatus { approved, rejected, resolved, expired };

template <>
struct EnumTraits<RealmRequestHistoryStatus> {
    static constexpr std::string_view typeName = "RealmRequestHistoryStatus";
    static constexpr std::array<std::pair<RealmRequestHistoryStatus, std::string_view>, 4> cases{{
        {RealmRequestHistoryStatus::approved, "approved"},
        {RealmRequestHistoryStatus::rejected, "rejected"},
        {RealmRequestHistoryStatus::resolved, "resolved"},
        {RealmRequestHistoryStatus::expired, "expired"},
    }};
};

// One ended request in the history; identified by its request's requestID.
struct RealmRequestHistoryEntry {
    RealmPresentationRequest request;
    RealmRequestHistoryStatus status = RealmRequestHistoryStatus::approved;
    std::optional<std::int64_t> endedAt;  // seconds since 1970

    const Bytes& id() const noexcept { return request.requestID; }
    bool operator==(const RealmRequestHistoryEntry&) const = default;
};

// An SSH key item known to the realm.
struct RealmSSHBookmark {
    std::string vault;
    std::string item;
    Bytes publicKey;
    std::string title;

    bool operator==(const RealmSSHBookmark&) const = default;
};

// The realm as this device sees it at one moment. No equality. Reading takes
// false for a missing or null `canRequest` and the empty list for `history`.
struct RealmSnapshot {
    bool enabled = false;
    std::optional<std::string> realm;
    bool canApprove = false;
    bool canRequest = false;
    std::optional<bool> hasApproverToken;  // absent when not reported
    std::vector<RealmPresentationRequest> requests;
    std::vector<RealmRequestHistoryEntry> history;
};

void toJson(Json& out, const RealmPresentationAccess& value);
void toJsonText(JsonTextWriter& out, const RealmPresentationAccess& value);
void fromJson(const JsonReader& in, RealmPresentationAccess& out);
void toJson(Json& out, const RealmPresentationRequest& value);
void toJsonText(JsonTextWriter& out, const RealmPresentationRequest& value);
void fromJson(const JsonReader& in, RealmPresentationRequest& out);
void toJson(Json& out, const RealmRequestHistoryEntry& value);
void toJsonText(JsonTextWriter& out, const RealmRequestHistoryEntry& value);
void fromJson(const JsonReader& in, RealmRequestHistoryEntry& out);
void toJson(Json& out, const RealmSSHBookmark& value);
void fromJson(const JsonReader& in, RealmSSHBookmark& out);
void toJson(Json& out, const RealmSnapshot& value);
void toJsonText(JsonTextWriter& out, const RealmSnapshot& value);
void fromJson(const JsonReader& in, RealmSnapshot& out);

}  // namespace velthor::schema
