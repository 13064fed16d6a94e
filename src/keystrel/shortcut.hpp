#pragma once
// Shortcut values: a discrete shortcut is a non-empty sequence of steps (a key,
// a mouse button, a scroll direction or a one-shot trackpad gesture, each with
// the modifiers held); a continuous shortcut is a scroll, pinch or rotation that
// keeps firing while it lasts, with modifiers and a sensitivity in [0, 1].
//
// Key codes are macOS virtual key codes and modifier sets are macOS modifier
// flags (the Linux input mapping in keystrel/qt produces both), so stored
// shortcuts are the same on every platform. Every constructor keeps only the
// four modifier bits of kModifierMask.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace velthor::keystrel {

using ModifierFlags = std::uint64_t;

inline constexpr ModifierFlags kShift = 0x20000;
inline constexpr ModifierFlags kControl = 0x40000;
inline constexpr ModifierFlags kOption = 0x80000;
inline constexpr ModifierFlags kCommand = 0x100000;
inline constexpr ModifierFlags kModifierMask = 0x1E0000;

constexpr ModifierFlags maskModifiers(ModifierFlags flags) noexcept { return flags & kModifierMask; }

enum class ScrollDirection : std::uint8_t { up, down, left, right };

std::string_view scrollDirectionText(ScrollDirection direction) noexcept;
std::optional<ScrollDirection> scrollDirectionFromText(std::string_view text) noexcept;

// The direction of a pair of scroll deltas: vertical wins ties; a magnitude
// below 0.5 on the deciding axis gives none; positive y is up, positive x left.
std::optional<ScrollDirection> scrollDirection(double deltaX, double deltaY) noexcept;

// The kind of one discrete step. The variant's index is the case order.
struct KeyKind {
    std::uint16_t keyCode = 0;
    friend bool operator==(const KeyKind&, const KeyKind&) = default;
};
struct MouseButtonKind {
    std::int64_t buttonNumber = 0;
    friend bool operator==(const MouseButtonKind&, const MouseButtonKind&) = default;
};
struct ScrollKind {
    ScrollDirection direction = ScrollDirection::up;
    friend bool operator==(const ScrollKind&, const ScrollKind&) = default;
};

class DiscreteKind {
public:
    enum class Case : std::uint8_t {
        key,
        mouseButton,
        scroll,
        pinchIn,
        pinchOut,
        rotateClockwise,
        rotateCounterClockwise,
        smartMagnify
    };

    static DiscreteKind key(std::uint16_t keyCode) noexcept { return DiscreteKind(Case::key, keyCode, 0); }
    static DiscreteKind mouseButton(std::int64_t number) noexcept { return DiscreteKind(Case::mouseButton, 0, number); }
    static DiscreteKind scroll(ScrollDirection direction) noexcept {
        return DiscreteKind(Case::scroll, 0, static_cast<std::int64_t>(direction));
    }
    // A payload-free case (pinchIn ... smartMagnify); key, mouseButton and
    // scroll are made by their own factories.
    static DiscreteKind gesture(Case c) noexcept { return DiscreteKind(c, 0, 0); }

    Case kind() const noexcept { return case_; }
    std::uint16_t keyCode() const noexcept { return keyCode_; }
    std::int64_t buttonNumber() const noexcept { return number_; }
    ScrollDirection direction() const noexcept { return static_cast<ScrollDirection>(number_); }

    bool isGesture() const noexcept { return case_ != Case::key && case_ != Case::mouseButton; }
    // The case name of the JSON form ("key", "mouseButton", "scroll", "pinchIn", ...).
    std::string_view caseName() const noexcept;

    friend bool operator==(const DiscreteKind&, const DiscreteKind&) = default;

private:
    DiscreteKind(Case c, std::uint16_t keyCode, std::int64_t number) noexcept
        : case_(c), keyCode_(keyCode), number_(number) {}

    Case case_;
    std::uint16_t keyCode_;
    std::int64_t number_;  // button number, or the scroll direction
};

struct Step {
    Step(DiscreteKind kind, ModifierFlags modifiers) noexcept : kind(kind), modifiers(maskModifiers(modifiers)) {}
    static Step key(std::uint16_t keyCode, ModifierFlags modifiers) noexcept {
        return Step(DiscreteKind::key(keyCode), modifiers);
    }

    DiscreteKind kind;
    ModifierFlags modifiers;

    friend bool operator==(const Step&, const Step&) = default;
};

class DiscreteShortcut {
public:
    // `steps` must not be empty: an empty list is a programming error and stops
    // the program. Paths that build shortcuts from outside input check first.
    explicit DiscreteShortcut(std::vector<Step> steps);
    DiscreteShortcut(DiscreteKind kind, ModifierFlags modifiers) : DiscreteShortcut({Step(kind, modifiers)}) {}
    static DiscreteShortcut key(std::uint16_t keyCode, ModifierFlags modifiers) {
        return DiscreteShortcut(DiscreteKind::key(keyCode), modifiers);
    }

    const std::vector<Step>& steps() const noexcept { return steps_; }

    friend bool operator==(const DiscreteShortcut&, const DiscreteShortcut&) = default;

private:
    std::vector<Step> steps_;
};

class ContinuousKind {
public:
    enum class Case : std::uint8_t { scroll, pinchIn, pinchOut, rotateClockwise, rotateCounterClockwise };

    static ContinuousKind scroll(ScrollDirection direction) noexcept { return ContinuousKind(Case::scroll, direction); }
    static ContinuousKind gesture(Case c) noexcept { return ContinuousKind(c, ScrollDirection::up); }

    Case kind() const noexcept { return case_; }
    ScrollDirection direction() const noexcept { return direction_; }

    DiscreteKind discreteKind() const noexcept;
    // None for key, mouseButton and smartMagnify.
    static std::optional<ContinuousKind> fromDiscreteKind(const DiscreteKind& kind) noexcept;

    friend bool operator==(const ContinuousKind& a, const ContinuousKind& b) noexcept {
        return a.case_ == b.case_ && (a.case_ != Case::scroll || a.direction_ == b.direction_);
    }

private:
    ContinuousKind(Case c, ScrollDirection direction) noexcept : case_(c), direction_(direction) {}

    Case case_;
    ScrollDirection direction_;
};

// Clamped into [0, 1]; NaN becomes 0.
double clampSensitivity(double value) noexcept;

class ContinuousShortcut {
public:
    ContinuousShortcut(ContinuousKind kind, ModifierFlags modifiers, double sensitivity) noexcept
        : kind_(kind), modifiers_(maskModifiers(modifiers)), sensitivity_(clampSensitivity(sensitivity)) {}

    ContinuousKind kind() const noexcept { return kind_; }
    ModifierFlags modifiers() const noexcept { return modifiers_; }
    double sensitivity() const noexcept { return sensitivity_; }
    // The step that stands for this shortcut in tests and on screen.
    Step step() const noexcept { return Step(kind_.discreteKind(), modifiers_); }

    // 0.0 and -0.0 are equal sensitivities.
    friend bool operator==(const ContinuousShortcut& a, const ContinuousShortcut& b) noexcept {
        return a.kind_ == b.kind_ && a.modifiers_ == b.modifiers_ && a.sensitivity_ == b.sensitivity_;
    }

private:
    ContinuousKind kind_;
    ModifierFlags modifiers_;
    double sensitivity_;
};

class Shortcut {
public:
    enum class Kind : std::uint8_t { discrete, continuous };

    Shortcut(DiscreteShortcut discrete) : value_(std::move(discrete)) {}      // NOLINT(google-explicit-constructor)
    Shortcut(ContinuousShortcut continuous) : value_(continuous) {}           // NOLINT(google-explicit-constructor)

    Kind kind() const noexcept { return value_.index() == 0 ? Kind::discrete : Kind::continuous; }
    const DiscreteShortcut* discrete() const noexcept { return std::get_if<DiscreteShortcut>(&value_); }
    const ContinuousShortcut* continuous() const noexcept { return std::get_if<ContinuousShortcut>(&value_); }

    friend bool operator==(const Shortcut&, const Shortcut&) = default;

private:
    std::variant<DiscreteShortcut, ContinuousShortcut> value_;
};

// Hashes over the fields that equality compares, in its order.
std::size_t hashValue(const Step& step) noexcept;
std::size_t hashValue(const DiscreteShortcut& shortcut) noexcept;
std::size_t hashValue(const ContinuousShortcut& shortcut) noexcept;
std::size_t hashValue(const Shortcut& shortcut) noexcept;

}  // namespace velthor::keystrel

template <>
struct std::hash<velthor::keystrel::Step> {
    std::size_t operator()(const velthor::keystrel::Step& v) const noexcept { return velthor::keystrel::hashValue(v); }
};
template <>
struct std::hash<velthor::keystrel::DiscreteShortcut> {
    std::size_t operator()(const velthor::keystrel::DiscreteShortcut& v) const noexcept {
        return velthor::keystrel::hashValue(v);
    }
};
template <>
struct std::hash<velthor::keystrel::ContinuousShortcut> {
    std::size_t operator()(const velthor::keystrel::ContinuousShortcut& v) const noexcept {
        return velthor::keystrel::hashValue(v);
    }
};
template <>
struct std::hash<velthor::keystrel::Shortcut> {
    std::size_t operator()(const velthor::keystrel::Shortcut& v) const noexcept {
        return velthor::keystrel::hashValue(v);
    }
};
