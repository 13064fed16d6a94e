/*
 * Adapts Qt's screens, widgets and approval HUD to the interfaces that the notch controller calls.
 * Screen ids are list positions worked out afresh on each query, so an id is good only until the
 * layout changes and has to be fetched again after the change callback. The window adapter follows
 * its widget without owning it, and the HUD adapter hands out such a window for the widget its own
 * ApprovalHUD holds.
 */
#include "app/notch/qt/qt_notch_platform.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "app/surfaces/qt/keyboard_owner.hpp"

namespace velthor::app::notch::qt {

QtNotchScreens::QtNotchScreens() {
    // changed_ is read when a signal arrives, so signals before onChange() are dropped and a
    // replaced callback takes effect without reconnecting.
    auto tell = [this] {
        if (changed_) {
            changed_();
        }
    };
    connections_.push_back(QObject::connect(qGuiApp, &QGuiApplication::screenAdded, qGuiApp, [this, tell](QScreen* s) {
        watch(s);
        tell();
    }));
    connections_.push_back(QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, qGuiApp, tell));
    connections_.push_back(QObject::connect(qGuiApp, &QGuiApplication::primaryScreenChanged, qGuiApp, tell));
    for (QScreen* screen : QGuiApplication::screens()) {
        watch(screen);
    }
}

// The slots capture this but use qGuiApp as their context, so Qt would keep calling them after
// this object is gone; they have to be cut here.
QtNotchScreens::~QtNotchScreens() {
    for (const auto& connection : connections_) {
        QObject::disconnect(connection);
    }
}

void QtNotchScreens::watch(QScreen* screen) {
    connections_.push_back(QObject::connect(screen, &QScreen::geometryChanged, qGuiApp, [this] {
        if (changed_) {
            changed_();
        }
    }));
}

void QtNotchScreens::onChange(std::function<void()> changed) { changed_ = std::move(changed); }

std::vector<NotchScreen> QtNotchScreens::screens() const {
    std::vector<NotchScreen> out;
    const auto list = QGuiApplication::screens();
    for (qsizetype i = 0; i < list.size(); ++i) {
        out.push_back(NotchScreen{static_cast<std::uint64_t>(i + 1), 0});
    }
    return out;
}

std::optional<NotchScreen> QtNotchScreens::mainScreen() const {
    const auto list = QGuiApplication::screens();
    const auto index = list.indexOf(QGuiApplication::primaryScreen());
    // indexOf gives -1 when there is no primary screen, and adding 1 would turn that into id 0,
    // which screenFor() rejects.
    if (index < 0) {
        return std::nullopt;
    }
    return NotchScreen{static_cast<std::uint64_t>(index + 1), 0};
}

QScreen* QtNotchScreens::screenFor(const NotchScreen& screen) {
    const auto list = QGuiApplication::screens();
    // With two screens, ids 1 and 2 give list[0] and list[1], while 0 and 3 give null.
    if (screen.id == 0 || screen.id > static_cast<std::uint64_t>(list.size())) {
        return nullptr;
    }
    return list[static_cast<qsizetype>(screen.id - 1)];
}

// The QPointer turns null when the widget is destroyed, so the queries then answer false or 0 and
// the commands do nothing.
bool QtNotchWindow::isVisible() const { return window_ && window_->isVisible(); }
bool QtNotchWindow::isKeyWindow() const { return window_ && window_->isActiveWindow(); }
std::uint64_t QtNotchWindow::windowNumber() const {
    return window_ ? static_cast<std::uint64_t>(window_->winId()) : 0;
}
bool QtNotchWindow::isNonActivatingPanel() const {
    return window_ && window_->testAttribute(Qt::WA_ShowWithoutActivating);
}
// Qt::Tool is made of several bits, some shared with other window types, so the whole mask is
// compared.
bool QtNotchWindow::isPanel() const { return window_ && (window_->windowFlags() & Qt::Tool) == Qt::Tool; }
void QtNotchWindow::orderOut() {
    if (window_) {
        window_->hide();
    }
}
void QtNotchWindow::orderFrontRegardless() {
    if (window_) {
        window_->show();
        window_->raise();
    }
}
void QtNotchWindow::makeKey() {
    if (window_) {
        window_->activateWindow();
    }
}
// Shown first, because a hidden window cannot become the active one.
void QtNotchWindow::makeKeyAndOrderFront() {
    orderFrontRegardless();
    makeKey();
}

// window_ is built from hud_.window(), so hud_ must stay declared before window_ in the class.
QtNotchHUD::QtNotchHUD(QWidget* content, surfaces::qt::SurfaceKeyboardOwner* owner,
                       surfaces::qt::ApprovalErrorPresentation* errorPresentation)
    : hud_(content, owner, errorPresentation), owner_(owner), window_(std::make_shared<QtNotchWindow>(hud_.window())) {}

void QtNotchHUD::show(const NotchScreen& screen) { hud_.show(QtNotchScreens::screenFor(screen)); }

void QtNotchHUD::orderOut() { hud_.window()->hide(); }

std::shared_ptr<keyboard::MacApprovalKeyboardOwner> QtNotchHUD::keyboardOwner() const {
    return owner_ ? owner_->decisionOwner() : nullptr;
}

}  // namespace velthor::app::notch::qt
