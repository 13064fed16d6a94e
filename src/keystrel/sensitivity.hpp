#pragma once
// Sensitivity values of continuous shortcuts: the five stops the slider offers,
// the nearest-stop rule, the slider's update rule, and the shortest decimal
// text of a double (locale independent).

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velthor::keystrel {

inline constexpr std::array<double, 5> kSensitivityStops = {0.0, 0.25, 0.5, 0.75, 1.0};

enum class SensitivityMode { discrete, continuous };
enum class SensitivityPosition { below, left, right };

// The stop nearest to `value` after clamping into [0, 1]; ties go to the lower stop.
double nearestSensitivityStop(double value) noexcept;

// The shortest decimal text that reads back (strtod) as the same double, laid
// out as Python's repr(): positional for exponents -4 to 15 with ".0" added to
// whole numbers, else "d.ddde-05" / "1e+16"; "inf", "-inf", "nan".
std::string formatDouble(double value);

// The whole text as a double by strtod's rules in the C locale (sign, decimal,
// exponent, hexadecimal, inf and nan forms); none when any character is left
// over or the text is empty. Independent of the process locale.
std::optional<double> parseDouble(std::string_view text);

// The slider's rule for one update: the value it is to show for `binding`, or
// none when the shown value is within 0.001 of it and must not be touched.
std::optional<double> sliderValueToShow(double shown, double binding, bool snapToTicks) noexcept;

}  // namespace velthor::keystrel
