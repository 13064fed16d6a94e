// The X11 hotkey client on a private Xvfb server: free hotkeys register in
// every lock variant, another client's grab is reported and leaves nothing
// behind, XTEST key presses (xdotool) reach the handler with NumLock on or off
// and after re-registration, the pressed state, and an XSendEvent key press
// delivered to the connection that never reaches the handler.

#include "app/keyboard/x11/x11_hud_hotkeys.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include "platform/testing/xvfb_server.hpp"

namespace velthor::app::keyboard::x11 {
namespace {
namespace x11_hud_hotkeys_test {

using Seen = std::vector<std::pair<MacHUDShortcut, MacHUDShortcutPhase>>;

bool xdotoolRun(const std::string& arguments) {
    const std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Another X client: grabs keys on the root window and reports BadAccess.
class OtherClient {
public:
    explicit OtherClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~OtherClient() {
        if (display_) XCloseDisplay(display_);
    }
    Display* display() const { return display_; }

    // Whether a grab of `keysym` with `modifiers` succeeded.
    bool grab(KeySym keysym, unsigned modifiers) {
        XSync(display_, False);
        refused() = false;
        const auto previous = XSetErrorHandler(&OtherClient::onError);
        XGrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_), True,
                 GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !refused();
    }
    void ungrabAll() {
        XUngrabKey(display_, AnyKey, AnyModifier, DefaultRootWindow(display_));
        XSync(display_, False);
    }

private:
    static bool& refused() {
        static bool value = false;
        return value;
    }
    static int onError(Display*, XErrorEvent* error) {
        if (error->error_code == BadAccess) refused() = true;
        return 0;
    }
    Display* display_;
};

class X11HUDHotkeysTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new platform::testing::XvfbServer;
        ASSERT_TRUE(server_->start());
        setenv("DISPLAY", server_->display().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        hotkeys_ = X11HUDHotkeys::open(server_->display());
        ASSERT_TRUE(hotkeys_);
        hotkeys_->setPrint([this](const std::string& line) { lines_.push_back(line); });
    }

    MacHUDShortcutHandler recorder() {
        return [this](MacHUDShortcut shortcut, MacHUDShortcutPhase phase) { seen_.emplace_back(shortcut, phase); };
    }
    // Reads events until `count` arrived (or a generous timeout passed).
    void waitForEvents(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen_.size() < count && std::chrono::steady_clock::now() < until) {
            pollfd fd{hotkeys_->fd(), POLLIN, 0};
            poll(&fd, 1, 50);
            hotkeys_->dispatchPending();
        }
    }
    // Reads what already arrived, after a round trip that follows xdotool's input.
    void drain() {
        OtherClient probe(server_->display());
        XSync(probe.display(), False);
        for (int i = 0; i < 5; ++i) {
            pollfd fd{hotkeys_->fd(), POLLIN, 0};
            poll(&fd, 1, 20);
            hotkeys_->dispatchPending();
        }
    }

    static platform::testing::XvfbServer* server_;
    std::unique_ptr<X11HUDHotkeys> hotkeys_;
    std::vector<std::string> lines_;
    Seen seen_;
};

platform::testing::XvfbServer* X11HUDHotkeysTest::server_ = nullptr;

const std::vector<KeySym> kHotkeySyms{XK_Return, XK_KP_Enter, XK_BackSpace, XK_Delete};

TEST_F(X11HUDHotkeysTest, FreeHotkeysAreGrabbedInEveryLockVariant) {
    ASSERT_NE(hotkeys_->numLockMask(), 0u);
    ASSERT_TRUE(hotkeys_->registerShortcuts(recorder()));
    EXPECT_EQ(lines_, std::vector<std::string>{
                          "VelthorMacDiagnostic component=keyboard stage=global-registration registered=true"});
    EXPECT_EQ(hotkeys_->grabs().size(), 16u);
    // Another client can take none of the variants: we hold each.
    OtherClient other(server_->display());
    const unsigned numLock = hotkeys_->numLockMask();
    for (const KeySym sym : kHotkeySyms) {
        for (const unsigned locks : {0u, unsigned(LockMask), numLock, numLock | LockMask}) {
            EXPECT_FALSE(other.grab(sym, ControlMask | locks)) << sym << " " << locks;
        }
    }
    // Unregistered: all free again.
    hotkeys_->unregister();
    for (const KeySym sym : kHotkeySyms) EXPECT_TRUE(other.grab(sym, ControlMask | numLock));
    other.ungrabAll();
}

TEST_F(X11HUDHotkeysTest, AConflictingGrabIsReportedAndNothingStays) {
    OtherClient other(server_->display());
    ASSERT_TRUE(other.grab(XK_Delete, ControlMask | LockMask));  // one variant of one hotkey
    EXPECT_FALSE(hotkeys_->registerShortcuts(recorder()));
    EXPECT_EQ(lines_, std::vector<std::string>{
                          "VelthorMacDiagnostic component=keyboard stage=global-registration registered=false"});
    EXPECT_TRUE(hotkeys_->grabs().empty());
    // Our other grabs were withdrawn: a third client takes Ctrl+Return freely.
    OtherClient third(server_->display());
    EXPECT_TRUE(third.grab(XK_Return, ControlMask));
    third.ungrabAll();
    // The other client's grab stays its own.
    EXPECT_FALSE(third.grab(XK_Delete, ControlMask | LockMask));
    other.ungrabAll();
    EXPECT_TRUE(hotkeys_->registerShortcuts(recorder()));
}

TEST_F(X11HUDHotkeysTest, KeyPressesReachTheHandlerWithAndWithoutNumLock) {
    ASSERT_TRUE(hotkeys_->registerShortcuts(recorder()));
    ASSERT_TRUE(xdotoolRun("key ctrl+Return"));
    waitForEvents(2);
    EXPECT_EQ(seen_, (Seen{{MacHUDShortcut::approveReturn, MacHUDShortcutPhase::down},
                           {MacHUDShortcut::approveReturn, MacHUDShortcutPhase::up}}));
    seen_.clear();
    ASSERT_TRUE(xdotoolRun("key Num_Lock"));  // NumLock on
    ASSERT_TRUE(xdotoolRun("key ctrl+BackSpace ctrl+KP_Enter ctrl+Delete"));
    waitForEvents(6);
    ASSERT_TRUE(xdotoolRun("key Num_Lock"));  // off again
    EXPECT_EQ(seen_, (Seen{{MacHUDShortcut::rejectDelete, MacHUDShortcutPhase::down},
                           {MacHUDShortcut::rejectDelete, MacHUDShortcutPhase::up},
                           {MacHUDShortcut::approveEnter, MacHUDShortcutPhase::down},
                           {MacHUDShortcut::approveEnter, MacHUDShortcutPhase::up},
                           {MacHUDShortcut::rejectForwardDelete, MacHUDShortcutPhase::down},
                           {MacHUDShortcut::rejectForwardDelete, MacHUDShortcutPhase::up}}));
    // Return without Ctrl is no hotkey.
    seen_.clear();
    ASSERT_TRUE(xdotoolRun("key Return"));
    drain();
    EXPECT_TRUE(seen_.empty());
}

TEST_F(X11HUDHotkeysTest, ReRegistrationDeliversEachEventOnce) {
    ASSERT_TRUE(hotkeys_->registerShortcuts(recorder()));
    hotkeys_->unregister();
    ASSERT_TRUE(xdotoolRun("key ctrl+Return"));
    drain();
    EXPECT_TRUE(seen_.empty());  // nothing while unregistered
    ASSERT_TRUE(hotkeys_->registerShortcuts(recorder()));
    ASSERT_TRUE(hotkeys_->registerShortcuts(recorder()));  // registers again: still one handler
    ASSERT_TRUE(xdotoolRun("key ctrl+Return"));
    waitForEvents(2);
    drain();
    EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(X11HUDHotkeysTest, PressedStateLooksAtTheKeyAlone) {
    ASSERT_TRUE(xdotoolRun("keydown BackSpace"));
    drain();
    EXPECT_TRUE(hotkeys_->isPressed(MacHUDShortcut::rejectDelete));
    EXPECT_FALSE(hotkeys_->isPressed(MacHUDShortcut::rejectForwardDelete));
    ASSERT_TRUE(xdotoolRun("keyup BackSpace"));
    drain();
    EXPECT_FALSE(hotkeys_->isPressed(MacHUDShortcut::rejectDelete));
}

// The synthetic events are delivered to this connection (it selects the root
// window's key events, where they are sent): only the send_event filter keeps
// them from the handler.
TEST_F(X11HUDHotkeysTest, AnXSendEventKeyPressNeverReachesTheHandler) {
    ASSERT_TRUE(hotkeys_->registerShortcuts(recorder()));
    hotkeys_->selectRootKeyEventsForTesting();
    OtherClient other(server_->display());
    Display* display = other.display();
    const Window root = DefaultRootWindow(display);
    for (const int type : {KeyPress, KeyRelease}) {
        XEvent event{};
        event.xkey.type = type;
        event.xkey.display = display;
        event.xkey.window = root;
        event.xkey.root = root;
        event.xkey.state = ControlMask;
        event.xkey.keycode = XKeysymToKeycode(display, XK_Return);
        event.xkey.same_screen = True;
        XSendEvent(display, root, True, KeyPressMask | KeyReleaseMask, &event);
    }
    XSync(display, False);
    drain();
    EXPECT_TRUE(seen_.empty());
    // A real press right after still arrives.
    ASSERT_TRUE(xdotoolRun("key ctrl+Return"));
    waitForEvents(2);
    EXPECT_EQ(seen_.size(), 2u);
}

TEST(X11HUDHotkeysAvailabilityTest, NoDisplayMeansUnsupported) {
    EXPECT_FALSE(X11HUDHotkeys::open(":9999"));
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    std::unique_ptr<X11HUDHotkeys> holder;
    const auto client = liveHUDShortcuts(holder);
    EXPECT_FALSE(client.supported);
    EXPECT_FALSE(holder);
    EXPECT_FALSE(client.registerShortcuts([](MacHUDShortcut, MacHUDShortcutPhase) {}));
    setenv("DISPLAY", ":1", 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    EXPECT_FALSE(x11HotkeysAvailable());
    unsetenv("XDG_SESSION_TYPE");
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace x11_hud_hotkeys_test
}  // namespace
}  // namespace velthor::app::keyboard::x11
