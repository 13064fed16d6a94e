#pragma once
// A point in time as the shared values carry it: seconds (with fraction) since
// the reference date 2001-01-01 00:00:00 UTC, held as a double so that a value
// written to JSON and read back is the same instant bit for bit.

#include <chrono>
#include <cmath>
#include <compare>
#include <cstdint>

namespace velthor::schema {

struct Date {
    // 2001-01-01 00:00:00 UTC in seconds since 1970-01-01 00:00:00 UTC.
    static constexpr double referenceDateUnixSeconds = 978307200.0;
    static constexpr std::int64_t referenceDateUnixSecondsWhole = 978307200;

    double secondsSinceReferenceDate = 0;

    static constexpr Date fromUnixSeconds(double unixSeconds) {
        return Date{unixSeconds - referenceDateUnixSeconds};
    }
    constexpr double unixSeconds() const { return secondsSinceReferenceDate + referenceDateUnixSeconds; }

    // Whole seconds and the fraction are converted apart, so that times of
    // today keep their sub-second part exact to the precision of a double.
    static Date fromTimePoint(std::chrono::system_clock::time_point time) {
        using namespace std::chrono;
        const auto whole = floor<seconds>(time);
        const double fraction = duration<double>(time - whole).count();
        return Date{static_cast<double>(whole.time_since_epoch().count() - referenceDateUnixSecondsWhole) + fraction};
    }
    std::chrono::system_clock::time_point timePoint() const {
        using namespace std::chrono;
        const double whole = std::floor(secondsSinceReferenceDate);
        // Far outside the clock's range (about 292 years around 1970 in
        // nanoseconds), or not a number: the nearest end of the range.
        constexpr double range = 9.0e9;
        const double unix = whole + referenceDateUnixSeconds;
        if (!(unix > -range && unix < range)) {
            return unix > 0 ? system_clock::time_point::max() : system_clock::time_point::min();
        }
        const auto fraction = round<system_clock::duration>(duration<double>(secondsSinceReferenceDate - whole));
        return system_clock::time_point(seconds(static_cast<std::int64_t>(whole) + referenceDateUnixSecondsWhole)) +
               fraction;
    }

    // Equal when the same instant.
    constexpr auto operator<=>(const Date&) const = default;
};

}  // namespace velthor::schema
