/*
 * Helpers for sensitivity values: snapping to the nearest stop, converting doubles to text and
 * back, and deciding whether a slider has to move. The text form follows Python's repr, and
 * parsing uses the C locale, so the decimal point is a dot whatever locale the process runs in.
 */
#include "keystrel/sensitivity.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "keystrel/shortcut.hpp"

namespace velthor::keystrel {

double nearestSensitivityStop(double value) noexcept {
    const double v = clampSensitivity(value);
    double best = kSensitivityStops.front();
    double bestDistance = std::fabs(v - best);
    for (const double stop : kSensitivityStops) {
        const double distance = std::fabs(v - stop);
        // Strictly less, so a value midway between two stops gets the one listed first.
        if (distance < bestDistance) {
            best = stop;
            bestDistance = distance;
        }
    }
    return best;
}

std::string formatDouble(double value) {
    // Neither nan nor infinity has an exponent part, so both must leave before the search for 'e'
    // below.
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // The shortest round-trip digits, taken from to_chars' scientific form
    // "[-]d[.ddd]e[+-]xx".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const bool negative = text.front() == '-';
    const auto e = text.find('e');
    std::string digits;
    for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    const auto exponentText = text.substr(e + 1);
    // from_chars accepts a minus sign but no plus sign, so a plus is skipped first.
    std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                    exponentText.data() + exponentText.size(), exponent);
    // Python's repr: the decimal point sits `decpt` digits after the first one
    // (value = 0.digits * 10^decpt); exponent form when decpt <= -4 or > 16.
    const int decpt = exponent + 1;
    const int count = static_cast<int>(digits.size());
    std::string out = negative ? "-" : "";
    // 0.0001 has decpt -3 and stays "0.0001"; 0.00001 has decpt -4 and becomes "1e-05".
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        const int shown = decpt - 1;
        out += shown < 0 ? "e-" : "e+";
        const int magnitude = std::abs(shown);
        if (magnitude < 10) {
            out += '0';
        }
        out += std::to_string(magnitude);
        return out;
    }
    // The three layouts by example: 0.25 has digits "25" and decpt 0, giving "0.25"; 1500 has "15"
    // and 4, giving "1500.0"; 12.5 has "125" and 2, giving "12.5". Zero takes the second and gives
    // "0.0".
    if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (decpt >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(decpt - count), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
    }
    return out;
}

std::optional<double> parseDouble(std::string_view text) {
    // strtod skips leading white space; the whole text must be the number.
    if (text.empty() || text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')) {
        return std::nullopt;
    }
    // Created on the first call and kept for the life of the program.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string copy(text);  // strtod needs a terminated string
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, cLocale);
    // Rejects trailing text such as "0.5x", and also a text with an embedded null character, where
    // strtod stops early.
    if (end != copy.c_str() + copy.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> sliderValueToShow(double shown, double binding, bool snapToTicks) noexcept {
    const double target = snapToTicks ? nearestSensitivityStop(binding) : binding;
    if (std::fabs(shown - target) <= 0.001) {
        return std::nullopt;
    }
    return target;
}

}  // namespace velthor::keystrel
