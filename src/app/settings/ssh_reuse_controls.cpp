/*
 * Works out what the SSH approval reuse controls show and formats the time left before an expiry.
 * The control model is computed afresh from the grant, the approver state and the caller's clock,
 * and nothing is changed. The time is rounded to whole seconds, split into minutes and seconds,
 * and passed to ICU; a plain minutes:seconds text stands in when ICU cannot format it. The ICU
 * formatter is the one thing kept between calls, per thread.
 */
#include "app/settings/ssh_reuse_controls.hpp"

#include <unicode/fieldpos.h>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace velthor::app::settings {

SSHApprovalReuseControlsModel sshApprovalReuseControls(const approver::ApproverGrantDetail& grant,
                                                       const approver::ApproverState& state, bool allowsDecisions,
                                                       bool showsShiftHint, std::int64_t nowSeconds) {
    const bool selected = state.selectedGrant() == grant;
    const auto& selectedID = state.selectedGrantID();
    // A decision under way for the selected grant locks the controls, so the choice cannot change
    // beneath it.
    const bool deciding = selectedID && state.decisions().count(*selectedID) > 0;
    SSHApprovalReuseControlsModel model;
    model.toggleOn = selected && state.sshApprovalReuseEnabled;
    model.durationMenu = state.sshApprovalReuseEnabled;
    model.duration = state.sshApprovalReuseDuration;
    model.shiftHint = showsShiftHint;
    // The expiry second itself is already too late: with expiresAt 100, the controls work at 99
    // and not at 100.
    model.enabled = allowsDecisions && !deciding && selectedID == grant.id() && selected &&
                    nowSeconds < grant.request.expiresAt;
    return model;
}

bool sshApprovalReuseToggleSends(const approver::ApproverState& state, bool value) {
    return value != state.sshApprovalReuseEnabled;
}

namespace {

// The locale's numeric duration form ("m:ss" and its kin), made once per
// locale name on this thread: the cards ask every second.
const icu::MeasureFormat* durationFormat(std::string_view locale) {
    struct Cached {
        std::string name;
        std::unique_ptr<icu::MeasureFormat> format;
    };
    thread_local Cached cached;
    if (cached.format && cached.name == locale) {
        return cached.format.get();
    }
    cached.name = std::string(locale);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale chosen(cached.name.c_str());
    auto format = std::make_unique<icu::MeasureFormat>(chosen.isBogus() ? icu::Locale::getRoot() : chosen,
                                                       UMEASFMT_WIDTH_NUMERIC, status);
    cached.format = U_SUCCESS(status) ? std::move(format) : nullptr;
    return cached.format.get();
}

std::optional<std::string> minutesAndSeconds(double minutes, double seconds, std::string_view locale) {
    const icu::MeasureFormat* format = durationFormat(locale);
    if (!format) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::MeasureUnit* minuteUnit = icu::MeasureUnit::createMinute(status);
    icu::MeasureUnit* secondUnit = icu::MeasureUnit::createSecond(status);
    if (U_FAILURE(status)) {
        // One unit may exist although the other failed; no Measure owns them yet, so both are
        // deleted here.
        delete minuteUnit;
        delete secondUnit;
        return std::nullopt;
    }
    // Each Measure owns its unit (also when its construction fails).
    const icu::Measure measures[2] = {icu::Measure(icu::Formattable(minutes), minuteUnit, status),
                                      icu::Measure(icu::Formattable(seconds), secondUnit, status)};
    icu::UnicodeString text;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    format->formatMeasures(measures, 2, text, position, status);
    if (U_FAILURE(status) || text.isEmpty()) {
        return std::nullopt;
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> formattedRemainingTime(std::int64_t expiresAt, double now, std::string_view locale) {
    const double left = static_cast<double>(expiresAt) - now;
    // Written as a negation so that a NaN clock value also gives no text.
    if (!(left > 0)) {
        return std::nullopt;
    }
    // Whole seconds, split in doubles: no integer conversion can overflow.
    const double total = std::ceil(left);
    // With 90.5 seconds left, total is 91, which splits into 1 minute and 31 seconds. Rounding up
    // keeps the display above zero until the expiry.
    const double minutes = std::floor(total / 60);
    double seconds = total - minutes * 60;
    if (!(seconds >= 0 && seconds < 60)) {
        seconds = 0;  // beyond a double's whole-number range the split is inexact
    }
    if (auto text = minutesAndSeconds(minutes, seconds, locale)) {
        return text;
    }
    char fallback[48];
    // Seconds are padded to two digits, so 65 seconds read 1:05.
    std::snprintf(fallback, sizeof fallback, "%.0f:%02.0f", minutes, seconds);
    return std::string(fallback);
}

}  // namespace velthor::app::settings
