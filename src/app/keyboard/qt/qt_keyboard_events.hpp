#pragma once
// The keyboard session's events in the Qt application.
//
// The session's key handler is registered with the shared Keystrel
// dispatcher and its monitor with Keystrel's monitor host; both receive the
// shortcut event Keystrel made of a Qt event. An application event filter of
// our own, kept in front of Keystrel's, notes the properties of the Qt key
// event being delivered (its window, auto-repeat, text, timestamp), which are
// added to the shortcut event before the session sees it.
//
// Synthetic input: a native event filter notes every X11 key event whose
// send_event flag is set (sent by another client with XSendEvent) by its
// timestamp and key code; the Qt key event made from it is marked sendEvent,
// and the session never lets it decide. XTEST input is indistinguishable from
// the keyboard; the desktop session is the boundary.

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "keystrel/qt/qt_keystrel.hpp"
#include "app/keyboard/keyboard_session.hpp"
#include "app/keyboard/x11/x11_hud_hotkeys.hpp"

class QSocketNotifier;
class QWidget;

namespace velthor::app::keyboard::qt {

class QtKeyboardEventSource final : public QObject, public QAbstractNativeEventFilter, public KeyboardEventSource {
public:
    explicit QtKeyboardEventSource(keystrel::qt::KeystrelQt& keystrel);
    ~QtKeyboardEventSource() override;

    void addKeyHandler(const std::string& id, KeyHandler handler) override;
    void removeKeyHandler(const std::string& id) override;
    void addMonitor(const std::string& id, MonitorHandler handler) override;
    void removeMonitor(const std::string& id) override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Context {
        QPointer<QWidget> window;
        bool isARepeat = false;
        std::string characters;
        double timestamp = 0;
        bool sendEvent = false;
    };
    KeyboardEvent withContext(const keystrel::Event& event) const;
    void keepFilterInFront();

    keystrel::qt::KeystrelQt& keystrel_;
    Context current_;
    // (X server time, key code) of recent key events sent with XSendEvent.
    std::deque<std::pair<std::uint64_t, std::uint32_t>> synthetic_;
    std::map<std::string, keystrel::EventMonitorHost::Token> monitors_;
};

// What the app gives the keyboard session on Qt and X11.
struct QtKeyboardInputs {
    std::function<const approver::ApproverState&()> state;
    std::function<void(approver::ApproverAction)> send;
    std::function<void()> openPreferences;
};

// The session with its Qt event source, the live X11 hotkeys (read on the Qt
// event loop) or the unsupported client, the active window as key window and
// the X11 keymap for the keys held. Tasks are posted to the Qt event loop.
class QtKeyboardApproval {
public:
    QtKeyboardApproval(keystrel::qt::KeystrelQt& keystrel, QtKeyboardInputs inputs);
    ~QtKeyboardApproval();

    MacApprovalKeyboardSession& session() noexcept { return *session_; }

private:
    std::unique_ptr<QtKeyboardEventSource> events_;
    std::unique_ptr<keyboard::x11::X11HUDHotkeys> hotkeys_;
    QSocketNotifier* notifier_ = nullptr;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<MacApprovalKeyboardSession> session_;
};

}  // namespace velthor::app::keyboard::qt
