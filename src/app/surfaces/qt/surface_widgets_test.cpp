// Offscreen tests of the search field, the HUD card panel and the approver window.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/surfaces/qt/approval_hud.hpp"
#include "app/approver/testing/approver_fixtures.hpp"
#include "app/surfaces/qt/approver_window.hpp"
#include "app/surfaces/qt/error_presentation.hpp"
#include "app/surfaces/qt/keyboard_owner.hpp"
#include "app/surfaces/qt/reference_search_field.hpp"
#include "app/surfaces/qt/shared_views.hpp"
#include "platform/testing/offscreen_qt_application.hpp"

namespace velthor::app::surfaces::qt {
namespace {
namespace surface_widgets_test {

[[maybe_unused]] const auto* const kSurfacesQtEnvironment = platform::testing::registerOffscreenQtApplication("velthor_app_surfaces_qt");

// Records what the keyboard owner is told.
struct RecordingKeyboardOwner final : SurfaceKeyboardOwner {
    std::vector<std::string> calls;
    void activate(QWidget*) override { calls.push_back("activate"); }
    void deactivate() override { calls.push_back("deactivate"); }
};

TEST(SurfaceWidgetsTest, SearchFieldReportsEditsAndKeepsTheCaretOnEqualUpdates) {
    std::vector<std::string> queries;
    QWidget window;
    auto* field = new ReferenceSearchField([&](const std::string& query) { queries.push_back(query); }, &window);
    (new QVBoxLayout(&window))->addWidget(field);
    EXPECT_EQ(field->objectName(), "reference.search");
    EXPECT_EQ(field->placeholderText(), "Search all accessible items");

    // Shown with three letters in the active window: focused, caret at the end.
    field->setQuery("abc");
    EXPECT_TRUE(queries.empty());  // writing the bound text reports nothing
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::qWait(1);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->cursorPosition(), 3);
    EXPECT_FALSE(field->hasSelectedText());

    // Each key click reports the new text at once.
    QTest::keyClicks(field, "de");
    EXPECT_EQ(queries, (std::vector<std::string>{"abcd", "abcde"}));

    // An equal value does not rewrite the field: caret and selection stay.
    field->setCursorPosition(1);
    field->setQuery("abcde");
    EXPECT_EQ(field->cursorPosition(), 1);
    field->setSelection(0, 2);
    field->setQuery("abcde");
    EXPECT_EQ(field->selectedText(), "ab");
    // A new value is written.
    field->setQuery("xyz");
    EXPECT_EQ(field->text(), "xyz");
    EXPECT_EQ(queries.size(), 2u);
}

TEST(SurfaceWidgetsTest, SearchFieldInAnInactiveWindowTakesNoFocus) {
    QWidget back;
    QWidget front;
    back.show();
    front.show();
    QApplication::setActiveWindow(&front);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&front));
    // The field appears in the window behind the active one.
    auto* field = new ReferenceSearchField({}, &back);
    field->show();
    QTest::qWait(1);
    ASSERT_FALSE(back.isActiveWindow());
    EXPECT_FALSE(field->hasFocus());
    EXPECT_NE(QApplication::focusWidget(), field);
}

// A card content whose preferred size the test sets.
class SizedContent final : public QWidget {
public:
    QSize sizeHint() const override { return hint; }
    QSize minimumSizeHint() const override { return minimum; }
    QSize hint{300, 150};
    QSize minimum{0, 0};
};

// Counts the resizes of a window.
class ResizeCounter final : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            ++count;
        }
        return false;
    }
};

TEST(SurfaceWidgetsTest, HUDResizeIsRoundedCoalescedAndIgnoresBadSizes) {
    auto* content = new SizedContent;
    ApprovalHUD hud(content, nullptr);
    EXPECT_EQ(hud.window()->size(), QSize(380, 230));  // sized to the content at construction

    hud.sizeChanged(300.2, 150.0);
    QTest::qWait(1);
    EXPECT_EQ(hud.window()->size(), QSize(381, 230));

    const double inf = std::numeric_limits<double>::infinity();
    for (auto [w, h] : {std::pair{0.0, 100.0}, {-5.0, 100.0}, {std::nan(""), 100.0}, {100.0, inf}, {100.0, 0.0}}) {
        hud.sizeChanged(w, h);
        QTest::qWait(1);
        EXPECT_EQ(hud.window()->size(), QSize(381, 230)) << w << " x " << h;
    }

    // Resize events reach a shown window at once.
    hud.show(nullptr);
    ResizeCounter counter;
    hud.window()->installEventFilter(&counter);
    for (int i = 1; i <= 5; ++i) {
        hud.sizeChanged(200 + i, 100 + i);
    }
    EXPECT_EQ(counter.count, 0);  // nothing before the next turn
    QTest::qWait(1);
    EXPECT_EQ(counter.count, 1);
    EXPECT_EQ(hud.window()->size(), QSize(285, 185));
    hud.sizeChanged(205, 105);  // the same size again: no resize
    QTest::qWait(1);
    EXPECT_EQ(counter.count, 1);
    hud.window()->hide();
}

TEST(SurfaceWidgetsTest, HUDNeverSizesTheCardBelowItsMinimum) {
    // A card that cannot be narrower than its minimum would be cut off at the
    // card's edge (its right-most button outside the card).
    auto* content = new SizedContent;
    content->minimum = QSize(360, 120);
    ApprovalHUD hud(content, nullptr);
    EXPECT_EQ(hud.window()->size(), QSize(440, 230));
    content->hint = QSize(300, 200);
    hud.show(nullptr);
    EXPECT_EQ(hud.window()->size(), QSize(440, 280));
    content->minimum = QSize(200, 250);
    hud.show(nullptr);
    EXPECT_EQ(hud.window()->size(), QSize(380, 330));
    hud.window()->hide();
}

TEST(SurfaceWidgetsTest, HUDShowsPlacedAtTheTopOfTheAvailableAreaAndActivatesItsOwner) {
    RecordingKeyboardOwner owner;
    auto* content = new SizedContent;
    ApprovalHUD hud(content, &owner);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect available = screen->availableGeometry();

    hud.show(screen);
    QWidget* panel = hud.window();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(panel->pos(), QPoint(available.x() + (available.width() - 380) / 2, available.top() - 28));
    EXPECT_EQ(owner.calls, std::vector<std::string>{"activate"});

    // A later size on the known screen places the panel again.
    hud.sizeChanged(500, 300);
    QTest::qWait(1);
    EXPECT_EQ(panel->pos(), QPoint(available.x() + (available.width() - 580) / 2, available.top() - 28));

    // Showing on no screen sizes and shows without moving.
    panel->move(5, 6);
    hud.show(nullptr);
    EXPECT_EQ(panel->pos(), QPoint(5, 6));
    panel->hide();
}

TEST(SurfaceWidgetsTest, HUDClicksInTheMarginAndCutCornersPassTheCardBy) {
    auto* content = new SizedContent;
    auto* button = new QPushButton(QStringLiteral("Approve"), content);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(button);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    ApprovalHUD hud(content, nullptr);
    hud.show(nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(hud.window()));
    QWindow* handle = hud.window()->windowHandle();

    struct Case {
        QPoint point;
        bool taken;
    };
    const Case cases[] = {
        {{190, 115}, true},   // the card
        {{20, 115}, false},   // the left margin
        {{190, 10}, false},   // the top margin
        {{41, 41}, false},    // just outside the rounded top-left corner
        {{360, 115}, false},  // the right margin
    };
    for (const auto& c : cases) {
        const int before = clicks;
        QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier, c.point);
        EXPECT_EQ(clicks - before, c.taken ? 1 : 0) << c.point.x() << "," << c.point.y();
        EXPECT_EQ(hud.shadowView()->cardContains(hud.shadowView()->mapFrom(hud.window(), QPointF(c.point))), c.taken);
    }
    hud.window()->hide();
}

TEST(SurfaceWidgetsTest, ApproverWindowClosesOnCtrlWAndReportsEachCloseOnce) {
    RecordingKeyboardOwner owner;
    std::vector<bool> open;
    int becameKey = 0;
    int built = 0;
    ApproverWindow window({.makeContent = [&]() -> QWidget* {
                               ++built;
                               return new QWidget;
                           },
                           .errorPresentation = nullptr,
                           .keyboardOwner = &owner,
                           .onBecameKey = [&] { ++becameKey; },
                           .onOpenChanged = [&](bool isOpen) { open.push_back(isOpen); }});
    EXPECT_EQ(window.window(), nullptr);
    window.show();
    QMainWindow* native = window.window();
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->windowTitle(), "Velthor");
    EXPECT_EQ(native->minimumSize(), QSize(640, 460));
    ASSERT_TRUE(QTest::qWaitForWindowActive(native));
    EXPECT_GE(becameKey, 1);
    EXPECT_EQ(owner.calls.front(), "activate");

    // Keys that are not exactly Ctrl+W leave it open.
    for (auto mods : {Qt::KeyboardModifiers(Qt::ControlModifier | Qt::ShiftModifier),
                      Qt::KeyboardModifiers(Qt::ControlModifier | Qt::AltModifier), Qt::KeyboardModifiers()}) {
        QTest::keyClick(native, Qt::Key_W, mods);
        EXPECT_TRUE(native->isVisible());
    }
    // A sheet holds Ctrl+W back.
    auto* sheet = new QDialog(native);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
    QTest::keyClick(native, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(native->isVisible());
    sheet->hide();

    owner.calls.clear();
    QTest::keyClick(native, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(native->isVisible());
    EXPECT_EQ(open, (std::vector<bool>{true, false}));
    EXPECT_EQ(owner.calls, std::vector<std::string>{"deactivate"});
    native->close();  // a second close of the hidden window reports nothing
    EXPECT_EQ(open, (std::vector<bool>{true, false}));

    // A second show reuses the window; the close button path reports once too.
    window.show();
    EXPECT_EQ(window.window(), native);
    EXPECT_EQ(built, 1);
    native->close();
    EXPECT_EQ(open, (std::vector<bool>{true, false, true, false}));
}

TEST(SurfaceWidgetsTest, ErrorPresentationFollowsTheWindowThatBecameActiveLast) {
    approver::ApproverState state;
    state.session = approver::ApproverState::Session::ready("realm");
    state.realmDetails = {approver::ApproverGrantDetail{approver::testing::accessRequest(1)}};
    ApprovalErrorPresentation presentation([&]() -> const approver::ApproverState& { return state; }, [] { return 0; });
    std::vector<std::optional<Surface>> changes;
    presentation.onSurfaceChanged([&](std::optional<Surface> surface) { changes.push_back(surface); });

    QWidget main;
    QWidget other;
    ApprovalHUD hud(new SizedContent, nullptr, &presentation);
    presentation.setMainWindow(&main);
    EXPECT_EQ(presentation.hudWindow(), hud.window());
    main.show();
    QApplication::setActiveWindow(&main);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    EXPECT_EQ(presentation.preferredSurface(), Surface::window);

    state.alert = approver::ApproverAlert::make("first");
    presentation.update();
    EXPECT_EQ(presentation.surface(), Surface::window);

    // The card's window becoming active: preferred, but the shown alert stays.
    hud.show(nullptr);
    hud.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(hud.window()));
    EXPECT_EQ(presentation.preferredSurface(), Surface::hud);
    EXPECT_EQ(presentation.surface(), Surface::window);
    // The next new alert goes to the card.
    state.alert = approver::ApproverAlert::make("second");
    presentation.update();
    EXPECT_EQ(presentation.surface(), Surface::hud);
    // Another window of the app changes nothing.
    other.show();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_EQ(presentation.preferredSurface(), Surface::hud);
    // Minimising the approver window with nothing on the card: nowhere.
    state.realmDetails.clear();
    main.showMinimized();
    presentation.update();
    EXPECT_EQ(presentation.surface(), std::nullopt);
    EXPECT_EQ(changes, (std::vector<std::optional<Surface>>{Surface::window, Surface::hud, std::nullopt}));
    hud.window()->hide();
}

TEST(SurfaceWidgetsTest, LoadingButtonKeepsItsSizeAndScrollAreaGrowsToItsMaximum) {
    LoadingButton button;
    button.setText(QStringLiteral("Refresh Requests"));
    const QSize before = button.sizeHint();
    button.resize(before);
    button.setLoading(loadingLabel(false, true, true, std::nullopt, std::nullopt));
    EXPECT_TRUE(button.spinnerShown());
    EXPECT_EQ(button.size(), before);
    EXPECT_TRUE(button.text().isEmpty());
    EXPECT_EQ(button.accessibleDescription(), "Working");
    auto* spinner = button.findChild<QWidget*>();
    ASSERT_NE(spinner, nullptr);
    EXPECT_EQ(spinner->size(), QSize(16, 16));
    EXPECT_TRUE(spinner->testAttribute(Qt::WA_TransparentForMouseEvents));
    button.setLoading(LoadingLabelModel{});
    EXPECT_FALSE(button.spinnerShown());
    EXPECT_EQ(button.text(), "Refresh Requests");
    EXPECT_TRUE(button.accessibleDescription().isEmpty());

    for (auto [content, expected] : {std::pair{120, 120}, {500, 300}}) {
        GrowingScrollArea area(300);
        auto* inner = new SizedContent;
        inner->hint = QSize(200, content);
        area.setWidget(inner);
        EXPECT_EQ(area.sizeHint().height(), expected) << content;
    }
}

}  // namespace surface_widgets_test
}  // namespace
}  // namespace velthor::app::surfaces::qt
