#include "keystrel/qt/key_mapping.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWheelEvent>

#include <cstdlib>
#include <memory>

#include "keystrel/qt/xkb_layout.hpp"
#include "platform/testing/offscreen_qt_application.hpp"

namespace velthor::keystrel::qt {
namespace {
namespace key_mapping_test {

[[maybe_unused]] const auto* const kQtEnvironment = platform::testing::registerOffscreenQtApplication("velthor_Keystrel_qt");

Event mapped(const QEvent& event) {
    const auto events = eventsFromQt(event);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? Event{} : events.front();
}

TEST(KeyMappingTest, ScanCodeFirstQtKeyAsFallback) {
    // Backspace with Ctrl, X11 key code 22: Delete with the command flag.
    const QKeyEvent backspace(QEvent::KeyPress, Qt::Key_Backspace, Qt::ControlModifier, 22, 0, 0);
    const auto event = mapped(backspace);
    EXPECT_EQ(event.type, EventType::keyDown);
    EXPECT_EQ(event.keyCode, 51);
    EXPECT_EQ(event.modifierFlags, kCommand);

    // Scan code 0: the Qt key decides.
    EXPECT_EQ(mapped(QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 0, 0, 0)).keyCode, 0);
    EXPECT_EQ(mapped(QKeyEvent(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier, 0, 0, 0)).keyCode, 96);
    // The scan code names the physical key whatever the layout's letter (AZERTY "a" on the Q key).
    EXPECT_EQ(mapped(QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 24, 0, 0)).keyCode, 12);

    // Keypad Enter by scan code (evdev 96) and by Qt key.
    EXPECT_EQ(mapped(QKeyEvent(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier, 104, 0, 0)).keyCode, 76);
    const auto enter = mapped(QKeyEvent(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier, 0, 0, 0));
    EXPECT_EQ(enter.keyCode, 76);
    EXPECT_EQ(enter.modifierFlags, 0u);  // the keypad flag never reaches a shortcut
    EXPECT_EQ(mapped(QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, 36, 0, 0)).keyCode, 36);
    EXPECT_EQ(mapped(QKeyEvent(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier, 119, 0, 0)).keyCode, 117);

    EXPECT_EQ(modifierFlags(Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier),
              kShift | kCommand | kOption | kControl);
    // A modifier key alone is a modifier change, never a key press; it names
    // the modifier key (a lone Shift tap is told by it) and carries the
    // modifiers after the change, as the X server reports the state before it.
    struct ModifierCase {
        QEvent::Type type;
        Qt::Key key;
        Qt::KeyboardModifiers before;
        quint32 scanCode;
        std::uint16_t keyCode;
        ModifierFlags flags;
    };
    const ModifierCase modifiers[] = {
        {QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 50, 56, kShift},         // left Shift down
        {QEvent::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier, 50, 56, 0},         // and up
        {QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 62, 60, kShift},         // right Shift
        {QEvent::KeyPress, Qt::Key_Shift, Qt::ControlModifier, 50, 56, kShift | kCommand},
        {QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier, 37, 59, kCommand},     // left Ctrl
        {QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 0, 56, kShift},          // no scan code: left Shift
    };
    for (const auto& c : modifiers) {
        const auto event = mapped(QKeyEvent(c.type, c.key, c.before, c.scanCode, 0, 0));
        EXPECT_EQ(event.type, EventType::flagsChanged) << c.scanCode;
        EXPECT_EQ(event.keyCode, c.keyCode) << c.scanCode;
        EXPECT_EQ(event.modifierFlags, c.flags) << c.scanCode;
    }
    EXPECT_TRUE(eventsFromQt(QKeyEvent(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, 0, 0, 0)).empty());
}

// A modifier key's own event carries its key code and the modifiers after it,
// whatever state X11 reported (the state before the event): a lone Shift tap
// reads as Shift down with only Shift held, then up with nothing held.
TEST(KeyMappingTest, ModifierKeysCarryTheirCodeAndTheStateAfterTheChange) {
    struct Case {
        const char* name;
        QEvent::Type type;
        int key;
        Qt::KeyboardModifiers reported;
        quint32 scanCode;
        std::uint16_t keyCode;
        ModifierFlags flags;
    };
    const Case cases[] = {
        {"left Shift down, state before", QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 50, 56, kShift},
        {"left Shift up, state before", QEvent::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier, 50, 56, 0},
        {"left Shift down, state after", QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 50, 56, kShift},
        {"left Shift up, state after", QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier, 50, 56, 0},
        {"right Shift down", QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 62, 60, kShift},
        {"Shift without a scan code", QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 0, 56, kShift},
        {"Shift up while Ctrl stays held", QEvent::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier | Qt::ControlModifier,
         50, 56, kCommand},
        {"Ctrl down", QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier, 0, 0, kCommand},
        {"Alt down with Shift held", QEvent::KeyPress, Qt::Key_Alt, Qt::ShiftModifier, 0, 0, kShift | kOption},
        {"Super up", QEvent::KeyRelease, Qt::Key_Super_L, Qt::MetaModifier, 0, 0, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto event = mapped(QKeyEvent(each.type, each.key, each.reported, each.scanCode, 0, 0));
        EXPECT_EQ(event.type, EventType::flagsChanged);
        EXPECT_EQ(event.keyCode, each.keyCode);
        EXPECT_EQ(event.modifierFlags, each.flags);
    }
}

TEST(KeyMappingTest, TableRoundTripsEveryTextFormKey) {
    for (const std::uint16_t code : {0, 1, 12, 36, 48, 49, 50, 51, 53, 76, 96, 115, 117, 119, 122, 126}) {
        const auto scan = scanCodeForMacKeyCode(code);
        ASSERT_TRUE(scan) << code;
        EXPECT_EQ(macKeyCodeForScanCode(*scan), code);
    }
}

TEST(KeyMappingTest, WheelDirectionsAndPhases) {
    const QWheelEvent up(QPointF(1, 1), QPointF(1, 1), QPoint(0, 0), QPoint(0, 120), Qt::NoButton, Qt::AltModifier,
                         Qt::NoScrollPhase, false);
    const auto event = mapped(up);
    EXPECT_EQ(event.type, EventType::scrollWheel);
    EXPECT_EQ(event.scrollingDeltaY, 1.0);
    EXPECT_EQ(event.modifierFlags, kOption);
    EXPECT_EQ(scrollDirection(event.scrollingDeltaX, event.scrollingDeltaY), ScrollDirection::up);
    const QWheelEvent momentum(QPointF(1, 1), QPointF(1, 1), QPoint(0, -7), QPoint(0, -30), Qt::NoButton,
                               Qt::NoModifier, Qt::ScrollMomentum, false);
    EXPECT_NE(mapped(momentum).momentumPhase, kPhaseNone);
    EXPECT_EQ(mapped(momentum).scrollingDeltaY, -7.0);
}

TEST(XkbLayoutTest, LayoutCharactersComeFromXkbcommon) {
    const auto french = XkbLayout::make({.rules = "evdev", .model = "pc105", .layout = "fr", .variant = "", .options = ""});
    ASSERT_NE(french, nullptr);
    EXPECT_EQ(french->character(0), "q");   // the A position prints q on AZERTY
    EXPECT_EQ(french->character(12), "a");
    const auto us = XkbLayout::make({.rules = "evdev", .model = "pc105", .layout = "us", .variant = "", .options = ""});
    ASSERT_NE(us, nullptr);
    EXPECT_EQ(us->character(0), "a");
    EXPECT_EQ(us->character(50), "`");
    EXPECT_EQ(us->character(0xFFFF), std::nullopt);
}

}  // namespace key_mapping_test
}  // namespace
}  // namespace velthor::keystrel::qt
