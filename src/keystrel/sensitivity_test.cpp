/*
 * Checks the sensitivity helpers. Fixed cases cover snapping to stops, the slider rule and strict
 * parsing, while a larger run compares the formatter with a real Python interpreter. That run
 * writes its values to a temporary file, feeds them to a script through a shell and compares the
 * answers line by line, so it needs /usr/bin/python3 and a writable /tmp.
 */
#include "keystrel/sensitivity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace velthor::keystrel {
namespace {
namespace sensitivity_test {

TEST(SensitivityTest, NearestStopTiesGoToTheLowerStop) {
    // The tie inputs are odd eighths, which a double holds exactly, so 0.375 really lies midway
    // between 0.25 and 0.5. The last three entries cover clamping and NaN.
    const std::pair<double, double> cases[] = {{0.3, 0.25}, {0.125, 0.0}, {0.126, 0.25}, {0.375, 0.25},
                                               {0.625, 0.5}, {0.875, 0.75}, {0.9, 1.0},    {-1, 0.0},
                                               {2, 1.0},     {std::nan(""), 0.0}};
    for (const auto& [value, stop] : cases) EXPECT_EQ(nearestSensitivityStop(value), stop) << value;
}

TEST(SensitivityTest, SliderIsMovedOnlyWhenItShowsSomethingElse) {
    EXPECT_EQ(sliderValueToShow(0.0, 0.3, true), 0.25);         // snapped, the binding stays 0.3
    EXPECT_EQ(sliderValueToShow(0.25, 0.3, true), std::nullopt);
    // The values differ by 0.0004, inside the 0.001 tolerance, so the slider is left alone.
    EXPECT_EQ(sliderValueToShow(0.4, 0.4004, false), std::nullopt);
    EXPECT_EQ(sliderValueToShow(0.3, 0.3, true), 0.25);          // turning snapping on snaps at once
}

TEST(SensitivityTest, ParseDoubleUsesTheWholeTextInTheCLocale) {
    EXPECT_EQ(parseDouble("0.5"), 0.5);
    EXPECT_EQ(parseDouble("5e-1"), 0.5);
    EXPECT_EQ(parseDouble("0x1p-1"), 0.5);
    // Plain strtod would skip this leading space; here it makes the text invalid.
    EXPECT_EQ(parseDouble(" 0.5"), std::nullopt);
    EXPECT_EQ(parseDouble("0.5 "), std::nullopt);
    EXPECT_EQ(parseDouble("0,5"), std::nullopt);
    EXPECT_EQ(parseDouble(""), std::nullopt);
    EXPECT_TRUE(std::isinf(*parseDouble("inf")));
}

// The formatter against Python's repr(), which is the shortest text that reads
// back as the same double: random bit patterns, random values in [0, 1] and the
// exponent boundaries.
TEST(SensitivityTest, FormatDoubleMatchesPythonRepr) {
    std::mt19937_64 random(2203);
    std::vector<double> values = {0.0, -0.0, 0.5, 1.0, 0.1, 1e-4, 1e-5, 1.5e-5, 1e15, 1e16, 1.2345e16,
                                  123456789012345678.0, 5e-324, 1.7976931348623157e308, 0.30000000000000004};
    for (int i = 0; i < 400; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // Random bits can form a NaN, which equals nothing, itself included, and would fail the
        // round-trip check below.
        if (std::isfinite(value)) values.push_back(value);
        values.push_back(std::uniform_real_distribution<double>(0.0, 1.0)(random));
        values.push_back(std::ldexp(static_cast<double>(random() % 100000), -static_cast<int>(random() % 80)));
    }
    // The script is passed to the shell inside single quotes, so it must not contain one itself.
    std::string script = "import sys\nfor line in sys.stdin:\n    print(repr(float.fromhex(line.strip())))\n";
    char path[] = "/tmp/keystrel-repr-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string input;
    for (const double value : values) {
        // Hexadecimal output is exact, so Python starts from the same double and no decimal
        // conversion blurs the comparison.
        char hex[64];
        std::snprintf(hex, sizeof hex, "%a\n", value);
        input += hex;
    }
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    const std::string command = "/usr/bin/python3 -c '" + script + "' < " + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> expected;
    char line[128];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        expected.push_back(text);
    }
    ASSERT_EQ(pclose(pipe), 0);
    unlink(path);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(formatDouble(values[i]), expected[i]);
        // -0.0 equals 0.0 here; only the text comparison above tells the two apart.
        EXPECT_EQ(parseDouble(formatDouble(values[i])), values[i]);
    }
}

}  // namespace sensitivity_test
}  // namespace
}  // namespace velthor::keystrel
