#pragma once
// The notch controller's platform pieces on Qt:
// - QtNotchScreens: the application's screens, each with a top inset of 0
//   (Linux screens have no camera housing), so the controller takes its HUD
//   path; ids are positions in QGuiApplication::screens() from 1. A watcher
//   calls back on every change of the screen layout (added, removed, primary
//   changed, geometry changed).
// - QtNotchWindow: a top-level widget as the controller's window. Level and
//   collection behaviour are recorded (the card window stays on top through
//   its window flags; X11 has no spaces); key means the active window.
// - QtNotchHUD: the surfaces' ApprovalHUD as the controller's HUD. Its
//   keyboard owner is activated by ApprovalHUD::show with the panel's
//   keyboard window, as the session routes keys by that window.

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "app/notch/notch_controller.hpp"
#include "app/surfaces/qt/approval_hud.hpp"

class QScreen;

namespace velthor::app::notch::qt {

class QtNotchScreens final : public NotchScreens {
public:
    QtNotchScreens();
    ~QtNotchScreens() override;
    QtNotchScreens(const QtNotchScreens&) = delete;
    QtNotchScreens& operator=(const QtNotchScreens&) = delete;

    std::vector<NotchScreen> screens() const override;
    std::optional<NotchScreen> mainScreen() const override;
    static QScreen* screenFor(const NotchScreen& screen);
    // `changed` runs after each change of the layout (replaces the last one).
    void onChange(std::function<void()> changed);

private:
    void watch(QScreen* screen);
    std::function<void()> changed_;
    std::vector<QMetaObject::Connection> connections_;
};

class QtNotchWindow final : public NotchWindow {
public:
    explicit QtNotchWindow(QWidget* window) : window_(window) {}

    bool isVisible() const override;
    bool isKeyWindow() const override;
    bool hasAttachedSheet() const override { return false; }
    std::uint64_t windowNumber() const override;
    keyboard::TextFocus textFocus() const override { return {}; }
    bool isNonActivatingPanel() const override;
    bool isPanel() const override;
    int level() const override { return level_; }
    void setLevel(int level) override { level_ = level; }
    std::uint32_t collectionBehavior() const override { return behavior_; }
    void setCollectionBehavior(std::uint32_t behavior) override { behavior_ = behavior; }
    void keepForFocus() override {}
    void orderOut() override;
    void orderFrontRegardless() override;
    void makeKey() override;
    void makeKeyAndOrderFront() override;
    QWidget* widget() const { return window_; }

private:
    QPointer<QWidget> window_;
    int level_ = 0;
    std::uint32_t behavior_ = 0;
};

class QtNotchHUD final : public NotchHUD {
public:
    // `content` becomes the HUD's; the owner and error presentation may be
    // null and must outlive the HUD.
    QtNotchHUD(QWidget* content, surfaces::qt::SurfaceKeyboardOwner* owner,
               surfaces::qt::ApprovalErrorPresentation* errorPresentation);

    void show(const NotchScreen& screen) override;
    void orderOut() override;
    std::shared_ptr<NotchWindow> window() const override { return window_; }
    std::shared_ptr<keyboard::MacApprovalKeyboardOwner> keyboardOwner() const override;
    surfaces::qt::ApprovalHUD& hud() noexcept { return hud_; }

private:
    surfaces::qt::ApprovalHUD hud_;
    surfaces::qt::SurfaceKeyboardOwner* owner_;
    std::shared_ptr<QtNotchWindow> window_;
};

}  // namespace velthor::app::notch::qt
