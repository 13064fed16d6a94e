/*
 * Turns Qt input events into the matcher's Event records, which use Mac key codes and the Mac's
 * button numbers, phases and signs. eventsFromQt() picks the conversion by event type. For an
 * ordinary key it looks up the physical position first, from the X11 key code by way of evdev to
 * the Mac code, and uses the Qt key symbol only when that gives nothing. Modifier keys take a
 * separate path and become flagsChanged events. The tables are constant and no state is kept
 * between calls, so begin and end phases are passed on for the matchers to track.
 */
#include "keystrel/qt/key_mapping.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>

#include <array>
#include <utility>

namespace velthor::keystrel::qt {
namespace {

// (evdev code, mac key code); the X11 key code is evdev + 8.
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 106> kEvdevToMac = {{
    {1, 53},   {2, 18},   {3, 19},   {4, 20},   {5, 21},   {6, 23},   {7, 22},   {8, 26},   {9, 28},
    {10, 25},  {11, 29},  {12, 27},  {13, 24},  {14, 51},  {15, 48},  {16, 12},  {17, 13},  {18, 14},
    {19, 15},  {20, 17},  {21, 16},  {22, 32},  {23, 34},  {24, 31},  {25, 35},  {26, 33},  {27, 30},
    {28, 36},  {29, 59},  {30, 0},   {31, 1},   {32, 2},   {33, 3},   {34, 5},   {35, 4},   {36, 38},
    {37, 40},  {38, 37},  {39, 41},  {40, 39},  {41, 50},  {42, 56},  {43, 42},  {44, 6},   {45, 7},
    {46, 8},   {47, 9},   {48, 11},  {49, 45},  {50, 46},  {51, 43},  {52, 47},  {53, 44},  {54, 60},
    {55, 67},  {56, 58},  {57, 49},  {58, 57},  {59, 122}, {60, 120}, {61, 99},  {62, 118}, {63, 96},
    {64, 97},  {65, 98},  {66, 100}, {67, 101}, {68, 109}, {69, 71},  {71, 89},  {72, 91},  {73, 92},
    {74, 78},  {75, 86},  {76, 87},  {77, 88},  {78, 69},  {79, 83},  {80, 84},  {81, 85},  {82, 82},
    {83, 65},  {86, 10},  {87, 103}, {88, 111}, {96, 76},  {97, 62},  {98, 75},  {100, 61}, {102, 115},
    {103, 126}, {104, 116}, {105, 123}, {106, 124}, {107, 119}, {108, 125}, {109, 121}, {110, 114},
    {111, 117}, {117, 81}, {125, 55},  {126, 54},  {183, 105}, {184, 107}, {185, 113}, {186, 106},
}};

// Used when the scan code gives no answer. Qt reports Shift+Tab as Key_Backtab, hence the second
// row with 48. Return (36) and the keypad's Enter (76) stay apart. The array size must equal the
// number of rows: a larger one would add {0, 0} rows and map key 0 to the letter A.
constexpr std::array<std::pair<int, std::uint16_t>, 71> kQtKeyToMac = {{
    {Qt::Key_A, 0},  {Qt::Key_S, 1},  {Qt::Key_D, 2},  {Qt::Key_F, 3},  {Qt::Key_H, 4},  {Qt::Key_G, 5},
    {Qt::Key_Z, 6},  {Qt::Key_X, 7},  {Qt::Key_C, 8},  {Qt::Key_V, 9},  {Qt::Key_B, 11}, {Qt::Key_Q, 12},
    {Qt::Key_W, 13}, {Qt::Key_E, 14}, {Qt::Key_R, 15}, {Qt::Key_Y, 16}, {Qt::Key_T, 17}, {Qt::Key_1, 18},
    {Qt::Key_2, 19}, {Qt::Key_3, 20}, {Qt::Key_4, 21}, {Qt::Key_6, 22}, {Qt::Key_5, 23}, {Qt::Key_Equal, 24},
    {Qt::Key_9, 25}, {Qt::Key_7, 26}, {Qt::Key_Minus, 27}, {Qt::Key_8, 28}, {Qt::Key_0, 29},
    {Qt::Key_BracketRight, 30}, {Qt::Key_O, 31}, {Qt::Key_U, 32}, {Qt::Key_BracketLeft, 33}, {Qt::Key_I, 34},
    {Qt::Key_P, 35}, {Qt::Key_Return, 36}, {Qt::Key_L, 37}, {Qt::Key_J, 38}, {Qt::Key_Apostrophe, 39},
    {Qt::Key_K, 40}, {Qt::Key_Semicolon, 41}, {Qt::Key_Backslash, 42}, {Qt::Key_Comma, 43},
    {Qt::Key_Slash, 44}, {Qt::Key_N, 45}, {Qt::Key_M, 46}, {Qt::Key_Period, 47}, {Qt::Key_Tab, 48},
    {Qt::Key_Backtab, 48}, {Qt::Key_Space, 49}, {Qt::Key_QuoteLeft, 50}, {Qt::Key_Backspace, 51},
    {Qt::Key_Escape, 53}, {Qt::Key_Enter, 76}, {Qt::Key_Help, 114}, {Qt::Key_Home, 115},
    {Qt::Key_PageUp, 116}, {Qt::Key_Delete, 117}, {Qt::Key_End, 119}, {Qt::Key_PageDown, 121},
    {Qt::Key_Left, 123}, {Qt::Key_Right, 124}, {Qt::Key_Down, 125}, {Qt::Key_Up, 126},
    {Qt::Key_F1, 122}, {Qt::Key_F2, 120}, {Qt::Key_F3, 99}, {Qt::Key_F4, 118}, {Qt::Key_F5, 96},
    {Qt::Key_F6, 97}, {Qt::Key_F7, 98},
}};

// Searched after kQtKeyToMac. F17 to F20 (64, 79, 80, 90) have no row in kEvdevToMac, so they
// resolve only here, and scanCodeForMacKeyCode() returns none for them.
constexpr std::array<std::pair<int, std::uint16_t>, 13> kQtFunctionKeysToMac = {{
    {Qt::Key_F8, 100}, {Qt::Key_F9, 101}, {Qt::Key_F10, 109}, {Qt::Key_F11, 103}, {Qt::Key_F12, 111},
    {Qt::Key_F13, 105}, {Qt::Key_F14, 107}, {Qt::Key_F15, 113}, {Qt::Key_F16, 106}, {Qt::Key_F17, 64},
    {Qt::Key_F18, 79}, {Qt::Key_F19, 80}, {Qt::Key_F20, 90},
}};

// Decides which keys become flagsChanged instead of keyDown or keyUp. Caps Lock and the Hyper keys
// belong here although ownFlag() gives them no flag.
bool isModifierKey(int key) {
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Meta || key == Qt::Key_Alt ||
           key == Qt::Key_AltGr || key == Qt::Key_CapsLock || key == Qt::Key_Super_L || key == Qt::Key_Super_R ||
           key == Qt::Key_Hyper_L || key == Qt::Key_Hyper_R;
}

// The flag that a modifier key itself holds (none for Caps Lock and Hyper).
ModifierFlags ownFlag(int key) {
    // This must pair keys and flags exactly as modifierFlags() does, with Control as kCommand and
    // Meta as kControl. If the two differed, releasing a key would clear the wrong bit and leave
    // its own set.
    switch (key) {
    case Qt::Key_Shift: return kShift;
    case Qt::Key_Control: return kCommand;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return kControl;
    case Qt::Key_Alt:
    case Qt::Key_AltGr: return kOption;
    default: return 0;
    }
}

std::int64_t buttonNumber(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton: return 0;
    case Qt::RightButton: return 1;
    case Qt::MiddleButton: return 2;
    case Qt::BackButton: return 3;
    case Qt::ForwardButton: return 4;
    default: {
        // ExtraButton3 and up are consecutive bits after ForwardButton.
        std::int64_t n = 0;
        auto bits = static_cast<std::uint32_t>(button);
        // Finds the position of the button's single bit: ExtraButton3 is 0x20, so five shifts
        // reach 1 and the result is 5, the next number after ForwardButton's 4.
        while (bits > 1) {
            bits >>= 1;
            ++n;
        }
        return n;
    }
    }
}

// A plain wheel has no scroll phase and ends up as kPhaseNone, which lets each notch count by
// itself. Momentum would land there too, so eventsFromQt() handles it before calling this.
std::uint64_t wheelPhase(Qt::ScrollPhase phase) {
    switch (phase) {
    case Qt::ScrollBegin: return kPhaseBegan;
    case Qt::ScrollUpdate: return kPhaseChanged;
    case Qt::ScrollEnd: return kPhaseEnded;
    default: return kPhaseNone;
    }
}

}  // namespace

// For example, X11 code 38 is evdev 30 and gives Mac code 0, the letter A. Since 0 is a real key,
// a missing row has to be reported as nullopt and not as 0.
std::optional<std::uint16_t> macKeyCodeForScanCode(std::uint32_t x11KeyCode) {
    if (x11KeyCode < 8) return std::nullopt;
    for (const auto& [evdev, mac] : kEvdevToMac) {
        if (evdev + 8u == x11KeyCode) return mac;
    }
    return std::nullopt;
}

// The reverse walk over the same table: Mac code 0 is found at evdev 30 and gives 38. Each Mac
// code occurs in one row only. If a new row repeated one, this would return just the first.
std::optional<std::uint32_t> scanCodeForMacKeyCode(std::uint16_t macKeyCode) {
    for (const auto& [evdev, mac] : kEvdevToMac) {
        if (mac == macKeyCode) return evdev + 8u;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> macKeyCodeForQtKey(int qtKey, Qt::KeyboardModifiers modifiers) {
    // Keypad digits and operators by their own codes.
    if (modifiers.testFlag(Qt::KeypadModifier)) {
        // The subtraction below relies on Qt's digit keys having consecutive values.
        if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) {
            // Indexed by digit. The codes are not consecutive: 7 is 89 but 8 is 91, because 90
            // belongs to F20.
            static constexpr std::uint16_t kPad[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
            return kPad[qtKey - Qt::Key_0];
        }
        // Without this switch a keypad period would get 47, the main block's key, instead of 65.
        // Keypad keys not listed here, such as Enter or the arrows, go on to the general tables.
        switch (qtKey) {
        case Qt::Key_Period: return 65;
        case Qt::Key_Asterisk: return 67;
        case Qt::Key_Plus: return 69;
        case Qt::Key_Slash: return 75;
        case Qt::Key_Minus: return 78;
        case Qt::Key_Equal: return 81;
        default: break;
        }
    }
    for (const auto& [key, mac] : kQtKeyToMac) {
        if (key == qtKey) return mac;
    }
    for (const auto& [key, mac] : kQtFunctionKeysToMac) {
        if (key == qtKey) return mac;
    }
    return std::nullopt;
}

// Qt's Control becomes kCommand, so a shortcut stored with Command is pressed with Ctrl, and Meta
// becomes kControl. Other Qt flags, such as KeypadModifier, are dropped.
ModifierFlags modifierFlags(Qt::KeyboardModifiers modifiers) {
    ModifierFlags flags = 0;
    if (modifiers.testFlag(Qt::ShiftModifier)) flags |= kShift;
    if (modifiers.testFlag(Qt::ControlModifier)) flags |= kCommand;
    if (modifiers.testFlag(Qt::MetaModifier)) flags |= kControl;
    if (modifiers.testFlag(Qt::AltModifier)) flags |= kOption;
    return flags;
}

std::optional<std::uint16_t> macKeyCode(const QKeyEvent& event) {
    // Zero means that Qt has no scan code for the event, as with events made by a program.
    // Position comes first so that the result does not depend on the layout: on a French keyboard
    // the key at evdev 16 reports Key_A, which the symbol table would turn into 0, but its
    // position gives 12.
    if (event.nativeScanCode() != 0) {
        // A scan code without a row also falls through to the symbol lookup.
        if (auto code = macKeyCodeForScanCode(event.nativeScanCode())) return code;
    }
    return macKeyCodeForQtKey(event.key(), event.modifiers());
}

// The result is a list because one Qt event may give no event (an unknown key or type), one, or
// two (the start or end of a touchpad gesture).
std::vector<Event> eventsFromQt(const QEvent& qevent) {
    Event event;
    switch (qevent.type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    // Qt sends ShortcutOverride ahead of the KeyPress for the same stroke, and both become keyDown
    // here. A caller that passes on both hands the matcher two presses.
    case QEvent::ShortcutOverride: {
        const auto& key = static_cast<const QKeyEvent&>(qevent);
        event.modifierFlags = modifierFlags(key.modifiers());
        // Tested before the key code lookup, since modifiers have rows in kEvdevToMac and would
        // otherwise come out as ordinary keyDown events.
        if (isModifierKey(key.key())) {
            // Which modifier key changed (by its position, left and right
            // apart), and the modifiers as they stand after the change: X11
            // reports the state before the event, so the key's own flag is
            // set here on its press and cleared on its release.
            event.type = EventType::flagsChanged;
            if (const auto code = key.nativeScanCode() != 0 ? macKeyCodeForScanCode(key.nativeScanCode())
                                                            : std::optional<std::uint16_t>()) {
                event.keyCode = *code;
            } else if (key.key() == Qt::Key_Shift) {
                // Without a known position left and right Shift look the same, so the left one's
                // code is used. Other modifiers keep the event's default key code.
                event.keyCode = 56;
            }
            const ModifierFlags own = ownFlag(key.key());
            // Pressing Ctrl alone arrives with no modifiers and leaves with kCommand, and its
            // release arrives with kCommand and leaves with none. For Caps Lock the own flag is 0,
            // so the flags pass unchanged.
            event.modifierFlags = qevent.type() == QEvent::KeyRelease ? (event.modifierFlags & ~own)
                                                                       : (event.modifierFlags | own);
            return {event};
        }
        const auto code = macKeyCode(key);
        // A key with no Mac code yields no event at all, so it can neither match a step nor break
        // a sequence.
        if (!code) return {};
        event.type = qevent.type() == QEvent::KeyRelease ? EventType::keyUp : EventType::keyDown;
        event.keyCode = *code;
        return {event};
    }
    case QEvent::MouseButtonPress:
    // Qt sends this in place of the second press of a double click, so it has to count as a press
    // or the second release would have no matching down.
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
        const auto& mouse = static_cast<const QMouseEvent&>(qevent);
        const bool down = qevent.type() != QEvent::MouseButtonRelease;
        event.modifierFlags = modifierFlags(mouse.modifiers());
        // button() is the button that changed, not the set being held. The number is filled in for
        // left and right too, although their event types already tell them apart.
        event.buttonNumber = buttonNumber(mouse.button());
        if (mouse.button() == Qt::LeftButton) {
            event.type = down ? EventType::leftMouseDown : EventType::leftMouseUp;
        } else if (mouse.button() == Qt::RightButton) {
            event.type = down ? EventType::rightMouseDown : EventType::rightMouseUp;
        } else {
            event.type = down ? EventType::otherMouseDown : EventType::otherMouseUp;
        }
        return {event};
    }
    case QEvent::Wheel: {
        const auto& wheel = static_cast<const QWheelEvent&>(qevent);
        event.type = EventType::scrollWheel;
        event.modifierFlags = modifierFlags(wheel.modifiers());
        // Points for touchpads (pixel deltas), lines (notches) for a wheel.
        // Positive x is a scroll to the left, positive y up, as stored.
        if (!wheel.pixelDelta().isNull()) {
            event.scrollingDeltaX = wheel.pixelDelta().x();
            event.scrollingDeltaY = wheel.pixelDelta().y();
        } else {
            // A standard notch is 120 units and becomes 1.0. Dividing by a floating-point 120
            // keeps the fraction of finer wheels: 30 units give 0.25 rather than 0.
            event.scrollingDeltaX = wheel.angleDelta().x() / 120.0;
            event.scrollingDeltaY = wheel.angleDelta().y() / 120.0;
        }
        // With inverted (natural) scrolling the deltas arrive with their signs turned. Turning
        // them back makes the direction follow the movement of the device, so -3 becomes 3.
        if (wheel.inverted()) {
            event.scrollingDeltaX = -event.scrollingDeltaX;
            event.scrollingDeltaY = -event.scrollingDeltaY;
        }
        // Momentum goes into its own field and leaves phase at its default, which is how the
        // matchers recognise coasting and ignore it.
        if (wheel.phase() == Qt::ScrollMomentum) {
            event.momentumPhase = kPhaseChanged;
        } else {
            event.phase = wheelPhase(wheel.phase());
        }
        return {event};
    }
    case QEvent::NativeGesture: {
        const auto& gesture = static_cast<const QNativeGestureEvent&>(qevent);
        event.modifierFlags = modifierFlags(gesture.modifiers());
        switch (gesture.gestureType()) {
        case Qt::ZoomNativeGesture:
            event.type = EventType::magnify;
            // The value is the change in scale since the last update, negative when pinching in,
            // so it needs no conversion.
            event.magnification = gesture.value();
            // Updates always say changed, as the beginning and end of a gesture arrive as separate
            // Qt events.
            event.phase = kPhaseChanged;
            return {event};
        case Qt::RotateNativeGesture:
            // Qt reports clockwise degrees as positive; stored rotations are
            // positive counter-clockwise.
            event.type = EventType::rotate;
            event.rotation = -gesture.value();
            event.phase = kPhaseChanged;
            return {event};
        case Qt::SmartZoomNativeGesture:
            event.type = EventType::smartMagnify;
            return {event};
        // Qt does not say here which gesture is starting or ending, so the phase is sent for both
        // magnify and rotate. The sequence matcher remembers gestures in progress by event type,
        // and a type that never got its end could stay used up.
        case Qt::BeginNativeGesture:
        case Qt::EndNativeGesture: {
            const auto phase = gesture.gestureType() == Qt::BeginNativeGesture ? kPhaseBegan : kPhaseEnded;
            // Copied after the modifier flags are set and before the type is, so both events carry
            // the same modifiers. Their amounts stay at the defaults, as a boundary brings no
            // movement of its own.
            Event rotate = event;
            event.type = EventType::magnify;
            event.phase = phase;
            rotate.type = EventType::rotate;
            rotate.phase = phase;
            return {event, rotate};
        }
        // Other native gestures, such as pan and swipe, produce nothing.
        default: return {};
        }
    }
    default: return {};
    }
}

}  // namespace velthor::keystrel::qt
