#pragma once
// The values of push registration: the subscription this device asks the broker to hold, the key and journal record
// kept per realm session, and the token-to-text rules.
//
// The journal is a file format: {"environment":"production","issuedAt":500,
// "pendingUnregister":false}. The journal file of a key is named after the
// SHA-256 of the key's canonical JSON (keys sorted, "/" written as "\/"), so the
// byte form of that JSON must never change (journalKeyHash).
//
// Issue times read from a journal (or a retirement record) must lie in
// 0 ... maximumPushIssueTime, the protocol's largest time (2^53 - 1): anything
// else does not decode, so no arithmetic on a stored time can overflow.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/protocol_values.hpp"
#include "protocol/realm_push_status.hpp"
#include "schema/json_fwd.hpp"
#include "schema/raw_value.hpp"

namespace velthor::core::approval {

using Bytes = std::vector<std::uint8_t>;
using identity::RealmPushPresentation;


// The largest issue time a journal or retirement may hold (2^53 - 1), the
// largest time the realm tokens carry.
inline constexpr std::int64_t maximumPushIssueTime = 9'007'199'254'740'991;

// Live Activity tokens (and the APNs token) are used only with 32 to 256 bytes.
inline constexpr std::size_t minimumPushTokenBytes = 32;
inline constexpr std::size_t maximumPushTokenBytes = 256;

// What the device asks the broker to hold. A registration carries the APNs
// token as lowercase hex and whatever Live Activity tokens are valid; an
// unregistration carries an empty `push` and no Live Activity tokens.
struct PushSubscription {
    std::string environment;  // "production" or "sandbox", as the app reported it
    std::string push;         // pushTokenHex of the APNs token; "" to unregister
    std::optional<std::string> activity;
    std::optional<std::string> activityUpdate;
    RealmPushPresentation presentation = RealmPushPresentation::sound;

    // The unregistration for `environment`.
    static PushSubscription unregistration(std::string environment, RealmPushPresentation presentation);

    bool operator==(const PushSubscription&) const = default;
};

// Names one realm session's registration.
struct JournalKey {
    std::string realm;     // the realm identifier (root public key text)
    std::string origin;    // the realm's origin URL text
    Bytes devicePublicKey; // this device's public key in the realm

    bool operator==(const JournalKey&) const = default;
};

// The durable record of one session's registration.
struct Journal {
    std::string environment;
    std::int64_t issuedAt = 0;  // 0 when nothing was ever reserved
    bool pendingUnregister = false;

    bool operator==(const Journal&) const = default;
};

// Each byte as two lowercase hexadecimal digits, in order.
std::string pushTokenHex(std::span<const std::uint8_t> token);
// Absent when the token is absent or has fewer than 32 or more than 256 bytes.
std::optional<std::string> optionalTokenHex(const std::optional<Bytes>& token);
// Whether a token's length lies in 32 ... 256.
bool isUsablePushToken(std::span<const std::uint8_t> token) noexcept;

// JSON of the three encoded records (schema/json_codec.hpp rules): the status
// as its raw text, the key as {"realm","origin","devicePublicKey" (base64)},
// the journal as {"environment","issuedAt","pendingUnregister"}. Every key is
// required; a journal whose issuedAt lies outside 0 ... maximumPushIssueTime
// fails with dataCorrupted.
void toJson(schema::Json& out, const JournalKey& key);
void fromJson(const schema::JsonReader& in, JournalKey& out);
void toJson(schema::Json& out, const Journal& journal);
void fromJson(const schema::JsonReader& in, Journal& out);

// The canonical JSON text of a key: sorted keys (devicePublicKey, origin,
// realm), no white space, the device key as padded standard base64, and texts
// escaped as the original encoder does by default ("/" as "\/", '"' and "\\"
// escaped, control characters as \b \f \n \r \t or \u00xx, everything else as
// UTF-8). Throws schema::JsonEncodingError for a text that is not UTF-8.
std::string canonicalJournalKeyJSON(const JournalKey& key);
// The 64 lowercase hex digits of the SHA-256 of canonicalJournalKeyJSON.
std::string journalKeyHash(const JournalKey& key);
// journalKeyHash followed by ".json": the name of the key's journal file.
std::string journalFileName(const JournalKey& key);

// The journal as stored: compact JSON in field order.
std::string encodeJournal(const Journal& journal);
// Reads a stored journal strictly: one JSON object, no trailing data, no
// duplicate key at any level, the three keys with their types and issuedAt in
// range. Throws schema::JsonDecodingError.
Journal decodeJournal(std::string_view text);

// Parses JSON text from storage strictly: malformed JSON, trailing data,
// nesting deeper than 32 or a key repeated within one object fail with
// schema::JsonDecodingError (dataCorrupted). Shared by the stored push records.
schema::Json parseStoredPushJSON(std::string_view text);

// Reads an issue time from storage: an integer in 0 ... maximumPushIssueTime,
// else dataCorrupted at that key.
std::int64_t readStoredPushTime(const schema::JsonReader& in, std::string_view key);

}  // namespace velthor::core::approval
