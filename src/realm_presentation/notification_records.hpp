#pragma once
// The bookkeeping of realm request notifications and the one rule that decides
// which of them to withdraw. Pure values; any thread.
//
// The app builds a snapshot of the delivered and pending notifications (records,
// read back by the content rendering), an update from its presentation state, and
// removes the identifiers of realmNotificationRemoval() from the notification
// centre: the delivered ones first, then the pending ones.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "schema/json_fwd.hpp"
#include "schema/presentation.hpp"

namespace velthor::realm_presentation {

using Bytes = std::vector<std::uint8_t>;

// What can happen to the app's notifications.
struct RealmNotificationEvent {
    struct Request {
        std::string packet;             // the "realm_request" text
        std::optional<std::string> id;  // the "realm_request_id" text
        bool operator==(const Request&) const = default;
    };
    struct Cancellation {
        std::string text;  // the "realm_cancel" text
        bool operator==(const Cancellation&) const = default;
    };
    struct StateChanged {
        bool operator==(const StateChanged&) const = default;
    };

    std::variant<Request, Cancellation, StateChanged> value;
    bool operator==(const RealmNotificationEvent&) const = default;
};

struct RealmNotificationRecord;

// Which presented request a notification stands for.
struct RealmNotificationIdentity {
    Bytes requestID;
    Bytes digest;  // SHA-256 of the request token

    auto operator<=>(const RealmNotificationIdentity&) const = default;
};

// A finished request and the digest of the packet it was published under.
struct RealmNotificationCompletion {
    RealmNotificationIdentity identity;
    Bytes publicationDigest;

    auto operator<=>(const RealmNotificationCompletion&) const = default;

    // The record stands for this finished request.
    bool matches(const RealmNotificationRecord& record) const;
};

// One notification the system holds (delivered or pending).
struct RealmNotificationRecord {
    std::string identifier;
    std::optional<std::string> requestID;  // request id text
    std::optional<Bytes> packet;
    std::optional<std::int64_t> expiresAt;  // Unix seconds
    std::optional<RealmNotificationIdentity> presentation;
    bool isIDOnly = false;
};

struct RealmNotificationSnapshot {
    std::vector<RealmNotificationRecord> delivered;
    std::vector<RealmNotificationRecord> pending;

    // The records whose expiry is absent or later than `now`, in order.
    RealmNotificationSnapshot live(std::int64_t now) const;
    // Request id text -> packets of the records with both, delivered first.
    std::map<std::string, std::vector<Bytes>> originals() const;
    std::set<std::string> requestIDs() const;
    std::set<std::string> idOnlyRequestIDs() const;
};

struct RealmNotificationUpdate {
    std::optional<schema::RealmPresentationRequest> request;  // not read by the removal rule
    std::set<RealmNotificationCompletion> completed;
    std::set<RealmNotificationIdentity> presented;
    std::map<std::string, RealmNotificationIdentity> idOnlyIdentities;  // request id text -> identity

    std::set<std::string> completedIDs() const;
};

struct RealmNotificationRemoval {
    std::vector<std::string> delivered;
    std::vector<std::string> pending;

    bool operator==(const RealmNotificationRemoval&) const = default;
};

RealmNotificationRemoval realmNotificationRemoval(const RealmNotificationSnapshot& snapshot,
                                                  const RealmNotificationUpdate& update, std::int64_t now);

// JSON: {"requestID": bytes, "digest": bytes} and {"identity": ..., "publicationDigest": bytes}.
void toJson(schema::Json& out, const RealmNotificationIdentity& value);
void fromJson(const schema::JsonReader& in, RealmNotificationIdentity& out);
void toJson(schema::Json& out, const RealmNotificationCompletion& value);
void fromJson(const schema::JsonReader& in, RealmNotificationCompletion& out);

}  // namespace velthor::realm_presentation
