#pragma once
// Qt input events in the stored shortcut vocabulary. One table maps the X11
// key code of a key event (the evdev code + 8, QKeyEvent::nativeScanCode on
// xcb) to the macOS virtual key code of the same physical key on an ANSI
// keyboard; when the event carries no scan code (0: synthesised or another
// platform) the Qt key decides. Modifiers follow Qt's own macOS convention:
// Ctrl is the command modifier (Ctrl+Return is what Command-Return is on a
// Mac), Meta (Super) is control, Alt is option, Shift is shift.

#include <cstdint>
#include <optional>
#include <vector>

#include <Qt>

#include "keystrel/event.hpp"

class QEvent;
class QKeyEvent;

namespace velthor::keystrel::qt {

std::optional<std::uint16_t> macKeyCodeForScanCode(std::uint32_t x11KeyCode);
std::optional<std::uint16_t> macKeyCodeForQtKey(int qtKey, Qt::KeyboardModifiers modifiers);
// The X11 key code of the physical key that a macOS key code names.
std::optional<std::uint32_t> scanCodeForMacKeyCode(std::uint16_t macKeyCode);

ModifierFlags modifierFlags(Qt::KeyboardModifiers modifiers);

// The mac key code of a key event: scan code first, the Qt key as fallback.
std::optional<std::uint16_t> macKeyCode(const QKeyEvent& event);

// The shortcut events of one Qt event: none for types that are no input, a
// flagsChanged event for modifier keys (the key's code, and the modifiers
// after its press or release), keyDown/keyUp, mouse down/up with
// button numbers 0 left, 1 right, 2 middle, 3 back, 4 forward, wheel events
// with phases, and the native zoom/rotate/smart-zoom gestures (the end of a
// native gesture yields an ended magnify and rotate).
std::vector<Event> eventsFromQt(const QEvent& event);

}  // namespace velthor::keystrel::qt
