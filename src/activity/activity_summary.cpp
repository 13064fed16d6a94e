/*
 * Builds the short summary of a pending request, converts it to and from JSON, hashes it and
 * formats an expiry for display. RealmActivitySummary::make picks the texts by the kind of request
 * and passes them through fit, which strips characters, counts JSON bytes and cuts where needed.
 * Stripping, counting and cutting all walk the text with forEachScalar, so they agree on where a
 * scalar starts and on which bytes to skip. No state is kept between calls.
 */
#include "activity/activity_summary.hpp"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <functional>
#include <memory>

#include "base/base64.hpp"
#include "schema/json_codec.hpp"

namespace velthor::activity {

namespace {

using schema::RealmPresentationRequest;

// Byte budgets of the fitted texts.
constexpr std::size_t kAccessTitleBudget = 156;
// An access summary carries title, model, project and scope, at most 156 + 64 + 120 + 112 = 452
// bytes together. An SSH summary spreads 560 over seven texts, with smaller shares for title and
// project.
constexpr std::size_t kSSHTitleBudget = 88;
constexpr std::size_t kModelBudget = 64;
constexpr std::size_t kAccessProjectBudget = 120;
constexpr std::size_t kSSHProjectBudget = 72;
constexpr std::size_t kReasonBudget = 112;
constexpr std::size_t kCommandBudget = 112;
constexpr std::size_t kSessionBudget = 64;
constexpr std::size_t kAppBudget = 48;
constexpr std::size_t kScopeBudget = 112;

// Three bytes in UTF-8 and not escaped in the JSON, so its size is also its cost against a budget.
constexpr std::string_view kEllipsis = "\u2026";

// Calls `each(scalar, bytes)` for every well-formed scalar of the text; a byte
// that starts no well-formed sequence is skipped.
template <class Each>
void forEachScalar(std::string_view text, Each each) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        const std::int32_t start = at;
        UChar32 scalar = 0;
        // Moves `at` past the sequence and yields a negative scalar for an ill-formed one, so the
        // loop advances on bad bytes too.
        U8_NEXT(bytes, at, length, scalar);
        if (scalar >= 0) {
            each(scalar, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
        }
    }
}

// Has to agree with what the JSON writer escapes, or fitted texts miss their budgets. Control
// characters are not priced specially here; fit removes them before it counts.
std::size_t scalarCost(UChar32 scalar, std::size_t utf8Length) {
    return (scalar == '"' || scalar == '/' || scalar == '\\') ? 2 : utf8Length;
}

// The last component of a file path, trailing separators ignored.
std::optional<std::string> lastPathComponent(const std::optional<std::string>& path) {
    if (!path) {
        return std::nullopt;
    }
    std::string_view text = *path;
    // Stopping at one character turns "///" into "/" instead of an empty name.
    while (text.size() > 1 && text.back() == '/') {
        text.remove_suffix(1);
    }
    if (text == "/") {
        return std::string(text);
    }
    // "/home/me/project" gives "project", and a text without a separator is returned whole. With
    // trailing separators gone, the part after the last one is not empty unless the path itself
    // is.
    const auto slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// One entry reads "Read Database · Production", and several are joined by commas. No accesses give
// an empty text, which fit then turns into an absent scope.
std::string accessLines(const RealmPresentationRequest& request) {
    std::string lines;
    for (const auto& entry : request.access) {
        if (!lines.empty()) {
            lines += ", ";
        }
        lines += entry.access.permission == schema::RealmPermission::write ? "Write" : "Read";
        lines += ' ';
        // Item and vault fall back to their stored names independently, so an entry with only one
        // display name mixes both kinds.
        lines += entry.displayItem.value_or(entry.access.item);
        lines += " \u00B7 ";
        lines += entry.displayVault.value_or(entry.access.vault);
    }
    return lines;
}

// The first matching rule wins, so the order matters: a pending decision reports finishing even
// for a write, and a write reports unavailable however many accesses there are.
RealmActivitySummary::Approval approvalOf(const RealmPresentationRequest& request, bool considersItemChoice) {
    using Approval = RealmActivitySummary::Approval;
    if (request.isDecisionPending()) return Approval::finishing;
    if (request.containsWriteAccess()) return Approval::unavailable;
    if (request.access.size() > 1) return Approval::review;
    // Reached only with at most one access and no write. With the flag off, an item that still
    // needs choosing counts as direct.
    if (considersItemChoice && request.needsItemChoice()) return Approval::review;
    return Approval::direct;
}

}  // namespace

// Malformed bytes are dropped as well, so the result is well-formed UTF-8 and never longer than
// the input.
std::string removingControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachScalar(text, [&](UChar32 scalar, std::string_view bytes) {
        // The format category includes the zero-width joiner and the bidirectional overrides, so a
        // joined family emoji falls apart into its single figures.
        const auto category = u_charType(scalar);
        if (category != U_CONTROL_CHAR && category != U_FORMAT_CHAR) {
            out.append(bytes);
        }
    });
    return out;
}

// Skipped malformed bytes cost nothing here, matching a text that has been through
// removingControlCharacters.
std::size_t jsonByteCount(std::string_view text) {
    std::size_t count = 0;
    forEachScalar(text, [&](UChar32 scalar, std::string_view bytes) { count += scalarCost(scalar, bytes.size()); });
    return count;
}

// With a budget of 156, 79 solidi cost 158 and must be cut. The ellipsis leaves 153, 76 solidi use
// 152 of it, and the next one needs 2 where 1 is left, so the result costs 155.
std::optional<std::string> fit(const std::optional<std::string>& text, std::size_t budget) {
    if (!text) {
        return std::nullopt;
    }
    std::string cleaned = removingControlCharacters(*text);
    if (jsonByteCount(cleaned) <= budget) {
        return cleaned.empty() ? std::nullopt : std::optional<std::string>(std::move(cleaned));
    }
    // Keep room for the ellipsis; a scalar that does not fit ends the text.
    std::size_t allowance = budget >= kEllipsis.size() ? budget - kEllipsis.size() : 0;
    std::string out;
    bool full = false;
    forEachScalar(cleaned, [&](UChar32 scalar, std::string_view bytes) {
        // The walk cannot be stopped early. Without this flag, a cheaper scalar after the dropped
        // one could still fit and leave a hole in the text.
        if (full) return;
        const std::size_t cost = scalarCost(scalar, bytes.size());
        if (cost > allowance) {
            full = true;
            return;
        }
        allowance -= cost;
        out.append(bytes);
    });
    out.append(kEllipsis);
    return out;
}

// The operation string alone decides between the SSH and the access branch; fields of the other
// kind stay absent. Approval is worked out the same way for both.
RealmActivitySummary RealmActivitySummary::make(const RealmPresentationRequest& request, bool considersItemChoice) {
    RealmActivitySummary summary;
    summary.requestID = base::encodeBase64URL(request.requestID);
    summary.requestDigest = base::encodeBase64URL(request.digest);
    summary.expiresAt = request.expiresAt;
    summary.approval = approvalOf(request, considersItemChoice);
    summary.isSSH = request.operation == "ssh_sign";
    summary.model = fit(request.context.model, kModelBudget);
    if (summary.isSSH) {
        std::optional<std::string> item;
        // A display scope wins outright: if its item is empty after cleaning, the title becomes
        // "SSH key" and the plain scope is not consulted.
        if (request.displayScope) {
            item = request.displayScope->item;
        } else if (request.scope) {
            item = request.scope->item;
        }
        summary.title = fit(item, kSSHTitleBudget).value_or("SSH key");
        summary.project = fit(lastPathComponent(request.context.path), kSSHProjectBudget);
        summary.reason = fit(request.context.description, kReasonBudget);
        summary.command = fit(request.context.sshOperation, kCommandBudget);
        summary.session = fit(request.context.sessionTitle, kSessionBudget);
        summary.app = fit(request.context.clientName, kAppBudget);
    } else {
        summary.title = fit(request.context.description, kAccessTitleBudget).value_or("Access items");
        // Access requests keep the whole path, where SSH requests show just its last component.
        summary.project = fit(request.context.path, kAccessProjectBudget);
        summary.scope = fit(accessLines(request), kScopeBudget);
    }
    return summary;
}

// Mixes the same fields that the defaulted equality compares, so equal summaries hash alike. A
// field left out of the comparison must stay out of here too. std::hash is consistent only within
// one run, so the value is not fit for storing.
std::size_t hashValue(const RealmActivitySummary& summary) noexcept {
    std::size_t seed = 0;
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    // An absent text still takes its turn with a fixed value, so the same text in `model` or in
    // `project` goes through different mixing steps.
    const auto mixText = [&](const std::optional<std::string>& text) {
        mix(text ? std::hash<std::string>{}(*text) : 0x51ed270b);
    };
    mix(std::hash<std::string>{}(summary.requestID));
    mix(std::hash<std::string>{}(summary.requestDigest));
    mix(std::hash<std::string>{}(summary.title));
    mix(std::hash<std::int64_t>{}(summary.expiresAt));
    mix(static_cast<std::size_t>(summary.approval));
    mix(summary.isSSH ? 1 : 0);
    for (const auto* text : {&summary.model, &summary.project, &summary.reason, &summary.command, &summary.session,
                             &summary.app, &summary.scope}) {
        mixText(*text);
    }
    return seed;
}

std::string formattedExpiry(std::int64_t expiresAt, const std::string& locale, const std::string& calendar,
                            const std::string& timeZone) {
    icu::Locale where(locale.c_str());
    UErrorCode status = U_ZERO_ERROR;
    where.setKeywordValue("calendar", calendar.c_str(), status);
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kLong, where));
    // ICU's factory returns null when it cannot build a formatter; the caller then gets an empty
    // string.
    if (!format) {
        return {};
    }
    // The formatter takes ownership of the zone and deletes it. For a name ICU does not know,
    // createTimeZone returns a zone that behaves like GMT, not null.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    icu::UnicodeString text;
    // UDate counts milliseconds as a double. Converting before multiplying keeps large values from
    // overflowing the integer.
    format->format(static_cast<UDate>(expiresAt) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Replaces whatever `out` held. The keys must stay the same as in fromJson, and absent optionals
// are left out of the object.
void toJson(schema::Json& out, const RealmActivitySummary& value) {
    out = schema::Json::object();
    schema::writeField(out, "requestID", value.requestID);
    schema::writeField(out, "requestDigest", value.requestDigest);
    schema::writeField(out, "title", value.title);
    schema::writeField(out, "expiresAt", value.expiresAt);
    schema::writeField(out, "approval", value.approval);
    schema::writeField(out, "isSSH", value.isSSH);
    schema::writeField(out, "model", value.model);
    schema::writeField(out, "project", value.project);
    schema::writeField(out, "reason", value.reason);
    schema::writeField(out, "command", value.command);
    schema::writeField(out, "session", value.session);
    schema::writeField(out, "app", value.app);
    schema::writeField(out, "scope", value.scope);
}

// The first six fields are required, and a missing or mistyped one fails the decoding. The
// optional texts may be missing or null.
void fromJson(const schema::JsonReader& in, RealmActivitySummary& out) {
    out.requestID = in.read<std::string>("requestID");
    out.requestDigest = in.read<std::string>("requestDigest");
    out.title = in.read<std::string>("title");
    out.expiresAt = in.read<std::int64_t>("expiresAt");
    out.approval = in.read<RealmActivitySummary::Approval>("approval");
    out.isSSH = in.read<bool>("isSSH");
    out.model = in.readOptional<std::string>("model");
    out.project = in.readOptional<std::string>("project");
    out.reason = in.readOptional<std::string>("reason");
    out.command = in.readOptional<std::string>("command");
    out.session = in.readOptional<std::string>("session");
    out.app = in.readOptional<std::string>("app");
    out.scope = in.readOptional<std::string>("scope");
}

}  // namespace velthor::activity
