/*
 * Converts vault and item rows between their structs and the five columns each one fills. On the
 * way in, a make function derives the lower-case names from the payload and a bind function hands
 * the row to a statement; on the way out, a read function takes the same columns by position,
 * repairs ill-formed UTF-8 and decodes the payload. Bind and read must agree on column order,
 * since no column is looked up by name here. Vault payloads travel as ordinary strings, while item
 * payloads go through SecretBytes.
 */
#include "core/store/replica_rows.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <limits>
#include <memory>

#include "core/vault/service_token.hpp"
#include "base/utf8.hpp"
#include "core/store/vault_replica.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::store {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::int64_t secondsPerDay = 86'400;
// 0001-01-01 and 10000-01-01 in seconds since 1970: the years four digits hold.
constexpr std::int64_t firstWrittenSecond = -62'135'596'800;
// Exclusive bound: 9999-12-31 23:59:59 is 253'402'300'799, the last second that can be written.
constexpr std::int64_t endOfWrittenSeconds = 253'402'300'800;

// Being noreturn, it can end a function that returns a value, as in parseReplicaDateText.
[[noreturn]] void undecodable() { throw database::DatabaseError(database::DatabaseErrorCode::decoding); }

// A text column, repaired; database::DatabaseError(decoding) for NULL.
std::string requiredText(const database::Statement& row, int column) {
    if (row.isNull(column)) {
        undecodable();
    }
    return repairedUtf8(row.textView(column));
}

std::optional<std::string> optionalText(const database::Statement& row, int column) {
    // Only NULL becomes absent; an empty text is still a value.
    if (row.isNull(column)) {
        return std::nullopt;
    }
    return repairedUtf8(row.textView(column));
}

// Fixed-width decimal digits of text[at, at + width); none when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
    int value = 0;
    // There is no bounds check, so the caller must already know that at + width lies within the
    // text. Signs and spaces are refused like any other non-digit.
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<schema::Date> parseDate(std::string_view text, bool withMilliseconds) {
    // The length is tested first, and the short circuit keeps the fixed indexes after it inside
    // the text. It also rules out trailing characters.
    if (text.size() != (withMilliseconds ? 23u : 19u) || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':' || (withMilliseconds && text[19] != '.')) {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    const auto milliseconds = withMilliseconds ? digits(text, 20, 3) : std::optional<int>(0);
    // Month and day ranges are left to the calendar check below. A leap second written as 60 is
    // refused.
    if (!year || !month || !day || !hour || !minute || !second || !milliseconds || *hour > 23 || *minute > 59 ||
        *second > 59) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // Needed before sys_days, which would carry an overlong day into the next month: 2023-02-30
    // would silently become 2023-03-02.
    if (!date.ok()) {
        return std::nullopt;
    }
    const std::int64_t unix = static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * secondsPerDay +
                              *hour * 3600 + *minute * 60 + *second;
    // The epoch shift is done in integers, so rounding can enter only with the milliseconds. For
    // 2023-11-14 22:13:20 it is 1'700'000'000 - 978'307'200 = 721'692'800.
    return schema::Date{static_cast<double>(unix - schema::Date::referenceDateUnixSecondsWhole) +
                        *milliseconds / 1000.0};
}

}  // namespace

std::string replicaDateText(schema::Date date) {
    double seconds = date.secondsSinceReferenceDate;
    if (seconds != std::numeric_limits<double>::infinity()) {
        // A parsed time is the double nearest its decimal value and may lie just below it, where
        // truncation would lose a millisecond. The step comes before the floor, so a carry into
        // the next second reaches the whole part too.
        seconds = std::nextafter(seconds, std::numeric_limits<double>::infinity());
    }
    const double whole = std::floor(seconds);
    const double unixWhole = whole + schema::Date::referenceDateUnixSeconds;
    // Written as a negated conjunction so that NaN, which fails both comparisons, is refused along
    // with the infinities. It must precede the integer conversions below, which are undefined for
    // values out of range.
    if (!(unixWhole >= static_cast<double>(firstWrittenSecond) && unixWhole < static_cast<double>(endOfWrittenSeconds))) {
        throw database::DatabaseError(database::DatabaseErrorCode::tooBig);  // no four-digit year, or not a number
    }
    // The cap matters for a tiny negative time: at -1e-20 the floor is -1, the difference rounds
    // to exactly 1.0 and the product is 1000, which would need a fourth digit.
    const int milliseconds = std::min(999, static_cast<int>((seconds - whole) * 1000.0));
    const auto unix = static_cast<std::int64_t>(unixWhole);
    // Rounds towards the earlier day, where plain division would round towards zero. For unix = -1
    // this gives day -1 and second 86'399, that is 1969-12-31 23:59:59, instead of day 0 with a
    // negative second.
    const std::int64_t dayNumber = unix >= 0 ? unix / secondsPerDay : -((-unix + secondsPerDay - 1) / secondsPerDay);
    const std::int64_t secondOfDay = unix - dayNumber * secondsPerDay;
    const year_month_day civil{sys_days(days(dayNumber))};
    char text[64];  // room for any int in each field, so no output is ever cut
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03d", static_cast<int>(civil.year()),
                  static_cast<unsigned>(civil.month()), static_cast<unsigned>(civil.day()),
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60), milliseconds);
    return text;
}

schema::Date parseReplicaDateText(std::string_view text) {
    // The two forms differ in length, 23 against 19 characters, so a text can match at most one
    // and the order of the attempts does not matter.
    if (const auto date = parseDate(text, true)) {
        return *date;
    }
    if (const auto date = parseDate(text, false)) {
        return *date;
    }
    undecodable();
}

std::string repairedUtf8(std::string_view text) { return base::replacingInvalidUtf8(text); }

base::SecretBytes repairedSecretUtf8(std::string_view text) {
    // The first pass only measures and the second writes, so the repaired secret never sits in an
    // ordinary string. The input length would not do as the size: one stray byte grows to the
    // three bytes of U+FFFD.
    base::SecretBytes out(base::replaceInvalidUtf8Into(text, nullptr));
    base::replaceInvalidUtf8Into(text, reinterpret_cast<char*>(out.data()));
    return out;
}

void sortByVaultName(std::vector<schema::VaultSyncStatus>& statuses) {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the order independent of the machine's language settings. Every throw
    // comes before the sort, so on failure the vector is unchanged.
    const std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !collator) {
        throw database::DatabaseError(database::DatabaseErrorCode::other);
    }
    collator->setStrength(icu::Collator::SECONDARY);  // letter case does not count, accents do
    // Runs of digits compare by value, which puts "Vault 9" before "vault 10".
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    if (U_FAILURE(status)) {
        throw database::DatabaseError(database::DatabaseErrorCode::other);
    }
    const auto compare = [&](const std::string& a, const std::string& b) {
        UErrorCode error = U_ZERO_ERROR;
        return collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                     icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), error);
    };
    std::stable_sort(statuses.begin(), statuses.end(),
                     [&](const schema::VaultSyncStatus& a, const schema::VaultSyncStatus& b) {
                         const UCollationResult order = compare(a.vault.name, b.vault.name);
                         // Names the collator holds equal, such as "Alpha" and "alpha", fall back
                         // to the id, so their order does not depend on how the input was
                         // arranged.
                         return order != UCOL_EQUAL ? order == UCOL_LESS : a.vault.id < b.vault.id;
                     });
}

std::string vaultPayloadText(const schema::VaultSummary& summary) {
    // A "/" can stand only inside a JSON string, so every one is escaped alike.
    const std::string compact = schema::encodeJsonText(summary);
    std::string out;
    // Leaves room for eight escapes; further ones merely make the string grow.
    out.reserve(compact.size() + 8);
    for (const char c : compact) {
        // A name "a/b" is written as "a\/b". JSON reads both spellings as the same string, so
        // decoding needs no reverse step.
        if (c == '/') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

ReplicaVault ReplicaVault::make(const schema::VaultSummary& summary, std::int64_t checkpoint, bool syncedNow,
                                schema::Date now, const std::optional<ReplicaVault>& stored) {
    ReplicaVault out;
    out.id = summary.id;
    out.checkpoint = checkpoint;
    // Without a sync now, the earlier time is carried over, so rewriting a row does not erase when
    // it last synced.
    if (syncedNow) {
        out.lastSyncedAt = now;
    } else if (stored) {
        out.lastSyncedAt = stored->lastSyncedAt;
    }
    // Only this column is folded to lower case; the payload keeps the name as given.
    out.name = core::vault::lowercased(summary.name);
    out.payload = summary;
    return out;
}

ReplicaItemRow ReplicaItemRow::make(const core::vault::ReplicaItem& item, std::string vault) {
    ReplicaItemRow out;
    out.id = ID{item.id, std::move(vault)};
    // An item without names leaves both columns NULL, and one with a single name has no alias.
    // Names past the second live only in the payload.
    if (!item.names.empty()) {
        out.name = core::vault::lowercased(item.names[0]);
    }
    if (item.names.size() >= 2) {
        out.alias = core::vault::lowercased(item.names[1]);
    }
    out.payload = item;
    return out;
}

ReplicaVault readReplicaVault(const database::Statement& row, int first) {
    ReplicaVault out;
    out.id = requiredText(row, first);
    out.checkpoint = row.requiredInt64(first + 1);
    // NULL leaves the time absent, but a text that is present must parse or the whole read fails.
    if (const std::optional<std::string> synced = optionalText(row, first + 2)) {
        out.lastSyncedAt = parseReplicaDateText(*synced);
    }
    out.name = requiredText(row, first + 3);
    out.payload = schema::decodeJsonText<schema::VaultSummary>(requiredText(row, first + 4));
    return out;
}

ReplicaItemRow readReplicaItemRow(const database::Statement& row, int first) {
    ReplicaItemRow out;
    out.id.item = requiredText(row, first);
    out.id.vault = requiredText(row, first + 1);
    out.alias = optionalText(row, first + 2);
    out.name = optionalText(row, first + 3);
    // NULL is checked by hand because requiredText would copy the payload into an ordinary string.
    if (row.isNull(first + 4)) {
        undecodable();
    }
    // The payload holds the item's secrets: read in place, or repaired into
    // wiping storage.
    const std::string_view payload = row.textView(first + 4);
    // Well-formed payloads, the usual case, are parsed without a copy.
    if (base::isValidUtf8(payload)) {
        out.payload = core::vault::readStoredReplicaItem(payload);
    } else {
        // The temporary lives until the end of this full expression, so its view stays valid while
        // the reader runs.
        out.payload = core::vault::readStoredReplicaItem(repairedSecretUtf8(payload).view());
    }
    return out;
}

void bindReplicaVault(database::Statement& statement, const ReplicaVault& vault) {
    std::optional<std::string> synced;
    if (vault.lastSyncedAt) {
        synced = replicaDateText(*vault.lastSyncedAt);
    }
    // Same order as readReplicaVault: id, checkpoint, time, name, payload.
    statement.bindAll(vault.id, vault.checkpoint, synced, vault.name, vaultPayloadText(vault.payload));
}

void bindReplicaItemRow(database::Statement& statement, const ReplicaItemRow& row) {
    const base::SecretBytes payload = core::vault::writeStoredReplicaItem(row.payload);
    // The alias goes before the name, the reverse of the order in which make fills them. Both are
    // optional strings, so swapping them would still compile.
    statement.bindAll(row.id.item, row.id.vault, row.alias, row.name, payload.view());
}

}  // namespace velthor::core::store
