#pragma once
// The four HUD hotkeys as X11 passive key grabs on the root window of one
// display connection of our own.
//
// Command is the Control modifier here (the Qt key mapping makes Ctrl the
// command flag): Ctrl+Return, Ctrl+KP_Enter, Ctrl+BackSpace and Ctrl+Delete.
// Each is grabbed with every combination of the lock modifiers (CapsLock and
// the modifier that NumLock sits on), so the hotkeys work whatever lock is on.
// A grab that another client already holds fails with BadAccess: registration
// then withdraws every grab and answers false (no partial registration).
//
// Events sent by another client with XSendEvent (send_event set) are dropped:
// they never reach the handler. XTEST input cannot be told apart from the
// keyboard; any program of the same user can synthesise it, so the desktop
// session is the boundary.
//
// Events are read by dispatchPending(), which the UI thread runs when the
// connection's descriptor is readable (a QSocketNotifier in the app). The
// handler runs there, on the UI thread. Not thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/keyboard/hud_shortcuts.hpp"

namespace velthor::app::keyboard::x11 {

class X11HUDHotkeys {
public:
    // A connection to `display` (the DISPLAY variable when empty); none when
    // no X11 display can be opened.
    static std::unique_ptr<X11HUDHotkeys> open(const std::string& display = {});
    ~X11HUDHotkeys();
    X11HUDHotkeys(const X11HUDHotkeys&) = delete;
    X11HUDHotkeys& operator=(const X11HUDHotkeys&) = delete;

    // Withdraws any earlier grabs, grabs the four hotkeys in every lock
    // variant, prints the registration line and answers whether all held.
    bool registerShortcuts(MacHUDShortcutHandler handler);
    void unregister();
    // Whether the hotkey's key is down now (modifiers not looked at).
    bool isPressed(MacHUDShortcut shortcut) const;
    // The X key codes down now.
    std::vector<std::uint8_t> keycodesDown() const;

    // The connection's descriptor, and reading what arrived on it.
    int fd() const;
    void dispatchPending();

    // The grabs held now, as (X key code, modifier mask) pairs.
    const std::set<std::pair<unsigned, unsigned>>& grabs() const noexcept { return grabs_; }
    // The modifier mask NumLock sits on (0 when no key carries it).
    unsigned numLockMask() const noexcept { return numLockMask_; }
    unsigned keycode(MacHUDShortcut shortcut) const;

    // Tests only: this connection also selects the root window's key events,
    // so that a key event another client sends there with XSendEvent reaches
    // dispatchPending (the grabs alone never receive such an event).
    void selectRootKeyEventsForTesting();

    // Where the registration line goes (standard output by default).
    void setPrint(std::function<void(const std::string&)> print) { print_ = std::move(print); }

    // The client value whose functions use this object (which must outlive it).
    MacHUDGlobalShortcutClient client();

private:
    struct Connection;
    explicit X11HUDHotkeys(std::unique_ptr<Connection> connection);
    std::vector<unsigned> lockVariants() const;

    std::unique_ptr<Connection> connection_;
    unsigned numLockMask_ = 0;
    std::set<std::pair<unsigned, unsigned>> grabs_;
    MacHUDShortcutHandler handler_;
    std::function<void(const std::string&)> print_;
};

// Whether global hotkeys can work in this session: an X11 display is named and
// the session is not a Wayland one (where X11 grabs see only X11 clients' keys).
bool x11HotkeysAvailable();

// The live client of the app: X11's when available and the display opens
// (`holder` keeps the connection), else the unsupported client; prints one
// diagnostic line when unsupported.
MacHUDGlobalShortcutClient liveHUDShortcuts(std::unique_ptr<X11HUDHotkeys>& holder);

}  // namespace velthor::app::keyboard::x11
