#pragma once
// One input event as the matchers see it: the platform-neutral form of the
// events the window system delivers (the Qt adapter builds them). Type and
// phase numbers are those of the stored shortcut vocabulary (macOS event
// types and gesture phases), so the rules that read them stay as specified.

#include <cstdint>
#include <initializer_list>

#include "keystrel/shortcut.hpp"

namespace velthor::keystrel {

enum class EventType : std::uint8_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    rotate = 18,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    magnify = 30,
    smartMagnify = 32,
};

using EventMask = std::uint64_t;
constexpr EventMask eventMask(std::initializer_list<EventType> types) noexcept {
    EventMask mask = 0;
    for (const auto type : types) mask |= EventMask{1} << static_cast<unsigned>(type);
    return mask;
}
constexpr bool maskContains(EventMask mask, EventType type) noexcept {
    return (mask & (EventMask{1} << static_cast<unsigned>(type))) != 0;
}

// Key codes the matchers and recorders treat specially.
inline constexpr std::uint16_t kEscapeKeyCode = 53;
inline constexpr std::uint16_t kDeleteKeyCode = 51;
inline constexpr std::uint16_t kForwardDeleteKeyCode = 117;

// Gesture phases (bit values).
inline constexpr std::uint64_t kPhaseNone = 0;
inline constexpr std::uint64_t kPhaseBegan = 1;
inline constexpr std::uint64_t kPhaseStationary = 2;
inline constexpr std::uint64_t kPhaseChanged = 4;
inline constexpr std::uint64_t kPhaseEnded = 8;
inline constexpr std::uint64_t kPhaseCancelled = 16;

struct Event {
    EventType type = EventType::keyDown;
    ModifierFlags modifierFlags = 0;  // unmasked
    std::uint16_t keyCode = 0;        // keyDown / keyUp
    std::int64_t buttonNumber = 0;    // mouse events
    double magnification = 0;         // magnify
    double rotation = 0;              // rotate: degrees, positive counter-clockwise
    double scrollingDeltaX = 0;       // scrollWheel: positive left
    double scrollingDeltaY = 0;       // scrollWheel: positive up
    std::uint64_t phase = kPhaseNone;          // magnify, rotate, scrollWheel
    std::uint64_t momentumPhase = kPhaseNone;  // scrollWheel: inertial scrolling after the fingers lifted
};

// The three types whose trackpad events come in phased streams.
constexpr bool isContinuousFamily(EventType type) noexcept {
    return type == EventType::magnify || type == EventType::rotate || type == EventType::scrollWheel;
}

}  // namespace velthor::keystrel
