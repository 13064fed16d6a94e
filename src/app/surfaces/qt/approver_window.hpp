#pragma once
// The approver window: built on the first show() (800 x 600, at least
// 640 x 460, centred, titled "Velthor", no tabs), kept for the life of the
// app and shown again on demand. Closing hides it without destroying it.
//
// - show(): builds when needed, reports open (true) on every call, raises and
//   activates the window.
// - Ctrl+W (exactly Ctrl; the key's letter "w") closes the window unless a
//   sheet (a window-modal dialog) is attached; other keys go the usual way.
// - A close, by key, button or menu, deactivates the keyboard owner and
//   reports closed (false) exactly once per open.
// - Becoming active activates the keyboard owner and calls onBecameKey;
//   minimising deactivates it, restoring activates it. Other windows are
//   ignored.

#include <QPointer>

#include <functional>
#include <memory>

class QMainWindow;
class QWidget;

namespace velthor::app::surfaces::qt {

class ApprovalErrorPresentation;
class SurfaceKeyboardOwner;

class ApproverWindow {
public:
    struct Inputs {
        std::function<QWidget*()> makeContent;  // the root view, made at the first show()
        ApprovalErrorPresentation* errorPresentation = nullptr;
        SurfaceKeyboardOwner* keyboardOwner = nullptr;
        std::function<void()> onBecameKey;
        std::function<void(bool open)> onOpenChanged;
    };

    explicit ApproverWindow(Inputs inputs);
    ~ApproverWindow();
    ApproverWindow(const ApproverWindow&) = delete;
    ApproverWindow& operator=(const ApproverWindow&) = delete;

    void show();
    // Absent until the first show().
    QMainWindow* window() const noexcept;

    class NativeWindow;

private:
    void build();

    Inputs inputs_;
    std::unique_ptr<NativeWindow> window_;
};

}  // namespace velthor::app::surfaces::qt
