#pragma once
// What keyboard approval asks of the window system, as small interfaces that
// the Qt side implements (and tests fake): a window, a view placed in one, and
// one input event with the properties the session reads.
//
// Windows and views are held weakly wherever the session or an owner keeps
// them: a window that is gone is an expired std::weak_ptr, never a dangling
// pointer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "keystrel/event.hpp"

namespace velthor::app::keyboard {

// A fresh identifier that no earlier call in this process returned: the
// generations and view tokens. Only equality matters; a counter keeps test
// runs reproducible where random identifiers would not.
using KeyboardToken = std::uint64_t;
KeyboardToken freshKeyboardToken() noexcept;

// What has the keyboard focus inside a window.
struct TextFocus {
    bool isTextView = false;     // a text control has the focus
    bool isEditable = false;     // ... and accepts typing
    bool hasMarkedText = false;  // ... and an input method is composing
};

class KeyboardWindow {
public:
    virtual ~KeyboardWindow() = default;
    virtual bool isVisible() const = 0;
    virtual bool isKeyWindow() const = 0;
    virtual bool hasAttachedSheet() const = 0;
    // The window system's number of the window (never 0).
    virtual std::uint64_t windowNumber() const = 0;
    virtual TextFocus textFocus() const = 0;
};

// A view that may sit in a window (the decision buttons' keyboard route).
class KeyboardView {
public:
    virtual ~KeyboardView() = default;
    // The window the view is in now; none when it is in no window.
    virtual std::shared_ptr<KeyboardWindow> window() const = 0;
    virtual bool isHiddenOrHasHiddenAncestor() const = 0;
};

// One input event as the session sees it: the shortcut event plus the
// properties of the platform event that routing needs.
struct KeyboardEvent {
    keystrel::Event event;
    bool isARepeat = false;
    std::string characters;                   // UTF-8, as typed
    std::string charactersIgnoringModifiers;  // UTF-8
    double timestamp = 0;                     // seconds, monotonic
    // Sent by another client (X11 send_event, XSendEvent): never decides.
    bool sendEvent = false;
    std::weak_ptr<KeyboardWindow> window;  // the event's window, when it has one
    std::uint64_t windowNumber = 0;        // 0: no window number
};

}  // namespace velthor::app::keyboard
