/*
 * Implements the shortcut values: scroll direction lookup, conversion between discrete and
 * continuous kinds, sensitivity clamping and hashing. The hash functions build on one another,
 * from kind to step to whole shortcut, and each folds its fields into a running seed. They have to
 * agree with the equality operators in the header: values that compare equal must produce the same
 * hash.
 */
#include "keystrel/shortcut.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace velthor::keystrel {
namespace {

// Indexed by the ScrollDirection value in both directions of the lookup, so the order must match
// the enumerators.
constexpr std::string_view kDirectionTexts[] = {"up", "down", "left", "right"};

// boost::hash_combine's mixing step.
void mix(std::size_t& seed, std::size_t value) noexcept {
    // The old seed takes part through its shifts, so the order of the calls matters: the same
    // values mixed in another order generally give another hash.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

void mixKind(std::size_t& seed, const DiscreteKind& kind) noexcept {
    // The case goes in first, so key 0 and mouse button 0 do not start from the same state. Only
    // the payload that belongs to the case is added after it.
    mix(seed, static_cast<std::size_t>(kind.kind()));
    switch (kind.kind()) {
    case DiscreteKind::Case::key:
        mix(seed, kind.keyCode());
        break;
    case DiscreteKind::Case::mouseButton:
        mix(seed, std::hash<std::int64_t>{}(kind.buttonNumber()));
        break;
    case DiscreteKind::Case::scroll:
        mix(seed, std::hash<std::string_view>{}(scrollDirectionText(kind.direction())));
        break;
    default:
        break;
    }
}

}  // namespace

std::string_view scrollDirectionText(ScrollDirection direction) noexcept {
    return kDirectionTexts[static_cast<std::size_t>(direction)];
}

std::optional<ScrollDirection> scrollDirectionFromText(std::string_view text) noexcept {
    for (std::size_t i = 0; i < std::size(kDirectionTexts); ++i) {
        if (kDirectionTexts[i] == text) {
            return static_cast<ScrollDirection>(i);
        }
    }
    return std::nullopt;
}

std::optional<ScrollDirection> scrollDirection(double deltaX, double deltaY) noexcept {
    const double ax = std::fabs(deltaX);
    const double ay = std::fabs(deltaY);
    // Deltas of (2, -2) are decided here as vertical and give down.
    if (ay >= ax) {
        if (!(ay >= 0.5)) {
            return std::nullopt;
        }
        return deltaY > 0 ? ScrollDirection::up : ScrollDirection::down;
    }
    // Written as a negation so that a NaN deltaX, which also fails the comparison above, gives
    // none.
    if (!(ax >= 0.5)) {
        return std::nullopt;
    }
    return deltaX > 0 ? ScrollDirection::left : ScrollDirection::right;
}

std::string_view DiscreteKind::caseName() const noexcept {
    switch (case_) {
    case Case::key: return "key";
    case Case::mouseButton: return "mouseButton";
    case Case::scroll: return "scroll";
    case Case::pinchIn: return "pinchIn";
    case Case::pinchOut: return "pinchOut";
    case Case::rotateClockwise: return "rotateClockwise";
    case Case::rotateCounterClockwise: return "rotateCounterClockwise";
    case Case::smartMagnify: return "smartMagnify";
    }
    return "key";
}

DiscreteShortcut::DiscreteShortcut(std::vector<Step> steps) : steps_(std::move(steps)) {
    // Keeps the invariant that steps() has at least one element. The constructor taking a kind and
    // modifiers satisfies it by passing exactly one step.
    if (steps_.empty()) {
        std::fputs("DiscreteShortcut requires at least 1 step\n", stderr);
        std::abort();
    }
}

DiscreteKind ContinuousKind::discreteKind() const noexcept {
    switch (case_) {
    // Only scroll carries a direction; for the gestures the stored one is a filler and is dropped.
    case Case::scroll: return DiscreteKind::scroll(direction_);
    case Case::pinchIn: return DiscreteKind::gesture(DiscreteKind::Case::pinchIn);
    case Case::pinchOut: return DiscreteKind::gesture(DiscreteKind::Case::pinchOut);
    case Case::rotateClockwise: return DiscreteKind::gesture(DiscreteKind::Case::rotateClockwise);
    case Case::rotateCounterClockwise: return DiscreteKind::gesture(DiscreteKind::Case::rotateCounterClockwise);
    }
    return DiscreteKind::scroll(direction_);
}

std::optional<ContinuousKind> ContinuousKind::fromDiscreteKind(const DiscreteKind& kind) noexcept {
    switch (kind.kind()) {
    case DiscreteKind::Case::scroll: return ContinuousKind::scroll(kind.direction());
    case DiscreteKind::Case::pinchIn: return ContinuousKind::gesture(Case::pinchIn);
    case DiscreteKind::Case::pinchOut: return ContinuousKind::gesture(Case::pinchOut);
    case DiscreteKind::Case::rotateClockwise: return ContinuousKind::gesture(Case::rotateClockwise);
    case DiscreteKind::Case::rotateCounterClockwise: return ContinuousKind::gesture(Case::rotateCounterClockwise);
    // Key, mouseButton and smartMagnify have no continuous counterpart.
    default: return std::nullopt;
    }
}

double clampSensitivity(double value) noexcept {
    // NaN needs its own test because it compares false with everything and would otherwise be
    // returned. -0.0 is not below 0, so it passes through unchanged.
    if (std::isnan(value) || value < 0) {
        return 0.0;
    }
    return value > 1 ? 1.0 : value;
}

std::size_t hashValue(const Step& step) noexcept {
    std::size_t seed = 0;
    mixKind(seed, step.kind);
    mix(seed, std::hash<ModifierFlags>{}(step.modifiers));
    return seed;
}

std::size_t hashValue(const DiscreteShortcut& shortcut) noexcept {
    std::size_t seed = 0;
    mix(seed, shortcut.steps().size());
    for (const auto& step : shortcut.steps()) {
        mix(seed, hashValue(step));
    }
    return seed;
}

std::size_t hashValue(const ContinuousShortcut& shortcut) noexcept {
    std::size_t seed = 0;
    // Going through the discrete kind leaves out the filler direction of a gesture, which equality
    // ignores as well.
    mixKind(seed, shortcut.kind().discreteKind());
    mix(seed, std::hash<ModifierFlags>{}(shortcut.modifiers()));
    const double sensitivity = shortcut.sensitivity() == 0.0 ? 0.0 : shortcut.sensitivity();  // -0.0 as 0.0
    mix(seed, std::hash<double>{}(sensitivity));
    return seed;
}

std::size_t hashValue(const Shortcut& shortcut) noexcept {
    std::size_t seed = 0;
    if (const auto* discrete = shortcut.discrete()) {
        // The leading 0 or 1 marks the alternative, so a discrete and a continuous shortcut start
        // from different seeds.
        mix(seed, 0);
        mix(seed, hashValue(*discrete));
    } else {
        mix(seed, 1);
        mix(seed, hashValue(*shortcut.continuous()));
    }
    return seed;
}

}  // namespace velthor::keystrel
