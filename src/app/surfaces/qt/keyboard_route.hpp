#pragma once
// Keyboard approval on Qt widgets: top-level widgets as keyboard windows (the
// active window is the key window; a window-modal dialog is an attached
// sheet), a widget as the view of a decision route, the owner "environment" of
// a surface (set on its window, found from any widget inside), and the
// session's owner behind the surfaces' SurfaceKeyboardOwner.

#include <QPointer>
#include <QWidget>

#include <memory>

#include "app/keyboard/keyboard_owner.hpp"
#include "app/surfaces/qt/keyboard_owner.hpp"

namespace velthor::app::surfaces::qt {

// The keyboard window of a top-level widget: one per widget, made on first
// use and kept by the widget, so it expires when the widget is destroyed.
std::shared_ptr<keyboard::KeyboardWindow> keyboardWindowFor(QWidget* window);

// A widget as the view of a decision route: its window while it is shown in
// one, hidden while it is not visible.
class WidgetKeyboardView final : public keyboard::KeyboardView {
public:
    explicit WidgetKeyboardView(QWidget* widget) : widget_(widget) {}
    std::shared_ptr<keyboard::KeyboardWindow> window() const override;
    bool isHiddenOrHasHiddenAncestor() const override;

private:
    QPointer<QWidget> widget_;
};

// The owner of the surface whose window is `window` (none when unset).
void setKeyboardOwnerEnvironment(QWidget* window, std::shared_ptr<keyboard::MacApprovalKeyboardOwner> owner);
std::shared_ptr<keyboard::MacApprovalKeyboardOwner> keyboardOwnerEnvironment(const QWidget* widget);

// A SurfaceKeyboardOwner backed by the keyboard session's owner.
class SessionSurfaceKeyboardOwner final : public SurfaceKeyboardOwner {
public:
    explicit SessionSurfaceKeyboardOwner(std::shared_ptr<keyboard::MacApprovalKeyboardOwner> owner)
        : owner_(std::move(owner)) {}
    void activate(QWidget* window) override;
    void deactivate() override { owner_->deactivate(); }
    void focusTaken() override { owner_->focusTaken(); }
    std::shared_ptr<keyboard::MacApprovalKeyboardOwner> decisionOwner() const override { return owner_; }

private:
    std::shared_ptr<keyboard::MacApprovalKeyboardOwner> owner_;
};

}  // namespace velthor::app::surfaces::qt
