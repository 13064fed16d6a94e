/*
 * Decides which realm notifications to withdraw and derives lookup sets from the notifications the
 * system holds. A record goes when a completion matches it, when it has expired, or when the
 * request it stands for is already presented. Both lists of a snapshot, delivered and pending, run
 * through the same rule and keep their order. Request ids are raw bytes in identities but
 * base64url text in records, so the code encodes the bytes before comparing. The JSON functions at
 * the end store identities and completions.
 */
#include "realm_presentation/notification_records.hpp"

#include <algorithm>

#include "crypto/hash.hpp"
#include "base/base64.hpp"
#include "schema/json_codec.hpp"

namespace velthor::realm_presentation {

// Uses the most specific evidence the record has: its presentation, then its id-only flag, then
// the hash of its packet. The request id must agree first in every case.
bool RealmNotificationCompletion::matches(const RealmNotificationRecord& record) const {
    if (!record.requestID || *record.requestID != base::encodeBase64URL(identity.requestID)) {
        return false;
    }
    // A presentation settles the question either way. With a different digest the result is false,
    // even if the packet hash below would have matched.
    if (record.presentation) {
        return *record.presentation == identity;
    }
    // An id-only record has no digest to compare, so the equal request id is enough.
    if (record.isIDOnly) {
        return true;
    }
    if (record.packet) {
        const auto digest = crypto::sha256(*record.packet);
        // The four-iterator form also compares lengths, so an empty or short publicationDigest is
        // simply unequal and nothing is read past its end.
        return std::equal(digest.begin(), digest.end(), publicationDigest.begin(), publicationDigest.end());
    }
    return false;
}

namespace {

std::vector<RealmNotificationRecord> liveRecords(const std::vector<RealmNotificationRecord>& records,
                                                 std::int64_t now) {
    std::vector<RealmNotificationRecord> out;
    std::copy_if(records.begin(), records.end(), std::back_inserter(out),
                 [now](const RealmNotificationRecord& record) { return !record.expiresAt || *record.expiresAt > now; });
    return out;
}

// Completion, expiry and presentation are tried in turn, and one of them is enough.
bool isWithdrawn(const RealmNotificationRecord& record, const RealmNotificationUpdate& update, std::int64_t now) {
    // A record without a request id is kept even after its expiry, although liveRecords would
    // leave it out.
    if (!record.requestID) {
        return false;
    }
    // A scan and not a set lookup, because matches may rest on the id or the packet hash and not
    // on the whole completion.
    for (const auto& completion : update.completed) {
        if (completion.matches(record)) {
            return true;
        }
    }
    if (record.expiresAt && now >= *record.expiresAt) {
        return true;
    }
    // Stays empty when an id-only record is not in the map or another record has no presentation;
    // the record is then kept.
    std::optional<RealmNotificationIdentity> identity;
    if (record.isIDOnly) {
        if (const auto found = update.idOnlyIdentities.find(*record.requestID); found != update.idOnlyIdentities.end()) {
            identity = found->second;
        }
    } else {
        identity = record.presentation;
    }
    // The set compares request id and digest together, so a presented request with the same id but
    // another digest does not withdraw this record.
    return identity && update.presented.contains(*identity);
}

std::vector<std::string> withdrawn(const std::vector<RealmNotificationRecord>& records,
                                   const RealmNotificationUpdate& update, std::int64_t now) {
    std::vector<std::string> identifiers;
    for (const auto& record : records) {
        if (isWithdrawn(record, update, now)) {
            identifiers.push_back(record.identifier);
        }
    }
    return identifiers;
}

}  // namespace

RealmNotificationSnapshot RealmNotificationSnapshot::live(std::int64_t now) const {
    return RealmNotificationSnapshot{liveRecords(delivered, now), liveRecords(pending, now)};
}

std::map<std::string, std::vector<Bytes>> RealmNotificationSnapshot::originals() const {
    std::map<std::string, std::vector<Bytes>> out;
    for (const auto* records : {&delivered, &pending}) {
        for (const auto& record : *records) {
            if (record.requestID && record.packet) {
                // Packets sharing a request id collect under one key, and equal packets are not
                // merged.
                out[*record.requestID].push_back(*record.packet);
            }
        }
    }
    return out;
}

std::set<std::string> RealmNotificationSnapshot::requestIDs() const {
    std::set<std::string> out;
    for (const auto* records : {&delivered, &pending}) {
        for (const auto& record : *records) {
            if (record.requestID) {
                out.insert(*record.requestID);
            }
        }
    }
    return out;
}

std::set<std::string> RealmNotificationSnapshot::idOnlyRequestIDs() const {
    std::set<std::string> out;
    for (const auto* records : {&delivered, &pending}) {
        for (const auto& record : *records) {
            // One id-only record is enough to list the id, even if another record with the same id
            // carries a packet.
            if (record.requestID && record.isIDOnly) {
                out.insert(*record.requestID);
            }
        }
    }
    return out;
}

std::set<std::string> RealmNotificationUpdate::completedIDs() const {
    std::set<std::string> out;
    for (const auto& completion : completed) {
        // Encoded like the ids in the records, so the result can be compared with requestIDs().
        // Completions that differ only in their digests give one entry.
        out.insert(base::encodeBase64URL(completion.identity.requestID));
    }
    return out;
}

RealmNotificationRemoval realmNotificationRemoval(const RealmNotificationSnapshot& snapshot,
                                                  const RealmNotificationUpdate& update, std::int64_t now) {
    // Both lists are judged against the same time, so a record cannot expire between the two
    // passes.
    return RealmNotificationRemoval{withdrawn(snapshot.delivered, update, now), withdrawn(snapshot.pending, update, now)};
}

// The field names here must stay the same as those fromJson reads, or stored values no longer
// decode.
void toJson(schema::Json& out, const RealmNotificationIdentity& value) {
    out = schema::Json::object();
    schema::writeField(out, "requestID", value.requestID);
    schema::writeField(out, "digest", value.digest);
}

void fromJson(const schema::JsonReader& in, RealmNotificationIdentity& out) {
    out.requestID = in.read<schema::Bytes>("requestID");
    out.digest = in.read<schema::Bytes>("digest");
}

void toJson(schema::Json& out, const RealmNotificationCompletion& value) {
    out = schema::Json::object();
    schema::writeField(out, "identity", value.identity);
    schema::writeField(out, "publicationDigest", value.publicationDigest);
}

// Both fields are required, and the nested identity is read by the overload above.
void fromJson(const schema::JsonReader& in, RealmNotificationCompletion& out) {
    out.identity = in.read<RealmNotificationIdentity>("identity");
    out.publicationDigest = in.read<schema::Bytes>("publicationDigest");
}

}  // namespace velthor::realm_presentation
