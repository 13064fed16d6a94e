/*
 * Checks both recorder views against values owned by the tests, which makes each write to the
 * caller's side visible. Input reaches a recording field through a small monitor host, and the
 * field's change arrives in the owned value only after the event loop has run. Host and owned
 * value are declared before the view in each test, since the view refers to both for as long as it
 * lives.
 */
#include "keystrel/qt/recorder_views.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QGraphicsOpacityEffect>

#include <memory>
#include <vector>

#include "keystrel/qt/sensitivity_slider.hpp"

// The QApplication is made by the environment of this test program
// (key_mapping_test.cpp).

namespace velthor::keystrel::qt {
namespace {
namespace recorder_views_test {

// Keeps handlers and calls them, but ignores the event mask and the handlers' answers, so each
// handler gets every event.
class NoMonitors final : public EventMonitorHost {
public:
    Token install(EventMask, std::function<bool(const Event&)> handler) override {
        // std::function objects cannot be compared with each other, so each one is put behind a
        // shared pointer whose address identifies it in remove.
        handlers_.push_back(std::make_shared<std::function<bool(const Event&)>>(std::move(handler)));
        return handlers_.back();
    }
    void remove(const Token& token) override {
        std::erase_if(handlers_, [&](const auto& h) { return h == token; });
    }
    void deliver(const Event& event) {
        // A copy, because a handler that ends its recording removes itself from the list during
        // the loop.
        const auto handlers = handlers_;
        for (const auto& h : handlers) (*h)(event);
    }

private:
    std::vector<std::shared_ptr<std::function<bool(const Event&)>>> handlers_;
};

// A continuous shortcut owned by the test, counting writes.
struct OwnedContinuous {
    std::optional<ContinuousShortcut> value;
    int writes = 0;
    ValueBinding<std::optional<ContinuousShortcut>> binding() {
        // Both lambdas hold a pointer to this object, so it must stay in place and outlive the
        // view that got the binding.
        return {.get = [this] { return value; },
                .set = [this](std::optional<ContinuousShortcut> v) {
                    value = v;
                    // Counts each call of the setter, even one that stores an equal value, so
                    // needless writes show up.
                    ++writes;
                }};
    }
};

const ContinuousKind kUp = ContinuousKind::scroll(ScrollDirection::up);

TEST(RecorderViewsTest, ADisabledViewIsHalfOpaqueAndItsFieldRefusesInput) {
    NoMonitors monitors;
    std::optional<DiscreteShortcut> owned;
    ShortcutRecorderView view(monitors, {.get = [&] { return owned; }, .set = [&](auto v) { owned = v; }});
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view.graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_DOUBLE_EQ(effect->opacity(), 1.0);
    // No update is called here: the view's change event alone lowers the opacity of the effect
    // fetched above, and Qt disables the child field along with its parent.
    view.setEnabled(false);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.5);
    EXPECT_FALSE(view.field().isEnabled());
}

TEST(RecorderViewsTest, StoredSensitivitySnapsOnceInTheDiscreteModeOnly) {
    NoMonitors monitors;
    OwnedContinuous discrete{.value = ContinuousShortcut(kUp, kCommand, 0.37)};
    ContinuousShortcutRecorderView snapping(monitors, discrete.binding());
    EXPECT_EQ(discrete.writes, 0) << "normalised when shown, not when made";
    // Showing the view runs its first normalising update: 0.37 lies nearest to the stop 0.25,
    // which is written back.
    snapping.show();
    EXPECT_EQ(discrete.value, ContinuousShortcut(kUp, kCommand, 0.25));
    // The value now sits on its stop, so this pass must leave the count at one.
    snapping.update();
    EXPECT_EQ(discrete.writes, 1);
    EXPECT_DOUBLE_EQ(snapping.sensitivity(), 0.25);

    OwnedContinuous free{.value = ContinuousShortcut(kUp, 0, 0.37)};
    ContinuousShortcutRecorderView continuous(monitors, free.binding());
    // Has to come before show, which would otherwise snap the value in the default discrete mode.
    continuous.setSensitivityMode(SensitivityMode::continuous);
    continuous.show();
    EXPECT_EQ(free.writes, 0);
    EXPECT_EQ(free.value, ContinuousShortcut(kUp, 0, 0.37)) << "the continuous mode keeps it";
    EXPECT_DOUBLE_EQ(continuous.sensitivity(), 0.37);
}

TEST(RecorderViewsTest, SliderWithoutAShortcutFeedsTheNextRecording) {
    NoMonitors monitors;
    OwnedContinuous owned;
    ContinuousShortcutRecorderView view(monitors, owned.binding());
    // 0.75 is a stop and stays as it is. The view keeps it and hands it to the field as the
    // sensitivity for the next recording.
    view.slider().moveTo(0.75);
    EXPECT_EQ(owned.writes, 0) << "no shortcut: only the slider's state changes";
    EXPECT_DOUBLE_EQ(view.sensitivity(), 0.75);
    view.field().startRecording();
    // One scroll event with a vertical delta of 6 is enough to record the upward scroll.
    monitors.deliver(Event{.type = EventType::scrollWheel, .scrollingDeltaY = 6, .phase = kPhaseBegan});
    EXPECT_EQ(owned.writes, 0) << "the binding is written one turn later";
    // Runs the zero timer that carries the field's change to the binding.
    QCoreApplication::processEvents();
    EXPECT_EQ(owned.value, ContinuousShortcut(kUp, 0, 0.75));
    // With a shortcut, a slider move rewrites it with the new sensitivity.
    view.update();
    view.slider().moveTo(0.3);
    // 0.3 snaps to 0.25 and is written directly by the slider's move, so no event processing is
    // needed.
    EXPECT_EQ(owned.value, ContinuousShortcut(kUp, 0, 0.25));
}

TEST(RecorderViewsTest, OutsideChangesWaitUntilTheRecordingEnds) {
    NoMonitors monitors;
    std::optional<DiscreteShortcut> owned;
    ShortcutRecorderView view(monitors, {.get = [&] { return owned; }, .set = [&](auto v) { owned = v; }});
    view.field().startRecording();
    owned = DiscreteShortcut::key(36, kCommand);
    view.update();
    EXPECT_EQ(view.field().shortcut(), std::nullopt);
    view.field().stopRecording();
    // The update made during the recording was skipped and not queued, so the value arrives only
    // with this one.
    view.update();
    EXPECT_EQ(view.field().shortcut(), DiscreteShortcut::key(36, kCommand));
    view.settings().placeholderText = "Press keys";
    // Editing the settings changes only the stored copy; the field takes it over in an update.
    view.update();
    owned.reset();
    view.update();
    EXPECT_EQ(view.field().placeholderText(), QString("Press keys"));
}

TEST(RecorderViewsTest, SliderPositionsAndCaption) {
    NoMonitors monitors;
    OwnedContinuous owned;
    ContinuousShortcutRecorderView view(monitors, owned.binding());
    EXPECT_EQ(view.slider().size(), QSize(130, 18));
    EXPECT_TRUE(qobject_cast<QVBoxLayout*>(view.layout()) != nullptr);
    for (const auto position : {SensitivityPosition::left, SensitivityPosition::right}) {
        view.setSensitivityPosition(position);
        // Fetched anew on each turn, because a change of position deletes the previous layout.
        auto* row = qobject_cast<QHBoxLayout*>(view.layout());
        ASSERT_NE(row, nullptr);
        // The first item in the row shows the order: the slider for the left position, the field
        // for the right.
        QWidget* first = row->itemAt(0)->widget();
        EXPECT_EQ(first, position == SensitivityPosition::left ? static_cast<QWidget*>(&view.slider())
                                                                : static_cast<QWidget*>(&view.field()));
    }
}

}  // namespace recorder_views_test
}  // namespace
}  // namespace velthor::keystrel::qt
