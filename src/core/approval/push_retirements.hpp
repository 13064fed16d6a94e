#pragma once
// A push retirement: the durable record of one withdrawal of a registration
// whose realm session is gone. The realm runtime keeps it (as JSON), delivers
// its signed unregistration to the broker until the broker has taken it or the
// record expires, and asks `disposition` after each delivery attempt.
//
// JSON: {"expiresAt": n, "issuedAt": n, "key": {JournalKey}, "proof": base64}.
// Stored times must lie in 0 ... maximumPushIssueTime.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "core/approval/push_registration.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::core::approval {

struct RealmPushRetirement {
    // A retirement is given up this long after its issue time.
    static constexpr std::int64_t lifetime = 900;

    std::int64_t expiresAt = 0;
    std::int64_t issuedAt = 0;
    JournalKey key;
    Bytes proof;  // the signed unregistration delivered to the broker

    // A retirement issued at `issuedAt`, expiring `lifetime` seconds later.
    // Throws std::out_of_range when issuedAt lies outside 0 ... maximumPushIssueTime.
    static RealmPushRetirement make(std::int64_t issuedAt, JournalKey key, Bytes proof);

    // What one delivery attempt means for the retirement.
    struct Disposition {
        enum class Kind { finished, retry };
        Kind kind = Kind::retry;
        bool delivered = false;  // for finished: whether the broker took it

        static Disposition finished(bool delivered) { return Disposition{Kind::finished, delivered}; }
        static Disposition retry() { return Disposition{Kind::retry, false}; }
        bool operator==(const Disposition&) const = default;
    };

    // `error` is the failure of one delivery (null when it succeeded): success
    // finishes as delivered; a refusal with a 4xx status other than 408 and 429
    // finishes, as delivered only for 404; anything else retries until the
    // retirement has expired (now >= expiresAt), then finishes undelivered.
    Disposition disposition(const std::exception_ptr& error, std::int64_t now) const;

    bool operator==(const RealmPushRetirement&) const = default;
};

void toJson(schema::Json& out, const RealmPushRetirement& retirement);
void fromJson(const schema::JsonReader& in, RealmPushRetirement& out);

// The record as the runtime stores it: compact JSON.
std::string encodeRetirement(const RealmPushRetirement& retirement);
// Reads a stored record strictly (as decodeJournal does). Throws
// schema::JsonDecodingError.
RealmPushRetirement decodeRetirement(std::string_view text);

}  // namespace velthor::core::approval
