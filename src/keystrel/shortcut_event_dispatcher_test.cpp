/*
 * Checks the dispatcher and OnShortcut against fakes for the window system, the recorder and the
 * scheduler. RecordingHost keeps the installed handler, and deliver passes events through it, so
 * the tests see the order of calls, the fate of each event and how often the monitor came and
 * went. The sense of deliver is the reverse of dispatch: true means that the application still
 * gets the event.
 */
#include "keystrel/shortcut_event_dispatcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keystrel/shortcut_recording.hpp"
#include "keystrel/testing/fake_scheduler.hpp"

namespace velthor::keystrel {
namespace {
namespace dispatcher_test {

using R = ShortcutMatchResult;

// A monitor host that records installs and delivers events like the window
// system: only the monitored types reach the monitor.
class RecordingHost final : public EventMonitorHost {
public:
    Token install(EventMask mask, std::function<bool(const Event&)> handler) override {
        ++installs;
        this->mask = mask;
        this->handler = std::move(handler);
        auto token = std::make_shared<int>(installs);
        // Only a weak pointer is kept, so the host does not prolong the token's life beyond that
        // of its owner.
        live = token;
        return token;
    }
    void remove(const Token& token) override {
        ++removals;
        // The token of an earlier install would count as a removal but leave the current handler
        // in place.
        if (token == live.lock()) handler = nullptr;
    }
    // Whether the application still gets the event.
    bool deliver(const Event& event) {
        if (!handler || !maskContains(mask, event.type)) return true;
        return !handler(event);
    }

    int installs = 0;
    int removals = 0;
    EventMask mask = 0;
    std::function<bool(const Event&)> handler;
    std::weak_ptr<void> live;
};

// Only counts the cancels and does not end its own recording, so the test has to call end for it.
class Recorder final : public ActiveShortcutRecorder {
public:
    void cancelRecording() override { ++cancels; }
    int cancels = 0;
};

// The type stays at the default of Event, which must be in the dispatcher's mask for these events
// to reach a handler.
Event key(std::uint16_t code, ModifierFlags flags = 0) {
    Event e;
    e.keyCode = code;
    e.modifierFlags = flags;
    return e;
}

TEST(ShortcutEventDispatcherTest, OrderReplacementAndMonitorLifetime) {
    RecordingHost host;
    ShortcutEventDispatcher dispatcher(host);
    std::string calls;
    dispatcher.addHandler("A", [&](const Event&) { calls += 'A'; return R::fired(); });
    dispatcher.addHandler("B", [&](const Event&) { calls += 'B'; return R::ignored(); });
    EXPECT_FALSE(host.deliver(key(1)));  // A fired: swallowed, and B still ran first
    EXPECT_EQ(calls, "BA");

    // The lower-case letter tells the new handler from the old one. With advanced(false) neither
    // handler consumes the event, so it now passes.
    dispatcher.addHandler("A", [&](const Event&) { calls += 'a'; return R::advanced(false); });
    calls.clear();
    EXPECT_TRUE(host.deliver(key(1)));
    EXPECT_EQ(calls, "Ba");  // replaced in place
    EXPECT_EQ(host.installs, 1);

    // Key-up and modifier changes are outside the mask the dispatcher asked for, so the host does
    // not hand them to the monitor.
    Event keyUp = key(1);
    keyUp.type = EventType::keyUp;
    Event flags = key(1);
    flags.type = EventType::flagsChanged;
    calls.clear();
    EXPECT_TRUE(host.deliver(keyUp));
    EXPECT_TRUE(host.deliver(flags));
    EXPECT_EQ(calls, "");

    dispatcher.removeHandler("unknown");
    dispatcher.removeHandler("A");
    // B is still registered, so the monitor has to stay until it goes as well.
    EXPECT_TRUE(dispatcher.hasMonitor());
    dispatcher.removeHandler("B");
    EXPECT_FALSE(dispatcher.hasMonitor());
    EXPECT_EQ(host.removals, 1);
    // The list was empty, so this needs a second install. The result advanced(true) swallows the
    // event although nothing has fired.
    dispatcher.addHandler("C", [](const Event&) { return R::advanced(true); });
    EXPECT_EQ(host.installs, 2);
    EXPECT_FALSE(host.deliver(key(2)));
}

TEST(ShortcutEventDispatcherTest, NothingFiresWhileARecorderRecords) {
    RecordingHost host;
    ShortcutEventDispatcher dispatcher(host);
    int called = 0;
    dispatcher.addHandler("A", [&](const Event&) { ++called; return R::fired(); });
    Recorder first;
    Recorder second;
    ShortcutRecording::begin(first);
    // The handler would have fired and swallowed this event, but dispatch returns before it calls
    // any handler.
    EXPECT_TRUE(host.deliver(key(1)));
    EXPECT_EQ(called, 0);
    ShortcutRecording::begin(second);  // cancels the first
    EXPECT_EQ(first.cancels, 1);
    ShortcutRecording::end(first);     // what the cancelled field does
    ShortcutRecording::end(second);
    EXPECT_FALSE(host.deliver(key(1)));
    EXPECT_EQ(called, 1);
}

TEST(ShortcutEventDispatcherTest, HandlersChangedDuringDispatchApplyFromTheNextEvent) {
    RecordingHost host;
    ShortcutEventDispatcher dispatcher(host);
    int late = 0;
    dispatcher.addHandler("A", [&](const Event&) {
        dispatcher.removeHandler("A");
        dispatcher.addHandler("L", [&](const Event&) { ++late; return R::ignored(); });
        return R::ignored();
    });
    EXPECT_TRUE(host.deliver(key(1)));
    // L is missing from the copy made for the first event, so it stays silent until the second.
    EXPECT_EQ(late, 0);
    EXPECT_TRUE(host.deliver(key(1)));
    EXPECT_EQ(late, 1);
}

TEST(OnShortcutTest, RegistersWhileShownAndRunsTheLatestAction) {
    testing::FakeScheduler scheduler;
    RecordingHost host;
    ShortcutEventDispatcher dispatcher(host);
    std::string ran;
    // Without a shortcut, show registers nothing, but it is remembered, so the later setShortcut
    // registers at once.
    OnShortcut modifier(dispatcher, std::nullopt, [&] { ran += '1'; }, scheduler);
    modifier.show();
    EXPECT_EQ(dispatcher.handlerCount(), 0u);
    modifier.setShortcut(Shortcut(DiscreteShortcut::key(1, kCommand)));
    EXPECT_EQ(dispatcher.handlerCount(), 1u);
    modifier.setShortcut(Shortcut(DiscreteShortcut::key(2, kCommand)));
    // The count stays at 1 because the old registration is removed before the new one is added
    // under the same identifier.
    EXPECT_EQ(dispatcher.handlerCount(), 1u);
    modifier.setAction([&] { ran += '2'; });
    // Key 1 belongs to the replaced shortcut and must pass; key 2 fires and runs the action set
    // last.
    EXPECT_TRUE(host.deliver(key(1, kCommand)));
    EXPECT_FALSE(host.deliver(key(2, kCommand)));
    EXPECT_EQ(ran, "2");
    modifier.setShortcut(std::nullopt);
    EXPECT_EQ(dispatcher.handlerCount(), 0u);
    EXPECT_FALSE(dispatcher.hasMonitor());

    // A continuous shortcut acts per firing; throttled events are swallowed silently.
    int fired = 0;
    OnShortcut scroll(dispatcher, Shortcut(ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), 0, 0)),
                      [&] { ++fired; }, scheduler);
    scroll.show();
    Event wheel;
    wheel.type = EventType::scrollWheel;
    wheel.scrollingDeltaY = 2;
    wheel.phase = kPhaseChanged;
    EXPECT_FALSE(host.deliver(wheel));
    // The fake scheduler has not moved on, so the matcher is not yet armed again: this event is
    // swallowed but does not count as a firing.
    EXPECT_FALSE(host.deliver(wheel));
    EXPECT_EQ(fired, 1);
    scroll.hide();
    EXPECT_EQ(scheduler.pending(), 0u);  // the reset cancelled the re-arm
}

}  // namespace dispatcher_test
}  // namespace
}  // namespace velthor::keystrel
