#pragma once
// What an approver core records for one approval request: the request as
// received, the decision prepared for it with its sealed reply, how far that
// reply reached the requester, and how the request ended.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/access.hpp"
#include "base/base64.hpp"
#include "base/heap_optional.hpp"
#include "schema/json_fwd.hpp"
#include "schema/presentation.hpp"
#include "schema/raw_value.hpp"

namespace velthor::schema {

enum class RealmDecision { approve, deny };

template <>
struct EnumTraits<RealmDecision> {
    static constexpr std::string_view typeName = "RealmDecision";
    static constexpr std::array<std::pair<RealmDecision, std::string_view>, 2> cases{{
        {RealmDecision::approve, "approve"},
        {RealmDecision::deny, "deny"},
    }};
};

enum class RealmDecisionDelivery { accepted, delivered };

template <>
struct EnumTraits<RealmDecisionDelivery> {
    static constexpr std::string_view typeName = "RealmDecisionDelivery";
    static constexpr std::array<std::pair<RealmDecisionDelivery, std::string_view>, 2> cases{{
        {RealmDecisionDelivery::accepted, "accepted"},
        {RealmDecisionDelivery::delivered, "delivered"},
    }};
};

// A decision made and sealed, before or while it is delivered.
struct RealmPreparedDecision {
    RealmDecision decision = RealmDecision::deny;
    std::optional<std::int64_t> reuseSeconds;  // reuse period chosen for an approved SSH key
    std::optional<std::vector<RealmItemSelection>> selections;
    std::optional<std::vector<RealmResolvedAccess>> resolvedAccess;
    Bytes reply;                       // the sealed reply envelope for the requester
    std::optional<Bytes> cleanupProof;  // the relay completion token carried in the response

    bool operator==(const RealmPreparedDecision&) const = default;
};

// How a request ended.
struct RealmRequestFinality {
    RealmRequestHistoryStatus status = RealmRequestHistoryStatus::approved;
    std::optional<std::int64_t> endedAt;  // seconds since 1970
    std::optional<std::int64_t> reuseSeconds;
    std::optional<std::vector<RealmResolvedAccess>> resolvedAccess;

    bool operator==(const RealmRequestFinality&) const = default;
};

// One request as an approver core keeps it. `token`, `digest`, `expiresAt` and
// `publicationDigest` are fixed at creation; the other four change over the
// request's life. No equality of its own.
struct RealmStoredRequest {
    Bytes token;   // the approval request token as received
    Bytes digest;  // SHA-256 of the token bytes
    std::int64_t expiresAt = 0;
    std::optional<RealmPreparedDecision> preparedDecision;
    std::optional<RealmDecisionDelivery> decisionDelivery;
    Bytes publicationDigest;  // digest of the relay publication the request arrived through
    std::optional<RealmRequestFinality> finality;
    // On the heap: the store keeps a decoded copy of every row, and a row
    // without a history entry (every request still shown as pending) would
    // otherwise carry the room for one, two thirds of the record.
    base::HeapOptional<RealmRequestHistoryEntry> displayHistory;

    // A fresh record: no delivery state, finality or history entry yet.
    static RealmStoredRequest make(Bytes token, Bytes digest, std::int64_t expiresAt,
                                   std::optional<RealmPreparedDecision> preparedDecision, Bytes publicationDigest);

    // The recorded finality; else, once a prepared decision has a delivery
    // state, approved or rejected after it with its reuse period; else absent.
    std::optional<RealmRequestFinality> confirmedFinality() const;
    // The prepared decision's sealed reply once it has a delivery state.
    std::optional<Bytes> encryptedReply() const;
};

void toJson(Json& out, const RealmPreparedDecision& value);
void toJsonText(JsonTextWriter& out, const RealmPreparedDecision& value);
void fromJson(const JsonReader& in, RealmPreparedDecision& out);
void toJson(Json& out, const RealmRequestFinality& value);
void toJsonText(JsonTextWriter& out, const RealmRequestFinality& value);
void fromJson(const JsonReader& in, RealmRequestFinality& out);
void toJson(Json& out, const RealmStoredRequest& value);
void toJsonText(JsonTextWriter& out, const RealmStoredRequest& value);
void fromJson(const JsonReader& in, RealmStoredRequest& out);

}  // namespace velthor::schema
