/*
 * Turns key grabs on the X root window into calls to one handler. registerShortcuts() asks the
 * server for the grabs, waits for its answer and keeps the handler only when every shortcut has a
 * key code and no grab was refused; otherwise unregister() takes the grabs back. Later
 * dispatchPending() reads key events, maps key codes back to shortcuts and calls the handler.
 * Registering uses the process-wide Xlib error handler and three globals, so two registrations
 * must not overlap, even on different objects.
 */
#include "app/keyboard/x11/x11_hud_hotkeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velthor::app::keyboard::x11 {

namespace {

KeySym keysymFor(MacHUDShortcut shortcut) {
    switch (shortcut) {
    case MacHUDShortcut::approveReturn:
        return XK_Return;
    case MacHUDShortcut::approveEnter:
        return XK_KP_Enter;
    case MacHUDShortcut::rejectDelete:
        return XK_BackSpace;
    case MacHUDShortcut::rejectForwardDelete:
        break;
    }
    return XK_Delete;
}

// BadAccess of a grab on our connection, collected while grabbing. Xlib's
// error handler is process-wide: errors of other connections go to the
// handler that was installed before.
Display* gGrabbingDisplay = nullptr;
bool gGrabRefused = false;
XErrorHandler gPreviousHandler = nullptr;

int grabErrorHandler(Display* display, XErrorEvent* error) {
    if (display == gGrabbingDisplay) {
        if (error->error_code == BadAccess) gGrabRefused = true;
        return 0;
    }
    return gPreviousHandler ? gPreviousHandler(display, error) : 0;
}

void printHotkeyLine(const std::function<void(const std::string&)>& print, const std::string& line) {
    if (print) {
        print(line);
        return;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

struct X11HUDHotkeys::Connection {
    Display* display = nullptr;
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

std::unique_ptr<X11HUDHotkeys> X11HUDHotkeys::open(const std::string& display) {
    auto connection = std::make_unique<Connection>();
    connection->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!connection->display) return nullptr;
    return std::unique_ptr<X11HUDHotkeys>(new X11HUDHotkeys(std::move(connection)));
}

X11HUDHotkeys::X11HUDHotkeys(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {
    Display* display = connection_->display;
    // Auto-repeat as repeated presses without releases in between.
    XkbSetDetectableAutoRepeat(display, True, nullptr);
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
        // A key code of 0 means there is no NumLock key. It must not be searched for, since unused
        // slots in the map are 0 too and would match. With NumLock at modifier index 4 the mask is
        // 1 << 4 = 16.
        for (int modifier = 0; modifier < 8 && numLock != 0; ++modifier) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                if (map->modifiermap[modifier * map->max_keypermod + i] == numLock) numLockMask_ = 1u << modifier;
            }
        }
        XFreeModifiermap(map);
    }
}

// The body runs before connection_ is destroyed, so the display is still open for the ungrab
// requests.
X11HUDHotkeys::~X11HUDHotkeys() { unregister(); }

unsigned X11HUDHotkeys::keycode(MacHUDShortcut shortcut) const {
    return XKeysymToKeycode(connection_->display, keysymFor(shortcut));
}

// A grab matches the exact modifier state, so each lock state needs its own. With NumLock on 16
// and LockMask 2 this gives 0, 2, 16 and 18; without a NumLock modifier just 0 and 2.
std::vector<unsigned> X11HUDHotkeys::lockVariants() const {
    std::vector<unsigned> variants{0, LockMask};
    if (numLockMask_ != 0 && numLockMask_ != LockMask) {
        variants.push_back(numLockMask_);
        variants.push_back(numLockMask_ | LockMask);
    }
    return variants;
}

bool X11HUDHotkeys::registerShortcuts(MacHUDShortcutHandler handler) {
    unregister();
    Display* display = connection_->display;
    const Window root = DefaultRootWindow(display);
    // Lets errors of earlier requests reach the previous handler, so that they are not taken for a
    // refused grab.
    XSync(display, False);
    gGrabbingDisplay = display;
    gGrabRefused = false;
    gPreviousHandler = XSetErrorHandler(grabErrorHandler);
    bool complete = true;
    for (const auto shortcut : kAllHUDShortcuts) {
        const unsigned code = keycode(shortcut);
        if (code == 0) {
            // A shortcut without a key on this keyboard fails the whole registration; the grabs
            // made for the others are withdrawn below.
            complete = false;
            continue;
        }
        for (const unsigned locks : lockVariants()) {
            XGrabKey(display, static_cast<int>(code), ControlMask | locks, root, True, GrabModeAsync, GrabModeAsync);
            // Noted before the server has answered, so a refused grab may be in the set for now.
            // With NumLock on 16, one key gets the masks 4, 6, 20 and 22.
            grabs_.insert({code, ControlMask | locks});
        }
    }
    // XGrabKey only queues a request. This round trip brings its errors in while our error handler
    // is still installed; without it a refusal could come too late to be counted.
    XSync(display, False);
    XSetErrorHandler(gPreviousHandler);
    gGrabbingDisplay = nullptr;
    const bool registered = complete && !gGrabRefused;
    if (registered) {
        handler_ = std::move(handler);
    } else {
        unregister();
    }
    printHotkeyLine(print_, std::string("VelthorMacDiagnostic component=keyboard stage=global-registration registered=") +
                                (registered ? "true" : "false"));
    return registered;
}

void X11HUDHotkeys::unregister() {
    // Cleared even when no grab is held, so events still queued find no handler.
    handler_ = nullptr;
    if (grabs_.empty()) return;
    Display* display = connection_->display;
    const Window root = DefaultRootWindow(display);
    // Ungrabbing a grab another client holds does nothing to theirs.
    for (const auto& [code, modifiers] : grabs_) XUngrabKey(display, static_cast<int>(code), modifiers, root);
    grabs_.clear();
    XSync(display, False);
}

std::vector<std::uint8_t> X11HUDHotkeys::keycodesDown() const {
    char keys[32];
    XQueryKeymap(connection_->display, keys);
    std::vector<std::uint8_t> out;
    for (unsigned code = 0; code < 256; ++code) {
        // One bit per key code, lowest bit first: code 36 is bit 4 of byte 4.
        if (keys[code / 8] & (1 << (code % 8))) out.push_back(static_cast<std::uint8_t>(code));
    }
    return out;
}

bool X11HUDHotkeys::isPressed(MacHUDShortcut shortcut) const {
    const unsigned code = keycode(shortcut);
    if (code == 0) return false;
    char keys[32];
    XQueryKeymap(connection_->display, keys);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
}

void X11HUDHotkeys::selectRootKeyEventsForTesting() {
    Display* display = connection_->display;
    XSelectInput(display, DefaultRootWindow(display), KeyPressMask | KeyReleaseMask);
    XSync(display, False);
}

int X11HUDHotkeys::fd() const { return ConnectionNumber(connection_->display); }

void X11HUDHotkeys::dispatchPending() {
    Display* display = connection_->display;
    // Reads until the queue is empty: events that Xlib has already taken off the socket do not
    // make the descriptor readable again.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        if (event.xkey.send_event) continue;  // another client's XSendEvent: never a hotkey
        // Control is required for a press alone. It may be let go before the key, and the release
        // must still give the handler its up phase.
        if ((event.xkey.state & ControlMask) == 0 && event.type == KeyPress) continue;
        for (const auto shortcut : kAllHUDShortcuts) {
            if (keycode(shortcut) != event.xkey.keycode) continue;
            auto handler = handler_;  // the handler may unregister
            if (handler) {
                handler(shortcut, event.type == KeyPress ? MacHUDShortcutPhase::down : MacHUDShortcutPhase::up);
            }
            break;
        }
    }
}

MacHUDGlobalShortcutClient X11HUDHotkeys::client() {
    return MacHUDGlobalShortcutClient{
        .supported = true,
        .registerShortcuts = [this](MacHUDShortcutHandler handler) { return registerShortcuts(std::move(handler)); },
        .unregister = [this] { unregister(); },
        .isPressed = [this](MacHUDShortcut shortcut) { return isPressed(shortcut); },
    };
}

bool x11HotkeysAvailable() {
    const char* display = std::getenv("DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    // An unset session type does not rule X11 out: DISPLAY=:1 alone gives true, and with
    // XDG_SESSION_TYPE=wayland it gives false.
    return display && *display && !(session && std::strcmp(session, "wayland") == 0);
}

MacHUDGlobalShortcutClient liveHUDShortcuts(std::unique_ptr<X11HUDHotkeys>& holder) {
    // A failed open leaves holder empty and ends in the unsupported client as well. The assignment
    // destroys an object already in holder, so clients made from that one must not be used again.
    if (x11HotkeysAvailable()) holder = X11HUDHotkeys::open();
    if (holder) return holder->client();
    printHotkeyLine({}, "VelthorMacDiagnostic component=keyboard stage=global-registration registered=false "
                        "reason=unsupported");
    return unsupportedHUDShortcuts();
}

}  // namespace velthor::app::keyboard::x11
