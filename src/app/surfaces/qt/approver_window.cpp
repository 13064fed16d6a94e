/*
 * Keeps one native window for the approver and turns its Qt events into calls on the keyboard
 * owner, the error presentation and the callbacks in Inputs. show() builds the window if there is
 * none, marks it open and reports that before it appears. From then on the event overrides of
 * NativeWindow do the work, reading the owner's inputs directly. The open_ flag ties the two sides
 * together: show() sets it and the first accepted close clears it.
 */
#include "app/surfaces/qt/approver_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QMainWindow>
#include <QScreen>

#include "app/surfaces/qt/error_presentation.hpp"
#include "app/surfaces/qt/keyboard_owner.hpp"
#include "app/surfaces/qt/keyboard_route.hpp"
#include "app/surfaces/surface_model.hpp"

namespace velthor::app::surfaces::qt {

// Refers back to its ApproverWindow, which owns it and can't be copied, so the reference holds for
// the window's whole life.
class ApproverWindow::NativeWindow final : public QMainWindow {
public:
    explicit NativeWindow(ApproverWindow& owner) : owner_(owner) {
        setObjectName(QStringLiteral("approver.window"));
        setWindowTitle(QStringLiteral("Velthor"));
        // The unique_ptr owns the window; deletion on close would leave it dangling.
        setAttribute(Qt::WA_DeleteOnClose, false);
        setMinimumSize(640, 460);
        setDocumentMode(true);
    }

    void markOpen() { open_ = true; }

    // A window-modal dialog of this window is showing.
    bool sheetAttached() const {
        // Only direct children count, so a dialog parented to an inner widget would not be seen as
        // a sheet.
        const auto dialogs = findChildren<QDialog*>(Qt::FindDirectChildrenOnly);
        for (const QDialog* dialog : dialogs) {
            if (dialog->isVisible() && dialog->windowModality() != Qt::NonModal) {
                return true;
            }
        }
        return false;
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const auto mods = event->modifiers();
        const KeyModifiers modifiers{.shift = mods.testFlag(Qt::ShiftModifier),
                                     .control = mods.testFlag(Qt::ControlModifier),
                                     .alt = mods.testFlag(Qt::AltModifier),
                                     .meta = mods.testFlag(Qt::MetaModifier)};
        const int key = event->key();
        // Qt's codes for A to Z are the capital ASCII letters, whatever Shift does: the W key
        // gives 'W', with Shift reported only in the modifiers. Other keys, such as F1, give 0.
        const char32_t character = (key >= Qt::Key_A && key <= Qt::Key_Z) ? static_cast<char32_t>(key) : 0;
        if (closesApproverWindow(modifiers, character, sheetAttached())) {
            // Goes through closeEvent(), so the key reports the close just as the title bar button
            // does.
            close();
            event->accept();
            return;
        }
        QMainWindow::keyPressEvent(event);
    }

    void closeEvent(QCloseEvent* event) override {
        // The base class runs first because it settles whether the close is accepted. A refused
        // close leaves open_ set.
        QMainWindow::closeEvent(event);
        if (!event->isAccepted() || !open_) {
            return;
        }
        // Cleared before the callbacks, so a close made from inside them reports nothing. Two
        // calls of show() and one close report true, true, false.
        open_ = false;
        if (owner_.inputs_.keyboardOwner) {
            owner_.inputs_.keyboardOwner->deactivate();
        }
        if (owner_.inputs_.onOpenChanged) {
            owner_.inputs_.onOpenChanged(false);
        }
    }

    void changeEvent(QEvent* event) override {
        QMainWindow::changeEvent(event);
        auto* keyboard = owner_.inputs_.keyboardOwner;
        if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
            if (keyboard) {
                keyboard->activate(this);
            }
            if (owner_.inputs_.onBecameKey) {
                owner_.inputs_.onBecameKey();
            }
        } else if (event->type() == QEvent::WindowStateChange) {
            const bool minimised = isMinimized();
            const bool wasMinimised = static_cast<QWindowStateChangeEvent*>(event)->oldState().testFlag(Qt::WindowMinimized);
            // Acts only when the minimised state flips; going from normal to maximised leaves the
            // keyboard owner alone.
            if (keyboard && minimised && !wasMinimised) {
                keyboard->deactivate();
            } else if (keyboard && !minimised && wasMinimised) {
                keyboard->activate(this);
            }
            if (owner_.inputs_.errorPresentation) {
                owner_.inputs_.errorPresentation->update();
            }
        }
    }

private:
    ApproverWindow& owner_;
    bool open_ = false;
};

ApproverWindow::ApproverWindow(Inputs inputs) : inputs_(std::move(inputs)) {}

// Defined here, where NativeWindow is a complete type, as the unique_ptr needs. window_ is
// declared after inputs_ and so is destroyed first.
ApproverWindow::~ApproverWindow() = default;

QMainWindow* ApproverWindow::window() const noexcept { return window_.get(); }

void ApproverWindow::build() {
    window_ = std::make_unique<NativeWindow>(*this);
    if (inputs_.keyboardOwner) {
        // Set before the content goes in, so the owner is in place when the decision buttons look
        // it up.
        setKeyboardOwnerEnvironment(window_.get(), inputs_.keyboardOwner->decisionOwner());
    }
    if (inputs_.makeContent) {
        window_->setCentralWidget(inputs_.makeContent());
    }
    window_->resize(800, 600);
    if (const QScreen* screen = window_->screen()) {
        const QRect available = screen->availableGeometry();
        // Needs the size set above. On a free area of 1920 x 1040 at the origin the centres are
        // (959, 519) and (399, 299), so the window moves to (560, 220).
        window_->move(available.center() - window_->rect().center());
    }
    if (inputs_.errorPresentation) {
        inputs_.errorPresentation->setMainWindow(window_.get());
    }
}

void ApproverWindow::show() {
    if (!window_) {
        build();
    }
    window_->markOpen();
    if (inputs_.onOpenChanged) {
        inputs_.onOpenChanged(true);
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    if (inputs_.errorPresentation) {
        inputs_.errorPresentation->update();
    }
}

}  // namespace velthor::app::surfaces::qt
