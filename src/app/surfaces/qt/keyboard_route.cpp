/*
 * Lets the keyboard approval code work on Qt widgets through its own window and view interfaces. A
 * child object on the top-level widget holds that widget's one keyboard window and the owner set
 * for its surface. Activating a surface stores the owner there first and then activates it with
 * the keyboard window, so widgets inside can already find the owner through their top-level
 * window.
 */
#include "app/surfaces/qt/keyboard_route.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace velthor::app::surfaces::qt {

namespace {

// Holds the widget weakly. Whoever keeps the shared pointer after the widget is destroyed sees a
// window that is neither visible nor key, has no sheet and no text focus, and is numbered 1.
class TopLevelKeyboardWindow final : public keyboard::KeyboardWindow {
public:
    explicit TopLevelKeyboardWindow(QWidget* window) : window_(window) {}
    bool isVisible() const override { return window_ && window_->isVisible() && !window_->isMinimized(); }
    bool isKeyWindow() const override { return window_ && window_->isActiveWindow(); }
    bool hasAttachedSheet() const override {
        if (!window_) return false;
        const QWidget* modal = QApplication::activeModalWidget();
        // Only a window-modal dialog whose parent lies in this window counts; an application-modal
        // dialog, or one over another window, does not.
        return modal && modal != window_ && modal->windowModality() == Qt::WindowModal &&
               modal->parentWidget() && modal->parentWidget()->window() == window_;
    }
    std::uint64_t windowNumber() const override {
        // Never 0: a window without a native handle yet is numbered by address.
        if (!window_) return 1;
        // internalWinId() reads the handle without creating one, as winId() would. The number
        // therefore changes from the address to the handle once the native window exists.
        if (const auto id = window_->internalWinId()) return static_cast<std::uint64_t>(id);
        return reinterpret_cast<std::uintptr_t>(window_.data());
    }
    keyboard::TextFocus textFocus() const override {
        keyboard::TextFocus focus;
        // A window remembers its focus widget while inactive, so this result alone does not mean
        // that keys arrive here; isKeyWindow() answers that.
        const QWidget* widget = window_ ? window_->focusWidget() : nullptr;
        if (const auto* line = qobject_cast<const QLineEdit*>(widget)) {
            focus = {true, !line->isReadOnly(), false};
        } else if (const auto* text = qobject_cast<const QTextEdit*>(widget)) {
            focus = {true, !text->isReadOnly(), false};
        } else if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) {
            focus = {true, !plain->isReadOnly(), false};
        }
        return focus;
    }

private:
    QPointer<QWidget> window_;
};

// Kept by the window as a child object: the window's keyboard window and the
// owner of its surface go with it.
class KeyboardWindowHolder final : public QObject {
public:
    explicit KeyboardWindowHolder(QWidget* window)
        : QObject(window), keyboardWindow(std::make_shared<TopLevelKeyboardWindow>(window)) {
        setObjectName(QStringLiteral("keyboard.window"));
    }
    std::shared_ptr<keyboard::KeyboardWindow> keyboardWindow;
    std::shared_ptr<keyboard::MacApprovalKeyboardOwner> owner;
};

KeyboardWindowHolder* holderOf(QWidget* window, bool make) {
    if (!window) return nullptr;
    for (QObject* child : window->children()) {
        // The holder class has no Q_OBJECT macro, so qobject_cast cannot identify it.
        if (auto* holder = dynamic_cast<KeyboardWindowHolder*>(child)) return holder;
    }
    return make ? new KeyboardWindowHolder(window) : nullptr;
}

}  // namespace

std::shared_ptr<keyboard::KeyboardWindow> keyboardWindowFor(QWidget* window) {
    auto* holder = holderOf(window ? window->window() : nullptr, true);
    return holder ? holder->keyboardWindow : nullptr;
}

std::shared_ptr<keyboard::KeyboardWindow> WidgetKeyboardView::window() const {
    return widget_ ? keyboardWindowFor(widget_->window()) : nullptr;
}

// Qt reports a widget as not visible when an ancestor is hidden, so one test covers both; a
// destroyed widget counts as hidden.
bool WidgetKeyboardView::isHiddenOrHasHiddenAncestor() const { return !widget_ || !widget_->isVisible(); }

// Expects the top-level widget itself: the holder is attached to exactly the widget given, while
// keyboardOwnerEnvironment() searches on the top-level one.
void setKeyboardOwnerEnvironment(QWidget* window, std::shared_ptr<keyboard::MacApprovalKeyboardOwner> owner) {
    if (auto* holder = holderOf(window, true)) holder->owner = std::move(owner);
}

std::shared_ptr<keyboard::MacApprovalKeyboardOwner> keyboardOwnerEnvironment(const QWidget* widget) {
    // A lookup makes no holder, so asking in a window without an owner leaves that window
    // unchanged and returns null.
    auto* holder = holderOf(widget ? const_cast<QWidget*>(widget)->window() : nullptr, false);
    return holder ? holder->owner : nullptr;
}

void SessionSurfaceKeyboardOwner::activate(QWidget* window) {
    setKeyboardOwnerEnvironment(window, owner_);
    owner_->activate(keyboardWindowFor(window));
}

}  // namespace velthor::app::surfaces::qt
