/*
 * Builds random shortcuts from the caller's 64-bit generator. randomShortcut() chooses between a
 * discrete and a continuous shortcut with equal chance and fills it from the other two functions,
 * leaving masking and clamping to the shortcut types.
 */
#pragma once
// Random shortcut values for round-trip tests: every kind, random modifier
// bits (also outside the mask), 1 to 4 steps, and sensitivities from the stops,
// the edges and random doubles.

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "keystrel/shortcut.hpp"

namespace velthor::keystrel::testing {

inline DiscreteKind randomDiscreteKind(std::mt19937_64& random) {
    switch (random() % 8) {
    case 0: return DiscreteKind::key(static_cast<std::uint16_t>(random()));
    case 1: {
        // A third of the buttons are 0 to 11, a third 0 to -4, and a third span the full signed
        // range.
        const auto pick = random() % 3;
        return DiscreteKind::mouseButton(pick == 0 ? static_cast<std::int64_t>(random() % 12)
                                         : pick == 1 ? -static_cast<std::int64_t>(random() % 5)
                                                     : static_cast<std::int64_t>(random()));
    }
    case 2: return DiscreteKind::scroll(static_cast<ScrollDirection>(random() % 4));
    // Five of the eight draws land here. The values 3 to 7 are cast to Case, so the gestures must
    // keep those numbers.
    default: return DiscreteKind::gesture(static_cast<DiscreteKind::Case>(3 + random() % 5));
    }
}

inline double randomSensitivity(std::mt19937_64& random) {
    switch (random() % 4) {
    case 0: return static_cast<double>(random() % 5) / 4.0;
    // Reaches from 2^-59 up to 1000, so tiny fractions and values above 1, which get clamped, both
    // occur.
    case 1: return std::ldexp(static_cast<double>(random() % 1000 + 1), -static_cast<int>(random() % 60));
    default: return std::uniform_real_distribution<double>(0.0, 1.0)(random);
    }
}

inline Shortcut randomShortcut(std::mt19937_64& random) {
    if (random() % 2 == 0) {
        std::vector<Step> steps;
        const auto count = 1 + random() % 4;
        for (std::uint64_t i = 0; i < count; ++i) steps.emplace_back(randomDiscreteKind(random), random());
        return DiscreteShortcut(std::move(steps));
    }
    for (;;) {
        // Kinds that cannot be continuous, such as keys, are drawn again.
        if (const auto kind = ContinuousKind::fromDiscreteKind(randomDiscreteKind(random))) {
            return ContinuousShortcut(*kind, random(), randomSensitivity(random));
        }
    }
}

}  // namespace velthor::keystrel::testing
