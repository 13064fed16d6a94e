// A key press typed with xdotool into a Qt window on a private Xvfb server
// reaches the shared dispatcher exactly once: with a focused line edit, and with
// a window action bound to the same key (the swallowed press fires no action and
// types nothing; a press nobody swallows still reaches the action once).

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QVBoxLayout>
#include <QWidget>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "keystrel/qt/qt_keystrel.hpp"
#include "platform/testing/xvfb_server.hpp"

namespace velthor::keystrel::qt::xvfb {
namespace {
namespace event_filter_xvfb_test {

bool haveProgram(const char* name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

using platform::testing::XvfbServer;

template <typename Condition>
bool waitFor(Condition condition, int milliseconds = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Runs xdotool to its end, keeping the window responsive meanwhile; a stuck
// xdotool fails the test. The loop asks for the process's state: processEvents()
// can see the process end and reap it, and waitForFinished() on a process that
// has already finished answers false at once.
::testing::AssertionResult xdotool(const QStringList& arguments) {
    const std::string command = ("xdotool " + arguments.join(' ')).toStdString();
    QProcess process;
    process.start("xdotool", arguments);
    if (!process.waitForStarted()) {
        return ::testing::AssertionFailure() << command << ": " << process.errorString().toStdString();
    }
    QElapsedTimer timer;
    timer.start();
    while (process.state() != QProcess::NotRunning) {
        if (timer.elapsed() > 15000) {
            process.kill();
            process.waitForFinished();
            return ::testing::AssertionFailure() << command << ": still running after 15 s";
        }
        process.waitForFinished(20);
        QApplication::processEvents();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return ::testing::AssertionFailure() << command << ": exit " << process.exitCode() << ", "
                                             << process.readAllStandardError().toStdString();
    }
    return ::testing::AssertionSuccess();
}

TEST(KeystrelXvfbTest, AKeyPressReachesTheDispatcherOnce) {
    if (!haveProgram("Xvfb") || !haveProgram("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    XvfbServer server;
    ASSERT_TRUE(server.start());
    server.exportForQt();
    int argc = 1;
    char name[] = "keystrel_xvfb";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    KeystrelQt keystrel;

    QWidget window;
    window.setObjectName("keystrel.test-window");
    auto* layout = new QVBoxLayout(&window);
    auto* edit = new QLineEdit(&window);
    edit->setObjectName("keystrel.test-edit");
    edit->setContextMenuPolicy(Qt::NoContextMenu);  // a menu would run its own event loop
    layout->addWidget(edit);
    int actionRuns = 0;
    auto* action = new QAction(&window);
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    action->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(action, &QAction::triggered, [&] { ++actionRuns; });
    window.addAction(action);
    window.resize(300, 100);
    window.show();
    ASSERT_TRUE(waitFor([&] { return window.isVisible() && window.windowHandle() != nullptr; }));
    const QString wid = QString::number(window.winId());
    ASSERT_TRUE(xdotool({"windowfocus", wid}));
    ASSERT_TRUE(waitFor([&] { return window.isActiveWindow(); }));
    edit->setFocus();
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == edit; }));

    // Command-Return (Ctrl+Return here), swallowed by the handler.
    std::vector<Event> seen;
    ShortcutMatchResult answer = ShortcutMatchResult::fired();
    keystrel.dispatcher().addHandler("test", [&](const Event& event) {
        seen.push_back(event);
        return answer;
    });
    ASSERT_TRUE(xdotool({"key", "ctrl+Return"}));
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
    settle(300);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, EventType::keyDown);
    EXPECT_EQ(seen[0].keyCode, 36);
    EXPECT_EQ(seen[0].modifierFlags, kCommand);
    EXPECT_EQ(actionRuns, 0);

    // Not swallowed: seen once, and the action runs once.
    answer = ShortcutMatchResult::ignored();
    seen.clear();
    ASSERT_TRUE(xdotool({"key", "ctrl+Return"}));
    ASSERT_TRUE(waitFor([&] { return actionRuns == 1; }));
    settle(300);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(actionRuns, 1);

    // A plain letter into the line edit: seen once, and typed once.
    seen.clear();
    ASSERT_TRUE(xdotool({"key", "a"}));
    ASSERT_TRUE(waitFor([&] { return edit->text() == "a"; }));
    settle(300);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].keyCode, 0);
    EXPECT_EQ(seen[0].modifierFlags, 0u);

    // Swallowed: the line edit gets nothing.
    answer = ShortcutMatchResult::advanced(true);
    seen.clear();
    ASSERT_TRUE(xdotool({"key", "b"}));
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
    settle(300);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(edit->text(), "a");

    // A mouse click reaches it once too (window, widget and parents all see it).
    answer = ShortcutMatchResult::ignored();
    seen.clear();
    ASSERT_TRUE(xdotool({"mousemove", "--window", wid, "20", "20", "click", "2"}));
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
    settle(300);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, EventType::otherMouseDown);
    EXPECT_EQ(seen[0].buttonNumber, 2);
    keystrel.dispatcher().removeHandler("test");
}

}  // namespace event_filter_xvfb_test
}  // namespace
}  // namespace velthor::keystrel::qt::xvfb
