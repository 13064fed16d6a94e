// The app's approval surfaces (DesktopSurfaces) on a private Xvfb server over
// a real app store whose core stand-in records decisions: a pending request
// brings up the HUD card (screenshots of an access and an SSH request are kept
// in the build tree's artifacts/; the SSH card with its reuse controls turned
// on and the approval carrying the chosen reuse time), Ctrl+Return typed through the X server
// (XTEST) approves the request the card shows, a lone Shift tap turns SSH
// approval reuse on, a click on the card's Approve
// acts while the app is not active, and a click in the card's transparent
// margin reaches the window beneath it (the X input shape), not the card.
// Without a compositing manager the margin shows the window beneath (the
// panel is cut to the card); with one the panel keeps its margin. Requests
// for three and eight items show each entry or a scroll bar.
// The running shell shows a notification's request on the card before it
// opens the main window, and the card's request gets no banner.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QMainWindow>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/keyboard/keyboard_session.hpp"
#include "app/notch/notch_controller.hpp"
#include "app/notch/qt/notch_card_view.hpp"
#include "app/notch/qt/qt_notch_platform.hpp"
#include "app/dbus/user_notification_center.hpp"
#include "app/dbus/wake_source.hpp"
#include "app/shell/desktop_app.hpp"
#include "app/shell/desktop_surfaces.hpp"
#include "app/surfaces/qt/approver_window.hpp"
#include "base/base64.hpp"
#include "bellhop/push_content.hpp"
#include "platform/push_inbox.hpp"
#include "platform/user_defaults.hpp"
#include "app/shell/testing/shell_world.hpp"
#include "app/shell/xvfb/screenshots.hpp"
#include "platform/testing/xvfb_server.hpp"

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xlib.h>

namespace velthor::app::shell::xvfb {
namespace asio = boost::asio;

namespace {
namespace hud_card_xvfb_test {

// Input through the X server, as a user's (XTEST), on the test's display.
bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }

schema::RealmPresentationRequest accessRequest() {
    auto request = approver::testing::accessRequest(
        9, {approver::testing::resolved("Demo", "deploy-token", "Deploy token", "Demo vault")});
    request.context.description = "Read the deploy token for the release job";
    request.context.model = "claude";
    request.context.path = "/home/dev/src/velthor";
    return request;
}

// "Read GitHub" in the headline and `count` items requested.
schema::RealmPresentationRequest itemsRequest(int count) {
    std::vector<schema::RealmPresentationAccess> access;
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        access.push_back(approver::testing::resolved("vault-" + n, "item-" + n, "Item " + n, "Vault " + n));
    }
    auto request = approver::testing::accessRequest(9, std::move(access));
    request.context.description = "Read GitHub";
    request.context.model = "claude";
    request.context.path = "/home/dev/src/velthor";
    return request;
}

schema::RealmPresentationRequest sshRequest() {
    auto request = approver::testing::accessRequest(7);
    request.operation = "ssh_sign";
    request.allowExport = true;
    request.context.clientName = "git";
    request.context.sessionTitle = "release build";
    request.context.sshOperation = "git-upload-pack";
    request.context.destination = "github.com";
    request.context.description = "Fetch the release branch";
    request.context.model = "claude";
    request.context.path = "/home/dev/src/velthor";
    request.scope = schema::RealmScope{};
    request.scope->item = "deploy key";
    return request;
}

// One X server and application per test, the world's store with `request`
// pending, and the app's surfaces started over it.
class HUDCardTest : public ::testing::Test {
protected:
    // `beforeArrival` runs on the X server before the request reaches the card.
    void start(schema::RealmPresentationRequest request, const std::function<void()>& beforeArrival = {}) {
        ASSERT_NO_FATAL_FAILURE(startWorld(std::move(request)));
        ASSERT_TRUE(world->activate());
        if (beforeArrival) beforeArrival();
        surfaces = std::make_unique<shell::DesktopSurfaces>(shell::DesktopSurfaces::Inputs{.store = *world->store,
                                                                             .bridge = *world->bridge,
                                                                             .openApp = [] {},
                                                                             .openPreferences = [] {},
                                                                             .sendsPresentationReceipts = false});
        surfaces->start();
        ASSERT_TRUE(QTest::qWaitFor([this] { return surfaces->hud() && surfaces->hud()->window()->isVisible(); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel()));
    }

    // The X server, the application and the world with `request` pending.
    void startWorld(schema::RealmPresentationRequest request) {
        ASSERT_TRUE(server.start("1280x1024x24")) << "Xvfb could not start (scripts/setup installs it)";
        server.exportForQt();
        app = std::make_unique<QApplication>(argc, argv);
        world = std::make_unique<shell::testing::ShellWorld>();
        world->snapshot = shell::testing::snapshotWithPendingRequest(9);
        world->snapshot.requests = {std::move(request)};
    }

    void TearDown() override {
        if (surfaces) surfaces->stop();
        surfaces.reset();
        world.reset();
        app.reset();
    }

    QWidget* panel() const { return surfaces->hud()->hud().window(); }

    // Until the card shows the request and the panel took the card's size.
    void waitForCard() {
        ASSERT_TRUE(QTest::qWaitFor([this] {
            auto* grant = surfaces->hudCard()->findChild<QWidget*>(QStringLiteral("notch.grant"));
            return grant && grant->isVisible() && panel()->height() > 200;
        }));
        QTest::qWait(300);
    }

    // The screen under the panel (no compositing manager runs: the panel is cut
    // to the card, and the margin shows the screen beneath), kept as
    // artifacts/<name>.
    void screenshot(const std::string& name) {
        waitForCard();
        QImage shot;
        const bool drawn = QTest::qWaitFor([&] {
            const QRect area = panel()->frameGeometry();
            shot = QGuiApplication::primaryScreen()
                       ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                       .toImage();
            return testing::distinctColours(shot) > 16;
        });
        const auto directory = std::filesystem::path(VELTHOR_BUILD_DIR) / "artifacts";
        std::filesystem::create_directories(directory);
        const auto file = directory / name;
        ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
        EXPECT_TRUE(drawn) << "the screenshot looks blank: " << file;
    }

    // Every requested entry lies wholly in the visible part of the card's
    // scroll area, or the area stands at its full 320 and shows a scroll bar
    // that can move. The picture is kept as artifacts/<name>.
    void expectEveryEntryShownOrScrollable(int count, const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(screenshot(name));
        auto* card = surfaces->hudCard();
        auto* scroll = card->findChild<QScrollArea*>(QStringLiteral("notch.grant.scroll"));
        ASSERT_NE(scroll, nullptr);
        const auto entries = card->findChildren<QWidget*>(QStringLiteral("access.entry"));
        ASSERT_EQ(entries.size(), count);
        int hidden = 0;
        for (QWidget* entry : entries) {
            const QRect place(entry->mapTo(scroll->viewport(), QPoint(0, 0)), entry->size());
            if (!entry->isVisible() || !scroll->viewport()->rect().contains(place)) ++hidden;
        }
        if (hidden == 0) return;
        EXPECT_EQ(scroll->height(), 320) << hidden << " of " << count << " entries hidden below a shorter card";
        QScrollBar* bar = scroll->verticalScrollBar();
        EXPECT_TRUE(bar->isVisible()) << hidden << " of " << count << " entries hidden without a scroll bar";
        EXPECT_GT(bar->width(), 0);
        EXPECT_GT(bar->maximum(), 0);
    }

    QPushButton* approveButton() const {
        return surfaces->hudCard()->findChild<QPushButton*>(QStringLiteral("mac.approve-request"));
    }

    bool decided(const std::string& decision) {
        return QTest::qWaitFor([&] { return world->decisions == std::vector<std::string>{decision}; });
    }

    platform::testing::XvfbServer server;
    int argc = 1;
    char name[16] = "velthor_hud";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    std::unique_ptr<shell::testing::ShellWorld> world;
    std::unique_ptr<shell::DesktopSurfaces> surfaces;
};

TEST_F(HUDCardTest, AnArrivingAccessRequestTakesTheKeyboardAndCtrlReturnApprovesIt) {
    start(accessRequest());
    screenshot("hud-access-request.png");
    // The card took the keyboard on the arrival; its keys decide once the
    // keys held then are up and half a second passed.
    ASSERT_TRUE(QTest::qWaitFor([this] { return panel()->isActiveWindow(); }));
    QTest::qWait(800);
    ASSERT_TRUE(xdotool("key ctrl+Return"));
    EXPECT_TRUE(decided("approve:9"));
}

// A headline naming one item over a request for more: each entry is on the
// card, or a scroll bar says that more follow.
TEST_F(HUDCardTest, AThreeItemRequestShowsEveryItemOrAScrollBar) {
    start(itemsRequest(3));
    expectEveryEntryShownOrScrollable(3, "hud-3-items.png");
}

TEST_F(HUDCardTest, AnEightItemRequestShowsEveryItemOrAScrollBar) {
    start(itemsRequest(8));
    expectEveryEntryShownOrScrollable(8, "hud-8-items.png");
}

// A long path takes two lines of the card, its middle elided (the picture
// is kept as artifacts/hud-long-path.png).
TEST_F(HUDCardTest, ALongPathTakesTwoLinesWithItsMiddleElided) {
    auto request = accessRequest();
    request.context.path = "/home/dev/src/velthor/src/app/notch/qt/a/very/deep/folder/of/the/project/"
                           "that/goes/on/and/on/until/it/ends/in/notch_card_view.cpp";
    start(request);
    ASSERT_NO_FATAL_FAILURE(screenshot("hud-long-path.png"));
    auto* path = surfaces->hudCard()->findChild<QLabel*>(QStringLiteral("notch.grant.path"));
    ASSERT_NE(path, nullptr);
    const QString text = path->text();
    EXPECT_EQ(text.count(QLatin1Char('\n')), 1) << text.toStdString();
    EXPECT_TRUE(text.contains(QChar(0x2026))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("notch_card_view.cpp"))) << text.toStdString();
}

// Input through the X server (XTEST) from one xdotool that reads its commands
// from a pipe for the whole test: XTEST keys come up when a client that typed
// ends, so a key held down has to be held by the client that types the rest.
// run() returns once the server has carried the commands out (a marker key
// pressed after them is seen down, then released).
class XTestKeyboard {
public:
    explicit XTestKeyboard(Display* display) : display_(display), xdotool_(popen("xdotool -", "w")) {}
    ~XTestKeyboard() {
        if (xdotool_) pclose(xdotool_);
    }
    bool run(const std::string& commands) {
        return send(commands + "\nkeydown F12") && markerDown(true) && send("keyup F12") && markerDown(false);
    }
    bool isDown(const char* name) const {
        const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name));
        char keys[32];
        XQueryKeymap(display_, keys);
        return (keys[code / 8] & (1 << (code % 8))) != 0;
    }

private:
    bool send(const std::string& line) {
        return xdotool_ && std::fputs((line + "\n").c_str(), xdotool_) >= 0 && std::fflush(xdotool_) == 0;
    }
    bool markerDown(bool wanted) const {
        return QTest::qWaitFor([&] { return isDown("F12") == wanted; });
    }
    Display* display_;
    FILE* xdotool_;
};

// The card takes the keyboard on the arrival while the user holds a key in
// another program, and the focus goes elsewhere again (as under a window
// manager that refuses it): the card's global hotkeys are grabbed, yet
// Ctrl+Return and Ctrl+BackSpace decide nothing while the key held at the
// arrival is down, even after another client sent its release (XSendEvent)
// and more than half a second passed. Once the key is really up, the next
// Ctrl+BackSpace rejects.
TEST_F(HUDCardTest, HotkeysDecideNothingWhileTheArrivalArmingHolds) {
    Display* other = nullptr;
    std::unique_ptr<XTestKeyboard> keyboard;
    start(accessRequest(), [&] {
        other = XOpenDisplay(server.display().c_str());
        ASSERT_NE(other, nullptr);
        XAutoRepeatOff(other);  // held keys send one press, no repeats
        XSync(other, False);
        keyboard = std::make_unique<XTestKeyboard>(other);
        ASSERT_TRUE(keyboard->run("keydown a"));
    });
    ASSERT_TRUE(keyboard);
    waitForCard();
    ASSERT_TRUE(QTest::qWaitFor([this] { return panel()->isActiveWindow(); }));
    XSetInputFocus(other, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(other, False);
    auto& session = surfaces->keyboardSession();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return QGuiApplication::applicationState() != Qt::ApplicationActive && session.hasGlobalRegistration();
    }));

    ASSERT_TRUE(keyboard->run("key ctrl+Return ctrl+BackSpace"));
    // Another client says the held key came up.
    XEvent release{};
    release.xkey.type = KeyRelease;
    release.xkey.display = other;
    release.xkey.window = static_cast<Window>(panel()->winId());
    release.xkey.root = DefaultRootWindow(other);
    release.xkey.time = CurrentTime;
    release.xkey.keycode = XKeysymToKeycode(other, XStringToKeysym("a"));
    release.xkey.same_screen = True;
    XSendEvent(other, release.xkey.window, False, KeyReleaseMask, &release);
    XSync(other, False);
    QTest::qWait(600);
    ASSERT_TRUE(keyboard->run("key ctrl+Return"));
    ASSERT_TRUE(keyboard->isDown("a"));

    ASSERT_TRUE(keyboard->run("keyup a"));
    ASSERT_TRUE(keyboard->run("key ctrl+BackSpace"));
    EXPECT_TRUE(QTest::qWaitFor([this] { return !world->decisions.empty(); }));
    EXPECT_EQ(world->decisions, std::vector<std::string>{"deny:9"});
    keyboard.reset();
    XAutoRepeatOn(other);
    XCloseDisplay(other);
}

// The SSH card shows its key and command and the reuse controls with their
// captions; turning reuse on and choosing 1 hour there makes the approval
// carry 3600 seconds. The picture shows the card with reuse on.
TEST_F(HUDCardTest, AnSSHRequestShowsItsKeyCommandAndReuseControls) {
    start(sshRequest());
    waitForCard();
    auto* card = surfaces->hudCard();
    auto* key = card->findChild<QWidget*>(QStringLiteral("notch.ssh.key"));
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->isVisible());
    auto* toggle = card->findChild<QCheckBox*>(QStringLiteral("ssh.reuse"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->isVisible());
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
    for (const char* caption : {"ssh.reuse.caption", "ssh.reuse.shift-hint"}) {
        auto* label = card->findChild<QLabel*>(QString::fromLatin1(caption));
        ASSERT_NE(label, nullptr) << caption;
        EXPECT_TRUE(label->isVisible()) << caption;
    }
    EXPECT_FALSE(card->findChild<QComboBox*>(QStringLiteral("ssh.reuse.duration"))->isVisible());

    toggle->click();
    const auto approver = [this]() -> const approver::ApproverState& { return world->store->state().approver; };
    ASSERT_TRUE(QTest::qWaitFor([&] { return approver().sshApprovalReuseEnabled; }));
    // The card's controls are rebuilt or redrawn from the state: look again.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto* menu = surfaces->hudCard()->findChild<QComboBox*>(QStringLiteral("ssh.reuse.duration"));
        return menu && menu->isVisible();
    }));
    auto* menu = surfaces->hudCard()->findChild<QComboBox*>(QStringLiteral("ssh.reuse.duration"));
    menu->activated(2);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return approver().sshApprovalReuseDuration == approver::SSHApprovalReuseDuration::oneHour; }));
    EXPECT_TRUE(surfaces->hudCard()->findChild<QCheckBox*>(QStringLiteral("ssh.reuse"))->isChecked());
    screenshot("hud-ssh-request.png");

    ASSERT_TRUE(QTest::qWaitFor([this] { return panel()->isActiveWindow(); }));
    QTest::qWait(800);
    ASSERT_TRUE(xdotool("key ctrl+Return"));
    EXPECT_TRUE(decided("approve:7"));
    EXPECT_EQ(world->reuseSeconds, (std::vector<std::optional<std::int64_t>>{3600}));
}

// Shift pressed and released through the X server alone: a lone Shift tap
// on the focused card turns approval reuse on, and the card's box shows it.
TEST_F(HUDCardTest, ALoneShiftTapTurnsReuseOnForAnSSHRequest) {
    start(sshRequest());
    waitForCard();
    ASSERT_TRUE(QTest::qWaitFor([this] { return panel()->isActiveWindow(); }));
    QTest::qWait(800);
    ASSERT_NE(surfaces->hudCard()->findChild<QCheckBox*>(QStringLiteral("ssh.reuse")), nullptr);
    ASSERT_FALSE(world->store->state().approver.sshApprovalReuseEnabled);
    ASSERT_TRUE(xdotool("key shift"));
    EXPECT_TRUE(QTest::qWaitFor([this] { return world->store->state().approver.sshApprovalReuseEnabled; }));
    // The card's controls are rebuilt or redrawn from the state: look again.
    EXPECT_TRUE(QTest::qWaitFor([this] {
        auto* reuse = surfaces->hudCard()->findChild<QCheckBox*>(QStringLiteral("ssh.reuse"));
        return reuse && reuse->isChecked();
    }));
}

TEST_F(HUDCardTest, AClickOnTheCardActsWhileTheAppIsNotActive) {
    start(accessRequest());
    waitForCard();
    // Another client takes the keyboard focus away: the app is not active.
    Display* other = XOpenDisplay(server.display().c_str());
    ASSERT_NE(other, nullptr);
    XSetInputFocus(other, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(other, False);
    XCloseDisplay(other);
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }));
    QTest::qWait(800);
    QPushButton* approve = approveButton();
    ASSERT_NE(approve, nullptr);
    ASSERT_TRUE(approve->isEnabled());
    const QPoint centre = approve->mapToGlobal(approve->rect().center());
    ASSERT_TRUE(xdotool("mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " click 1"));
    EXPECT_TRUE(decided("approve:9"));
}

// The running shell over the world's store, with an in-memory notification
// centre and a core whose receive presents the pending request: a push for
// the request that the card shows gets no banner; opening its notification
// brings the card back with it and leaves the main window closed; opening the
// notification of a request the card cannot show opens the main window.
TEST_F(HUDCardTest, TheShellsCardTakesItsRequestsNotificationsBeforeTheMainWindow) {
    ASSERT_NO_FATAL_FAILURE(startWorld(accessRequest()));
    const schema::RealmPresentationRequest pending = world->snapshot.requests.front();

    auto center = std::make_shared<dbus::InMemoryUserNotificationCenter>();
    auto wiring = std::make_shared<shell::DesktopShell::NotificationWiring>();
    wiring->center = center;
    wiring->reconcile = [](std::set<std::string>, std::map<std::string, std::vector<base::Bytes>>,
                           std::optional<base::Bytes>)
        -> asio::awaitable<std::vector<realm_presentation::RealmNotificationCompletion>> {
        co_return std::vector<realm_presentation::RealmNotificationCompletion>{};
    };
    wiring->now = [] { return std::int64_t{1'000'000}; };
    root::AppStoreEvents::Receive receive =
        [pending](std::optional<base::Bytes>,
                  std::optional<base::Bytes> id) -> asio::awaitable<protocol::MacRealmRequestReceipt> {
        if (id == pending.requestID)
            co_return protocol::request_receipt::Presented{pending};
        co_return protocol::request_receipt::Unavailable{};
    };
    shell::DesktopShell shell(
        {.store = *world->store,
         .events = root::AppStoreEvents(*world->store, std::move(receive), store::DateGenerator::constant({})),
         .defaults = std::make_shared<platform::InMemoryUserDefaults>(),
         .coreEventsDirectory = {},
         .trayAvailable = false,
         .quit = {},
         .notifications = wiring});
    shell.launch();
    const auto cardShown = [&] {
        auto* hud = shell.surfaces().hud();
        auto* card = shell.surfaces().hudCard();
        auto* grant = card ? card->findChild<QWidget*>(QStringLiteral("notch.grant")) : nullptr;
        return hud && hud->window()->isVisible() && grant && grant->isVisible() &&
               !shell.surfaces().notch().visibleIdentities().empty();
    };
    ASSERT_TRUE(QTest::qWaitFor(cardShown));
    const auto mainWindowShown = [&] { return shell.mainWindow().window() && shell.mainWindow().window()->isVisible(); };
    ASSERT_FALSE(mainWindowShown());

    const auto push = [](const base::Bytes& id) {
        return R"({"aps":{"alert":{"title":"Velthor approval requested"},"category":"VELTHOR_APPROVAL_REQUEST",)"
               R"("mutable-content":1},"realm_request":")" +
               base::encodeBase64URL(base::Bytes{'p', 'a', 'c', 'k', 'e', 't'}) + R"(","realm_request_id":")" +
               base::encodeBase64URL(id) + R"("})";
    };
    ASSERT_NE(shell.notifications(), nullptr);
    shell.notifications()->deliverLater(push(pending.requestID));
    ASSERT_TRUE(QTest::qWaitFor([&] { return center->presentedWith.size() == 1; }));
    EXPECT_EQ(center->presentedWith[0], 0u) << "a banner for the request on the card";

    const auto open = [&](const base::Bytes& id) {
        bool answered = false;
        const notification_support::NotificationRequest notification{"velthor-push-review",
                                                                     bellhop::contentOfPush(push(id))};
        shell.notifications()->didReceive(dbus::NotificationResponse{notification, "default"},
                                          [&answered] { answered = true; });
        return QTest::qWaitFor([&] { return answered; });
    };
    // The card was put away; the notification of its request brings it back.
    shell.surfaces().notch().compact();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.surfaces().hud()->window()->isVisible(); }));
    ASSERT_TRUE(open(pending.requestID));
    EXPECT_TRUE(QTest::qWaitFor(cardShown));
    EXPECT_FALSE(mainWindowShown());

    // A request the card does not hold: the main window.
    ASSERT_TRUE(open(base::Bytes(32, 8)));
    EXPECT_TRUE(QTest::qWaitFor(mainWindowShown));
    shell.terminate();
}

// Counts the presses that reach it.
class Beneath final : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

TEST_F(HUDCardTest, TheTransparentMarginPassesClicksToTheWindowBeneath) {
    start(accessRequest());
    waitForCard();
    const QRect area = panel()->geometry();
    Beneath beneath;
    beneath.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    beneath.setGeometry(area.adjusted(-20, -20, 20, 20));
    beneath.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&beneath));
    panel()->raise();
    QTest::qWait(200);
    struct Case {
        QPoint point;  // in the panel
        bool card;
    };
    const Case cases[] = {
        {{20, area.height() / 2}, false},                 // the left margin
        {{area.width() / 2, 12}, false},                  // the top margin
        {{41, 41}, false},                                // just outside the rounded corner
        {{area.width() - 20, area.height() / 2}, false},  // the right margin
        {{area.width() / 2, 60}, true},                   // on the card (its header)
    };
    for (const auto& c : cases) {
        const int before = beneath.presses;
        const QPoint global = area.topLeft() + c.point;
        ASSERT_TRUE(xdotool("mousemove " + std::to_string(global.x()) + " " + std::to_string(global.y()) + " click 1"));
        QTest::qWait(150);
        EXPECT_EQ(beneath.presses - before, c.card ? 0 : 1) << c.point.x() << "," << c.point.y();
    }
    EXPECT_TRUE(world->decisions.empty());
}

// A red window under the card's panel, shown and below it.
void showBeneath(QWidget& beneath, QWidget* panel) {
    QPalette palette = beneath.palette();
    palette.setColor(QPalette::Window, Qt::red);
    beneath.setPalette(palette);
    beneath.setAutoFillBackground(true);
    beneath.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    beneath.setGeometry(panel->geometry().adjusted(-20, -20, 20, 20));
    beneath.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&beneath));
    panel->raise();
    QTest::qWait(200);
}

// Plain Xvfb runs no compositing manager: the panel is cut to the card, so
// the margin shows the red window beneath instead of a box of its own, and
// the card is drawn opaque (its middle is not red).
TEST_F(HUDCardTest, WithoutACompositorTheMarginShowsWhatLiesBeneath) {
    start(accessRequest());
    waitForCard();
    QWidget beneath;
    ASSERT_NO_FATAL_FAILURE(showBeneath(beneath, panel()));
    EXPECT_FALSE(panel()->mask().isEmpty());
    const QRect area = panel()->geometry();
    const QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    // The panel starts 28 above the screen: its top margin shows from 28 down.
    for (const QPoint point : {QPoint(10, area.height() / 2), QPoint(area.width() / 2, 34), QPoint(41, 41),
                               QPoint(area.width() - 10, area.height() - 10)}) {
        EXPECT_EQ(QColor(shot.pixel(point)).name().toStdString(), "#ff0000") << point.x() << "," << point.y();
    }
    EXPECT_NE(QColor(shot.pixel(area.width() / 2, area.height() / 2)).name().toStdString(), "#ff0000");
}

// With a compositing manager (another client owns the screen's
// _NET_WM_CM_S selection) the panel keeps its whole area for the shadow.
TEST_F(HUDCardTest, WithACompositorThePanelKeepsItsTransparentMargin) {
    Display* other = nullptr;
    start(accessRequest(), [&] {
        other = XOpenDisplay(server.display().c_str());
        ASSERT_NE(other, nullptr);
        const Window owner = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
        const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(other));
        XSetSelectionOwner(other, XInternAtom(other, name.c_str(), False), owner, CurrentTime);
        XSync(other, False);
    });
    ASSERT_NE(other, nullptr);
    waitForCard();
    EXPECT_TRUE(panel()->mask().isEmpty());
    XCloseDisplay(other);
}

}  // namespace hud_card_xvfb_test
}  // namespace
}  // namespace velthor::app::shell::xvfb