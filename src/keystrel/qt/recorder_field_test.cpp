/*
 * Drives the recorder fields through a fake event monitor host and checks what they show, report
 * and leave behind. An event passed to the host goes to the handler that the recording field
 * installed; the result is read from the field's text, its change callback, the number of
 * installed monitors and the registry shared by all fields. Each test declares the host before its
 * fields, because a field keeps a reference to the host and still removes its monitor from it
 * while being destroyed.
 */
#include "keystrel/qt/recorder_field.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMenu>
#include <QToolButton>

#include <memory>
#include <vector>

#include "keystrel/qt/shortcut_label.hpp"

// The QApplication is made by the environment of this test program
// (key_mapping_test.cpp).

namespace velthor::keystrel::qt {
namespace {
namespace recorder_field_test {

// Monitors as the application event filter keeps them: delivery in order,
// the first that swallows ends the event.
class FakeMonitors final : public EventMonitorHost {
public:
    // The token is made from the same shared pointer that the list keeps, so remove can find the
    // entry by comparing pointers.
    Token install(EventMask mask, std::function<bool(const Event&)> handler) override {
        auto monitor = std::make_shared<Monitor>(Monitor{mask, std::move(handler)});
        monitors_.push_back(monitor);
        return monitor;
    }
    // A token that is no longer in the list matches nothing and leaves the other monitors as they
    // are.
    void remove(const Token& token) override {
        std::erase_if(monitors_, [&](const std::shared_ptr<Monitor>& m) { return m == token; });
    }
    // True when a monitor swallowed the event.
    bool deliver(const Event& event) {
        // A handler can remove its own monitor during the call, as Escape does by ending the
        // recording. The loop therefore runs over a copy: the member list may shrink without
        // upsetting it, and the copied pointers keep the running handler alive.
        const auto monitors = monitors_;
        for (const auto& monitor : monitors) {
            // The mask is tested first, so a handler is called just for the event types it asked
            // for. A handler that returns false leaves the event to the next one.
            if (maskContains(monitor->mask, event.type) && monitor->handler(event)) return true;
        }
        return false;
    }
    std::size_t installed() const { return monitors_.size(); }

private:
    struct Monitor {
        EventMask mask;
        std::function<bool(const Event&)> handler;
    };
    std::vector<std::shared_ptr<Monitor>> monitors_;
};

Event key(std::uint16_t code, ModifierFlags modifiers = 0) {
    return Event{.type = EventType::keyDown, .modifierFlags = modifiers, .keyCode = code};
}
// Space has a fixed name; letters take the keyboard layout's character.
constexpr std::uint16_t kSpaceKey = 49;

// The placeholder, the single monitor and the shared registry must change together when a
// recording starts, and all go back when it stops.
TEST(RecorderFieldTest, PlaceholdersAndSize) {
    FakeMonitors monitors;
    ShortcutRecorderField field(monitors);
    EXPECT_EQ(field.size(), QSize(160, 24));
    EXPECT_EQ(field.sizeHint().width(), 160);
    field.setMinimumWidth(220);
    EXPECT_EQ(field.sizeHint().width(), 220);
    EXPECT_EQ(field.placeholderText(), QString("Record Shortcut"));
    field.startRecording();
    EXPECT_EQ(field.placeholderText(), QString::fromUtf8("Record shortcut\u2026"));
    EXPECT_EQ(monitors.installed(), 1u);
    EXPECT_TRUE(ShortcutRecording::isAnyRecording());
    field.stopRecording();
    EXPECT_EQ(field.placeholderText(), QString("Record Shortcut"));
    EXPECT_EQ(monitors.installed(), 0u);
    EXPECT_FALSE(ShortcutRecording::isAnyRecording());
}

// Two steps inside the quiet time form one shortcut, which is reported once as a whole and not
// step by step.
TEST(RecorderFieldTest, StepsShowProgressAndTheQuietTimeCommitsOnce) {
    FakeMonitors monitors;
    ShortcutRecorderField field(monitors);
    std::vector<std::optional<DiscreteShortcut>> reported;
    field.onShortcutChange = [&](const std::optional<DiscreteShortcut>& s) { reported.push_back(s); };
    // Replaces the default of one second, so the test hardly has to wait.
    field.recordingTimeout = std::chrono::milliseconds(5);
    field.startRecording();
    EXPECT_TRUE(monitors.deliver(key(kSpaceKey, kCommand)));
    EXPECT_TRUE(monitors.deliver(key(kSpaceKey)));
    // The trailing ellipsis marks a recording that is still open; it is gone from the text once
    // the shortcut is committed.
    EXPECT_EQ(field.text(), QString::fromUtf8("\u2318Space Space \u2026"));
    EXPECT_TRUE(field.timeoutPending());
    // The quiet time is a QTimer and fires only while the event loop runs, so the loop below keeps
    // processing events. The limit of ten seconds turns a recording that never ends into a failed
    // check instead of a hang.
    const QDeadlineTimer patience(10'000);
    while (field.isRecording() && !patience.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_FALSE(field.isRecording());
    const DiscreteShortcut expected({Step::key(kSpaceKey, kCommand), Step::key(kSpaceKey, 0)});
    // Comparing the whole list checks the value and also that there was exactly one report.
    EXPECT_EQ(reported, (std::vector<std::optional<DiscreteShortcut>>{expected}));
    EXPECT_EQ(field.text(), QString::fromUtf8("\u2318Space Space"));
    // isHidden reads the widget's own hidden flag, so it is meaningful although the field is never
    // put on screen; isVisible would be false here in either case.
    EXPECT_FALSE(field.cancelButton().isHidden());
    EXPECT_FALSE(monitors.deliver(key(kSpaceKey))) << "not recording: events pass";
}

TEST(RecorderFieldTest, EscapeKeepsDeleteClearsSilentProgrammaticChanges) {
    FakeMonitors monitors;
    ShortcutRecorderField field(monitors);
    int calls = 0;
    // Starts out filled, so the empty value checked at the end can come only from the callback.
    std::optional<DiscreteShortcut> last = DiscreteShortcut::key(1, 0);
    field.onShortcutChange = [&](const std::optional<DiscreteShortcut>& s) {
        ++calls;
        last = s;
    };
    field.setShortcut(DiscreteShortcut::key(kSpaceKey, kCommand));
    EXPECT_EQ(calls, 0);
    field.startRecording();
    EXPECT_EQ(field.text(), QString::fromUtf8("\u2318Space")) << "shown until the first step";
    // This step is pending when Escape arrives and has to be dropped in favour of the earlier
    // shortcut.
    monitors.deliver(key(kSpaceKey, kOption));
    monitors.deliver(key(kEscapeKeyCode));
    EXPECT_FALSE(field.isRecording());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(field.shortcut(), DiscreteShortcut::key(kSpaceKey, kCommand));
    EXPECT_EQ(field.text(), QString::fromUtf8("\u2318Space"));
    field.startRecording();
    monitors.deliver(key(kDeleteKeyCode));
    // The one call comes from Delete, since neither setShortcut nor Escape reported anything.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, std::nullopt);
    EXPECT_TRUE(field.text().isEmpty());
    EXPECT_TRUE(field.cancelButton().isHidden());
}

TEST(RecorderFieldTest, OneFieldRecordsAtATime) {
    FakeMonitors monitors;
    ShortcutRecorderField first(monitors);
    ShortcutRecorderField second(monitors);
    int firstCalls = 0;
    first.onShortcutChange = [&](const std::optional<DiscreteShortcut>&) { ++firstCalls; };
    first.startRecording();
    monitors.deliver(key(kSpaceKey, kCommand));
    second.startRecording();
    EXPECT_FALSE(first.isRecording());
    EXPECT_TRUE(second.isRecording());
    EXPECT_EQ(firstCalls, 0) << "cancelled, not committed";
    EXPECT_EQ(first.shortcut(), std::nullopt);
    // The cancelled field has taken its monitor out, so only that of the second field is left.
    EXPECT_EQ(monitors.installed(), 1u);
    {
        // Starting this third field cancels the second. Its destructor then has to leave the
        // registry and remove the monitor, or the two checks below would still find a recording.
        ShortcutRecorderField gone(monitors);
        gone.startRecording();
    }
    EXPECT_FALSE(ShortcutRecording::isAnyRecording()) << "a destroyed field no longer counts";
    EXPECT_EQ(monitors.installed(), 0u);
}

// Switching the style moves the same shortcut from the line edit's text to the label, without
// setting it again.
TEST(RecorderFieldTest, CompactStyleShowsALabelWithTheTextAsTooltip) {
    FakeMonitors monitors;
    ShortcutRecorderField field(monitors);
    field.setShortcut(DiscreteShortcut(DiscreteKind::scroll(ScrollDirection::up), kCommand));
    EXPECT_TRUE(field.compactLabel().isHidden());
    EXPECT_EQ(field.text(), QString::fromUtf8("\u2318Scroll Up"));
    field.setLabelStyle(ShortcutLabelStyle::compact);
    EXPECT_FALSE(field.compactLabel().isHidden());
    EXPECT_TRUE(field.text().isEmpty());
    EXPECT_EQ(field.toolTip(), QString::fromUtf8("\u2318Scroll Up"));
    EXPECT_EQ(field.compactLabel().elements(),
              (std::vector<ShortcutDisplayElement>{ShortcutDisplayElement::text("\u2318"),
                                                   ShortcutDisplayElement::symbol("arrow.up", "Scroll Up")}));
}

// Covers both ways to a continuous shortcut: a gesture while recording, then a pick from the kind
// menu without any recording.
TEST(ContinuousRecorderFieldTest, ChevronMenuAndGestures) {
    FakeMonitors monitors;
    ContinuousShortcutRecorderField field(monitors);
    std::vector<std::optional<ContinuousShortcut>> reported;
    field.onShortcutChange = [&](const std::optional<ContinuousShortcut>& s) { reported.push_back(s); };
    EXPECT_EQ(field.placeholderText(), QString("Record Continuous"));
    EXPECT_FALSE(field.chevronButton().isHidden());
    field.startRecording();
    EXPECT_EQ(field.placeholderText(), QString::fromUtf8("Scroll / pinch / rotate\u2026"));
    EXPECT_FALSE(field.chevronButton().isEnabled());
    // A pinch of 0.04 records nothing; reaching 0.05 records and ends.
    monitors.deliver(Event{.type = EventType::magnify, .magnification = 0.04, .phase = kPhaseBegan});
    EXPECT_TRUE(field.isRecording());
    // The amounts of one gesture add up: 0.04 and then 0.01 reach 0.05, though neither does so
    // alone.
    monitors.deliver(Event{.type = EventType::magnify, .magnification = 0.01, .phase = kPhaseChanged});
    EXPECT_FALSE(field.isRecording());
    EXPECT_TRUE(field.chevronButton().isEnabled());
    EXPECT_TRUE(field.chevronButton().isHidden()) << "hidden while a shortcut is shown";
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], ContinuousShortcut(ContinuousKind::gesture(ContinuousKind::Case::pinchOut), 0, 0));

    // The menu: "Rotate CCW" with no shortcut and a last sensitivity of 1.7 gives 1.
    field.setShortcut(std::nullopt);
    field.setLastSensitivity(1.7);
    std::unique_ptr<QMenu> menu(field.makeKindMenu());
    QStringList groups;
    QAction* rotateCCW = nullptr;
    for (QAction* group : menu->actions()) {
        groups << group->text();
        // The loop relies on each top entry having a submenu, as menu() is null for a plain
        // action.
        for (QAction* item : group->menu()->actions()) {
            EXPECT_TRUE(item->icon().isNull()) << "text style: no images";
            if (item->text() == "Rotate CCW") rotateCCW = item;
        }
    }
    EXPECT_EQ(groups, (QStringList{"Pinch", "Rotate", "Scroll"}));
    ASSERT_NE(rotateCCW, nullptr);
    // Triggering the action stands in for a click, so the menu need not be opened.
    rotateCCW->trigger();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1],
              ContinuousShortcut(ContinuousKind::gesture(ContinuousKind::Case::rotateCounterClockwise), 0, 1.0));
}

}  // namespace recorder_field_test
}  // namespace
}  // namespace velthor::keystrel::qt
