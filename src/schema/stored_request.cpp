#include "schema/stored_request.hpp"

#include "schema/json_codec.hpp"

namespace velthor::schema {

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
    if (finality) {
        return finality;
    }
    if (preparedDecision && decisionDelivery) {
        RealmRequestFinality confirmed;
        confirmed.status = preparedDecision->decision == RealmDecision::approve ? RealmRequestHistoryStatus::approved
                                                                                : RealmRequestHistoryStatus::rejected;
        confirmed.reuseSeconds = preparedDecision->reuseSeconds;
        return confirmed;
    }
    return std::nullopt;
}

std::optional<Bytes> RealmStoredRequest::encryptedReply() const {
    if (preparedDecision && decisionDelivery) {
        return preparedDecision->reply;
    }
    return std::nullopt;
}

void toJson(Json& out, const RealmPreparedDecision& value) {
    out = Json::object();
    writeField(out, "decision", value.decision);
    writeField(out, "reuseSeconds", value.reuseSeconds);
    writeField(out, "selections", value.selections);
    writeField(out, "resolvedAccess", value.resolvedAccess);
    writeField(out, "reply", value.reply);
    writeField(out, "cleanupProof", value.cleanupProof);
}

void fromJson(const JsonReader& in, RealmPreparedDecision& out) {
    out.decision = in.read<RealmDecision>("decision");
    out.reuseSeconds = in.readOptional<std::int64_t>("reuseSeconds");
    out.selections = in.readOptional<std::vector<RealmItemSelection>>("selections");
    out.resolvedAccess = in.readOptional<std::vector<RealmResolvedAccess>>("resolvedAccess");
    out.reply = in.read<Bytes>("reply");
    out.cleanupProof = in.readOptional<Bytes>("cleanupProof");
}

void toJson(Json& out, const RealmRequestFinality& value) {
    out = Json::object();
    writeField(out, "status", value.status);
    writeField(out, "endedAt", value.endedAt);
    writeField(out, "reuseSeconds", value.reuseSeconds);
    writeField(out, "resolvedAccess", value.resolvedAccess);
}

void fromJson(const JsonReader& in, RealmRequestFinality& out) {
    out.status = in.read<RealmRequestHistoryStatus>("status");
    out.endedAt = in.readOptional<std::int64_t>("endedAt");
    out.reuseSeconds = in.readOptional<std::int64_t>("reuseSeconds");
    out.resolvedAccess = in.readOptional<std::vector<RealmResolvedAccess>>("resolvedAccess");
}

void toJson(Json& out, const RealmStoredRequest& value) {
    out = Json::object();
    writeField(out, "token", value.token);
    writeField(out, "digest", value.digest);
    writeField(out, "expiresAt", value.expiresAt);
    writeField(out, "preparedDecision", value.preparedDecision);
    writeField(out, "decisionDelivery", value.decisionDelivery);
    writeField(out, "publicationDigest", value.publicationDigest);
    writeField(out, "finality", value.finality);
    if (value.displayHistory) writeField(out, "displayHistory", *value.displayHistory);
}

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
