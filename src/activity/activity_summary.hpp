#pragma once
// The display summary of one pending request as the activity surface shows
// it: identifiers, a title, the expiry, how the request can be approved from
// the surface, and up to seven short texts about who asks and for what. Every
// text taken from the request is cleaned of control and format characters and
// cut to a fixed budget of JSON-encoded bytes, so a summary stays small
// whatever the requester wrote.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "schema/json_fwd.hpp"
#include "schema/presentation.hpp"
#include "schema/raw_value.hpp"

namespace velthor::activity {

struct RealmActivitySummary {
    enum class Approval { direct, finishing, review, unavailable };

    std::string requestID;      // base64url
    std::string requestDigest;  // base64url
    std::string title;
    std::int64_t expiresAt = 0;  // seconds since 1970
    Approval approval = Approval::direct;
    bool isSSH = false;
    std::optional<std::string> model;
    std::optional<std::string> project;
    std::optional<std::string> reason;   // SSH requests only
    std::optional<std::string> command;  // SSH requests only
    std::optional<std::string> session;  // SSH requests only
    std::optional<std::string> app;      // SSH requests only
    std::optional<std::string> scope;    // access requests only

    // `considersItemChoice`: true for the app's own pending requests, false for
    // a packet opened on the surface side (no display names there).
    static RealmActivitySummary make(const schema::RealmPresentationRequest& request, bool considersItemChoice);

    bool operator==(const RealmActivitySummary&) const = default;
};

std::size_t hashValue(const RealmActivitySummary& summary) noexcept;

// The text without control and format characters (general categories Cc and
// Cf), cut to `budget` JSON-encoded bytes with "…" when it does not fit;
// nothing for no text or an empty result.
std::optional<std::string> fit(const std::optional<std::string>& text, std::size_t budget);
std::string removingControlCharacters(std::string_view text);
// Bytes of the text inside a JSON string as the summary's writer writes it:
// quotation mark, solidus and reverse solidus 2, any other scalar its UTF-8 length.
std::size_t jsonByteCount(std::string_view text);

// The expiry as a date (medium style) and time (long style) in the given
// locale (ICU name, e.g. "en_US"), calendar ("gregorian", ...) and time zone
// (IANA name).
std::string formattedExpiry(std::int64_t expiresAt, const std::string& locale, const std::string& calendar,
                            const std::string& timeZone);

void toJson(schema::Json& out, const RealmActivitySummary& value);
void fromJson(const schema::JsonReader& in, RealmActivitySummary& out);

}  // namespace velthor::activity

namespace velthor::schema {
template <>
struct EnumTraits<activity::RealmActivitySummary::Approval> {
    using Approval = activity::RealmActivitySummary::Approval;
    static constexpr std::string_view typeName = "RealmActivitySummary.Approval";
    static constexpr std::array<std::pair<Approval, std::string_view>, 4> cases{{
        {Approval::direct, "direct"},
        {Approval::finishing, "finishing"},
        {Approval::review, "review"},
        {Approval::unavailable, "unavailable"},
    }};
};
}  // namespace velthor::schema
