/*
 * Builds the record of an approval request, works out from its state how the request ended and
 * which sealed reply can go out, and converts the record and its parts to and from JSON. Both
 * derivations open on the same condition, a prepared decision together with a delivery state, and
 * a recorded finality overrides the derived one. For JSON, each type has one writeFields template
 * that serves the tree and the streamed text alike, and fromJson looks the same keys up again. A
 * stored request nests the other two types under their own keys.
 */
#include "schema/stored_request.hpp"

#include "schema/json_codec.hpp"

namespace velthor::schema {

// Stores the digest as given; it is neither computed from the token nor compared with it here.
RealmStoredRequest RealmStoredRequest::make(Bytes token, Bytes digest, std::int64_t expiresAt,
                                            std::optional<RealmPreparedDecision> preparedDecision,
                                            Bytes publicationDigest) {
    RealmStoredRequest request;
    request.token = std::move(token);
    request.digest = std::move(digest);
    request.expiresAt = expiresAt;
    request.preparedDecision = std::move(preparedDecision);
    request.publicationDigest = std::move(publicationDigest);
    return request;
}

std::optional<RealmRequestFinality> RealmStoredRequest::confirmedFinality() const {
    // A recorded finality is returned whole, with nothing filled in from the prepared decision.
    if (finality) {
        return finality;
    }
    // Either delivery state will do, so accepted already confirms the decision. A denial prepared
    // with 300 reuse seconds and marked accepted yields rejected with 300.
    if (preparedDecision && decisionDelivery) {
        RealmRequestFinality confirmed;
        confirmed.status = preparedDecision->decision == RealmDecision::approve ? RealmRequestHistoryStatus::approved
                                                                                : RealmRequestHistoryStatus::rejected;
        confirmed.reuseSeconds = preparedDecision->reuseSeconds;
        // endedAt stays empty because the prepared decision holds no time, and its resolvedAccess
        // is left out of the derived result.
        return confirmed;
    }
    return std::nullopt;
}

std::optional<Bytes> RealmStoredRequest::encryptedReply() const {
    // The recorded finality plays no part here: a request that ended as expired before its
    // decision had a delivery state still has no reply to hand out.
    if (preparedDecision && decisionDelivery) {
        return preparedDecision->reply;
    }
    return std::nullopt;
}

namespace {
// The fields in key order: the order of the written object.
template <class Out>
void writeFields(Out& out, const RealmPreparedDecision& value) {
    // An optional without a value leaves its key out, while an empty list is written as an empty
    // array, so the two stay distinct after reading back.
    writeField(out, "cleanupProof", value.cleanupProof);
    writeField(out, "decision", value.decision);
    writeField(out, "reply", value.reply);
    writeField(out, "resolvedAccess", value.resolvedAccess);
    writeField(out, "reuseSeconds", value.reuseSeconds);
    writeField(out, "selections", value.selections);
}
}  // namespace

void toJson(Json& out, const RealmPreparedDecision& value) {
    // Starting from an empty object discards whatever `out` held before.
    out = Json::object();
    writeFields(out, value);
}

void toJsonText(JsonTextWriter& out, const RealmPreparedDecision& value) {
    JsonTextObject object(out);
    writeFields(object, value);
    object.close();
}

// Just decision and reply are required; a null under one of the optional keys reads as absent.
void fromJson(const JsonReader& in, RealmPreparedDecision& out) {
    out.decision = in.read<RealmDecision>("decision");
    out.reuseSeconds = in.readOptional<std::int64_t>("reuseSeconds");
    out.selections = in.readOptional<std::vector<RealmItemSelection>>("selections");
    out.resolvedAccess = in.readOptional<std::vector<RealmResolvedAccess>>("resolvedAccess");
    out.reply = in.read<Bytes>("reply");
    out.cleanupProof = in.readOptional<Bytes>("cleanupProof");
}

namespace {
// The fields in key order: the order of the written object.
template <class Out>
void writeFields(Out& out, const RealmRequestFinality& value) {
    writeField(out, "endedAt", value.endedAt);
    writeField(out, "resolvedAccess", value.resolvedAccess);
    writeField(out, "reuseSeconds", value.reuseSeconds);
    writeField(out, "status", value.status);
}
}  // namespace

void toJson(Json& out, const RealmRequestFinality& value) {
    out = Json::object();
    writeFields(out, value);
}

void toJsonText(JsonTextWriter& out, const RealmRequestFinality& value) {
    JsonTextObject object(out);
    writeFields(object, value);
    object.close();
}

// Status is the one required key, so a finality without an end time can still be read.
void fromJson(const JsonReader& in, RealmRequestFinality& out) {
    out.status = in.read<RealmRequestHistoryStatus>("status");
    out.endedAt = in.readOptional<std::int64_t>("endedAt");
    out.reuseSeconds = in.readOptional<std::int64_t>("reuseSeconds");
    out.resolvedAccess = in.readOptional<std::vector<RealmResolvedAccess>>("resolvedAccess");
}

namespace {
// Keep the keys sorted when adding one: the streamed text follows this order and has to equal the
// dump of the tree.
template <class Out>
void writeFields(Out& out, const RealmStoredRequest& value) {
    writeField(out, "decisionDelivery", value.decisionDelivery);
    writeField(out, "digest", value.digest);
    // The heap-held entry is unwrapped here and written as a plain value; without one, no key is
    // written at all.
    if (value.displayHistory) writeField(out, "displayHistory", *value.displayHistory);
    writeField(out, "expiresAt", value.expiresAt);
    writeField(out, "finality", value.finality);
    writeField(out, "preparedDecision", value.preparedDecision);
    writeField(out, "publicationDigest", value.publicationDigest);
    writeField(out, "token", value.token);
}
}  // namespace

void toJson(Json& out, const RealmStoredRequest& value) {
    out = Json::object();
    writeFields(out, value);
}

void toJsonText(JsonTextWriter& out, const RealmStoredRequest& value) {
    JsonTextObject object(out);
    writeFields(object, value);
    object.close();
}

// The four values fixed at creation are required, and the four that change later are optional, so
// a fresh record reads back.
void fromJson(const JsonReader& in, RealmStoredRequest& out) {
    out.token = in.read<Bytes>("token");
    out.digest = in.read<Bytes>("digest");
    out.expiresAt = in.read<std::int64_t>("expiresAt");
    out.preparedDecision = in.readOptional<RealmPreparedDecision>("preparedDecision");
    out.decisionDelivery = in.readOptional<RealmDecisionDelivery>("decisionDelivery");
    out.publicationDigest = in.read<Bytes>("publicationDigest");
    out.finality = in.readOptional<RealmRequestFinality>("finality");
    out.displayHistory = in.readOptional<RealmRequestHistoryEntry>("displayHistory");
}

}  // namespace velthor::schema
