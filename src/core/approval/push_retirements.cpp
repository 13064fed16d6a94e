/*
 * Creates retirement records, judges the outcome of each delivery attempt and converts records to
 * and from stored JSON. A record gets its expiry when it is made, and the disposition compares the
 * caller's clock with that expiry only for failures that may be retried. Encoding and decoding use
 * the same four field names, so a renamed field would make records already stored unreadable.
 */
#include "core/approval/push_retirements.hpp"
#include "realm_presentation/core_log.hpp"

#include <stdexcept>

#include "platform/failure.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::approval {

using schema::RealmRequestError;

RealmPushRetirement RealmPushRetirement::make(std::int64_t issuedAt, JournalKey key, Bytes proof) {
    // Checked before the addition below, so an out-of-range time yields no record at all. An issue
    // time of 1000 gives an expiry of 1900.
    if (issuedAt < 0 || issuedAt > maximumPushIssueTime) {
        throw std::out_of_range("The retirement's issue time lies outside the supported range.");
    }
    return RealmPushRetirement{issuedAt + lifetime, issuedAt, std::move(key), std::move(proof)};
}

RealmPushRetirement::Disposition RealmPushRetirement::disposition(const std::exception_ptr& error,
                                                                  std::int64_t now) const {
    // Success is tested before the clock, so a delivery that succeeds after the expiry still
    // counts as delivered.
    if (!error) {
        return Disposition::finished(true);
    }
    if (const auto* failure = platform::failureAs<RealmRequestError>(error)) {
        const auto status = failure->statusCode();
        // A final refusal ignores the expiry: 403 finishes undelivered and 404 finishes as
        // delivered. A missing status, 408, 429 and anything outside 400 to 499 fall through to
        // the clock.
        if (failure->kind() == RealmRequestError::Case::publicationRejected && status && *status >= 400 &&
            *status <= 499 && *status != 408 && *status != 429) {
            return Disposition::finished(*status == 404);
        }
    }
    // Any other failure (transport, cancellation) is worth another try.
    return now < expiresAt ? Disposition::retry() : Disposition::finished(false);
}

void toJson(schema::Json& out, const RealmPushRetirement& retirement) {
    out = schema::Json::object();
    schema::writeField(out, "expiresAt", retirement.expiresAt);
    schema::writeField(out, "issuedAt", retirement.issuedAt);
    schema::writeField(out, "key", retirement.key);
    schema::writeField(out, "proof", retirement.proof);
}

void fromJson(const schema::JsonReader& in, RealmPushRetirement& out) {
    // The stored expiry is taken as it is and not derived again, so changing the lifetime does not
    // move records already written.
    out.expiresAt = readStoredPushTime(in, "expiresAt");
    out.issuedAt = readStoredPushTime(in, "issuedAt");
    out.key = in.read<JournalKey>("key");
    out.proof = in.read<Bytes>("proof");
}

std::string encodeRetirement(const RealmPushRetirement& retirement) { return schema::encodeJsonText(retirement); }

RealmPushRetirement decodeRetirement(std::string_view text) {
    const schema::Json document = parseStoredPushJSON(text);
    return schema::decodeJson<RealmPushRetirement>(document);
}

}  // namespace velthor::core::approval
