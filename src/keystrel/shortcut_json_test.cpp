/*
 * Tests shortcut values and their JSON form: what the constructors normalise, the exact text
 * written, what reading tolerates, and which error a bad input raises. decodeError() turns an
 * expected exception into a value whose code, path and description can be compared. The last test
 * joins both directions by sending random shortcuts through text and back, which can give equal
 * values because the constructors have already masked and clamped them.
 */
#include "keystrel/shortcut_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <random>
#include <unordered_set>

#include "keystrel/testing/value_generator.hpp"

namespace velthor::keystrel {
namespace {
namespace shortcut_json_test {

using Json = nlohmann::json;
using Code = ShortcutDecodingError::Code;

// A read that does not throw is recorded as a failure, but the test goes on, so a placeholder
// error is returned and the caller's comparisons still run.
template <typename F>
ShortcutDecodingError decodeError(F&& read) {
    try {
        read();
    } catch (const ShortcutDecodingError& error) {
        return error;
    }
    ADD_FAILURE() << "no decoding error";
    return ShortcutDecodingError(Code::dataCorrupted, {}, "none");
}

TEST(ShortcutModelTest, ConstructorsMaskModifiersAndClampSensitivity) {
    // 1114112 is 1048576 + 65536. The mask keeps the first, which equals kCommand, and drops the
    // second.
    EXPECT_EQ(Step::key(36, 1114112).modifiers, 1048576u);
    EXPECT_EQ(Step::key(36, 1114112), Step::key(36, kCommand));
    // NaN must become 0.0; kept as it is, it would compare unequal even to itself and break the
    // equality of shortcuts.
    EXPECT_EQ(ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), 0, std::nan("")).sensitivity(), 0.0);
    EXPECT_EQ(ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), 0, 3).sensitivity(), 1.0);
    EXPECT_EQ(ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), 0, 0.0),
              ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), 0, -0.0));
    // 0.0 and -0.0 compare equal but differ in their bits, so equal hashes need a check of their
    // own.
    EXPECT_EQ(hashValue(ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), 0, 0.0)),
              hashValue(ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), 0, -0.0)));
    // A discrete scroll and a continuous scroll are different shortcuts.
    const Shortcut discrete = DiscreteShortcut(DiscreteKind::scroll(ScrollDirection::up), kOption);
    const Shortcut continuous = ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), kOption, 0);
    EXPECT_NE(discrete, continuous);
    // Being a gesture is not enough to be continuous, as smartMagnify shows.
    EXPECT_FALSE(ContinuousKind::fromDiscreteKind(DiscreteKind::gesture(DiscreteKind::Case::smartMagnify)));
    EXPECT_FALSE(ContinuousKind::fromDiscreteKind(DiscreteKind::key(3)));
    EXPECT_FALSE(ContinuousKind::fromDiscreteKind(DiscreteKind::mouseButton(0)));
    EXPECT_EQ(ContinuousKind::fromDiscreteKind(DiscreteKind::scroll(ScrollDirection::left)),
              ContinuousKind::scroll(ScrollDirection::left));
}

// The documented form, keys in the documented writing order.
TEST(ShortcutJsonTest, WritesTheDocumentedForm) {
    // Whole strings are compared, so a change in key order fails here even if the values are
    // right.
    EXPECT_EQ(toJson(DiscreteShortcut::key(36, kCommand)).dump(),
              R"({"steps":[{"modifiers":1048576,"type":"key","keyCode":36}]})");
    EXPECT_EQ(toJson(ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), kOption, 0.5)).dump(),
              R"({"modifiers":524288,"sensitivity":0.5,"type":"scroll","direction":"up"})");
    EXPECT_EQ(toJson(Shortcut(DiscreteShortcut(DiscreteKind::mouseButton(-3), 0))).dump(),
              R"({"kind":"discrete","discrete":{"steps":[{"modifiers":0,"type":"mouseButton","buttonNumber":-3}]}})");
    // The sensitivity is held as a double, so the integer 1 is written as 1.0.
    EXPECT_EQ(toJson(Shortcut(ContinuousShortcut(ContinuousKind::gesture(ContinuousKind::Case::pinchIn), 0, 1))).dump(),
              R"({"kind":"continuous","continuous":{"modifiers":0,"sensitivity":1.0,"type":"pinchIn"}})");
}

TEST(ShortcutJsonTest, ReadsLeniently) {
    // 8388608 is a single bit outside the mask, so reading succeeds and leaves no modifiers.
    EXPECT_EQ(stepFromJson(Json::parse(R"({"type":"key","keyCode":3,"modifiers":8388608})")).modifiers, 0u);
    // The stray keyCode is neither an error nor kept: it does not come back on writing.
    const auto pinch = stepFromJson(Json::parse(R"({"type":"pinchIn","keyCode":5,"modifiers":0})"));
    EXPECT_EQ(pinch.kind, DiscreteKind::gesture(DiscreteKind::Case::pinchIn));
    EXPECT_FALSE(toJson(pinch).contains("keyCode"));
    struct Case {
        const char* json;
        double sensitivity;
    };
    // Missing and null both mean 0.0, while numbers beyond either end are moved to the nearest
    // end.
    for (const auto& c : {Case{R"({"type":"pinchOut","modifiers":0})", 0.0},
                          Case{R"({"type":"pinchOut","modifiers":0,"sensitivity":null})", 0.0},
                          Case{R"({"type":"pinchOut","modifiers":0,"sensitivity":1.7})", 1.0},
                          Case{R"({"type":"pinchOut","modifiers":0,"sensitivity":-0.2})", 0.0}}) {
        EXPECT_EQ(continuousShortcutFromJson(Json::parse(c.json)).sensitivity(), c.sensitivity) << c.json;
    }
}

TEST(ShortcutJsonTest, ReadingErrorsCarryCaseKeyAndFixedTexts) {
    struct Case {
        const char* name;
        // Wrapping each read in std::function<void()> discards its result, so readers with
        // different return types fit in one table.
        std::function<void()> read;
        Code code;
        std::vector<std::string> path;
        const char* description;  // nullptr: not fixed
    };
    const std::vector<Case> cases = {
        {"empty steps", [] { discreteShortcutFromJson(Json::parse(R"({"steps":[]})")); }, Code::dataCorrupted,
         {"steps"}, "DiscreteShortcut requires at least 1 step"},
        {"capital Key", [] { stepFromJson(Json::parse(R"({"type":"Key","keyCode":1,"modifiers":0})")); },
         Code::dataCorrupted, {"type"}, "Unknown shortcut kind: Key"},
        {"smartMagnify continuous",
         [] { continuousShortcutFromJson(Json::parse(R"({"type":"smartMagnify","modifiers":0})")); },
         Code::dataCorrupted, {"type"}, "ContinuousShortcut requires a continuous kind, got smartMagnify"},
        {"mouse continuous",
         [] { continuousShortcutFromJson(Json::parse(R"({"type":"mouseButton","buttonNumber":1,"modifiers":0})")); },
         Code::dataCorrupted, {"type"}, "ContinuousShortcut requires a continuous kind, got mouseButton"},
        {"key without keyCode", [] { continuousShortcutFromJson(Json::parse(R"({"type":"key","modifiers":0})")); },
         Code::keyNotFound, {"keyCode"}, nullptr},
        {"discrete payload missing",
         [] { shortcutFromJson(Json::parse(R"({"kind":"discrete","continuous":{"type":"pinchIn","modifiers":0}})")); },
         Code::keyNotFound, {"discrete"}, nullptr},
        {"unknown kind", [] { shortcutFromJson(Json::parse(R"({"kind":"other"})")); }, Code::dataCorrupted, {"kind"},
         nullptr},
        {"negative modifiers", [] { stepFromJson(Json::parse(R"({"type":"pinchIn","modifiers":-1})")); },
         Code::typeMismatch, {"modifiers"}, nullptr},
        {"keyCode too big", [] { stepFromJson(Json::parse(R"({"type":"key","keyCode":65536,"modifiers":0})")); },
         Code::typeMismatch, {"keyCode"}, nullptr},
        {"fractional keyCode", [] { stepFromJson(Json::parse(R"({"type":"key","keyCode":1.5,"modifiers":0})")); },
         Code::typeMismatch, {"keyCode"}, nullptr},
        {"bad direction", [] { stepFromJson(Json::parse(R"({"type":"scroll","direction":"Up","modifiers":0})")); },
         Code::dataCorrupted, {"direction"}, nullptr},
        {"missing modifiers", [] { stepFromJson(Json::parse(R"({"type":"pinchIn"})")); }, Code::keyNotFound,
         {"modifiers"}, nullptr},
        {"nested path",
         [] {
             // The first step is valid and the second is not, so the path must show index 1 along
             // with the keys from the root down.
             shortcutFromJson(Json::parse(
                 R"({"kind":"discrete","discrete":{"steps":[{"type":"pinchIn","modifiers":0},{"type":"x","modifiers":0}]}})"));
         },
         Code::dataCorrupted, {"discrete", "steps", "[1]", "type"}, "Unknown shortcut kind: x"},
    };
    for (const auto& c : cases) {
        const auto error = decodeError(c.read);
        EXPECT_EQ(error.code(), c.code) << c.name;
        EXPECT_EQ(error.path(), c.path) << c.name;
        if (c.description != nullptr) {
            EXPECT_EQ(error.description(), c.description) << c.name;
        }
    }
}

TEST(ShortcutJsonTest, WriteThenReadGivesAnEqualValueAndEqualHash) {
    // The fixed seed gives the same generator output on each run, so a failure can be repeated.
    std::mt19937_64 random(40);
    for (int i = 0; i < 2000; ++i) {
        const Shortcut value = testing::randomShortcut(random);
        // Going through text also tests the sensitivity: the library writes enough digits for a
        // finite double to parse back to the same value, so exact equality is expected.
        const auto text = toJson(value).dump();
        // Json sorts its keys, unlike the ordered form just written, so this also shows that
        // reading does not depend on key order.
        const auto back = shortcutFromJson(Json::parse(text));
        ASSERT_EQ(back, value) << text;
        ASSERT_EQ(hashValue(back), hashValue(value)) << text;
    }
}

}  // namespace shortcut_json_test
}  // namespace
}  // namespace velthor::keystrel
