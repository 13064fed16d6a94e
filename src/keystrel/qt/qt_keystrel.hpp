#pragma once
// Keystrel in a Qt application: the Qt scheduler, the input environment
// (focus probe and layout characters) and the shared event dispatcher whose
// local event monitor is an application event filter.
//
// The filter delivers each input event to the dispatcher once. Qt hands one
// key press to the window, then to the focus widget and up its parents, and
// first offers it as a ShortcutOverride: the filter dispatches at the first of
// these it sees and remembers the press, so the rest are not dispatched again.
// A swallowed press accepts its ShortcutOverride (no QAction shortcut fires)
// and filters out the KeyPress; a press that nobody swallows goes on unchanged.

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include "keystrel/scheduler.hpp"
#include "keystrel/shortcut_event_dispatcher.hpp"

namespace velthor::keystrel::qt {

class XkbLayout;

// Timers on the Qt event loop of the current thread; now() is CLOCK_BOOTTIME.
class QtScheduler final : public Scheduler {
public:
    Duration now() const override;
    ScheduledCallHandle schedule(Duration delay, std::function<void()> call) override;
};

class QtEventMonitorHost final : public QObject, public EventMonitorHost {
public:
    QtEventMonitorHost();
    ~QtEventMonitorHost() override;

    Token install(EventMask mask, std::function<bool(const Event&)> handler) override;
    void remove(const Token& token) override;

    // Events passed to the monitors so far (for diagnostics and tests).
    std::uint64_t deliveredCount() const noexcept { return delivered_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Monitor;
    using Identity = std::tuple<int, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

    bool deliver(const Event& event);

    std::vector<std::shared_ptr<Monitor>> monitors_;
    bool filtering_ = false;
    std::optional<Identity> lastInput_;
    bool lastSwallowed_ = false;
    std::uint64_t delivered_ = 0;
};

// Installs Keystrel for the running QApplication: one per process, for its lifetime.
class KeystrelQt {
public:
    KeystrelQt();
    ~KeystrelQt();
    KeystrelQt(const KeystrelQt&) = delete;
    KeystrelQt& operator=(const KeystrelQt&) = delete;

    ShortcutEventDispatcher& dispatcher() noexcept { return dispatcher_; }
    QtEventMonitorHost& monitorHost() noexcept { return host_; }
    QtScheduler& scheduler() noexcept { return scheduler_; }

private:
    QtScheduler scheduler_;
    QtEventMonitorHost host_;
    ShortcutEventDispatcher dispatcher_{host_};
    std::shared_ptr<XkbLayout> layout_;
};

}  // namespace velthor::keystrel::qt
