#pragma once
// One local event monitor shared by every shortcut owner of the application.
// Owners register a handler under an identifier; the monitor is installed with
// the first handler and removed with the last; every monitored event goes to
// every handler (most recently added first, no early stop), and the event is
// swallowed when any handler says so. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keystrel/event.hpp"
#include "keystrel/matching.hpp"

namespace velthor::keystrel {

// The monitored types: mouse-downs, key-downs and the gestures; key-up,
// mouse-up and modifier changes never reach the handlers.
inline constexpr EventMask kDispatcherEventMask =
    eventMask({EventType::leftMouseDown, EventType::rightMouseDown, EventType::keyDown, EventType::rotate,
               EventType::scrollWheel, EventType::otherMouseDown, EventType::magnify, EventType::smartMagnify});

// The window system's local event monitors. `install` returns a token (none
// when the platform refused), and the monitor calls `handler` for each event
// of `mask` on the UI thread; the handler answers whether the event is
// swallowed.
class EventMonitorHost {
public:
    using Token = std::shared_ptr<void>;
    virtual ~EventMonitorHost() = default;
    virtual Token install(EventMask mask, std::function<bool(const Event&)> handler) = 0;
    virtual void remove(const Token& token) = 0;
};

using HandlerId = std::string;  // a UUID or any unique text
using ShortcutEventHandler = std::function<ShortcutMatchResult(const Event&)>;

class ShortcutEventDispatcher {
public:
    explicit ShortcutEventDispatcher(EventMonitorHost& host) : host_(host) {}
    ~ShortcutEventDispatcher();
    ShortcutEventDispatcher(const ShortcutEventDispatcher&) = delete;
    ShortcutEventDispatcher& operator=(const ShortcutEventDispatcher&) = delete;

    // The application's dispatcher over its monitor host (set once at start-up
    // by the application, e.g. keystrel/qt's installer).
    static ShortcutEventDispatcher& shared();
    static void setShared(ShortcutEventDispatcher* dispatcher) noexcept;

    // Registering an identifier again replaces its handler in place.
    void addHandler(const HandlerId& id, ShortcutEventHandler handler);
    // Removing an unknown identifier is harmless.
    void removeHandler(const HandlerId& id);

    // One monitored event; true when swallowed. The monitor calls this.
    bool dispatch(const Event& event);

    bool hasMonitor() const noexcept { return monitor_ != nullptr; }
    std::size_t handlerCount() const noexcept { return handlers_.size(); }

private:
    void rebuildSnapshot();

    EventMonitorHost& host_;
    EventMonitorHost::Token monitor_;
    std::vector<std::pair<HandlerId, std::shared_ptr<ShortcutEventHandler>>> handlers_;
    std::vector<std::shared_ptr<ShortcutEventHandler>> handlerSnapshot_;
    // Tells the monitor's handler whether this dispatcher still exists.
    std::shared_ptr<ShortcutEventDispatcher*> self_ = std::make_shared<ShortcutEventDispatcher*>(this);
};

// A fresh random identifier (UUID text) for a registration.
HandlerId makeHandlerId();

// The shortcut modifier of a view: keeps one matcher for an optional shortcut,
// registered with a dispatcher from show() to hide() under one identifier, and
// runs the latest action when the shortcut fires (without the magnitude).
class OnShortcut {
public:
    OnShortcut(ShortcutEventDispatcher& dispatcher, std::optional<Shortcut> shortcut, std::function<void()> action,
               Scheduler& scheduler = defaultScheduler());
    ~OnShortcut();
    OnShortcut(const OnShortcut&) = delete;
    OnShortcut& operator=(const OnShortcut&) = delete;

    void show();
    void hide();
    void setShortcut(std::optional<Shortcut> shortcut);
    void setAction(std::function<void()> action) { *action_ = std::move(action); }

    const HandlerId& listenerId() const noexcept { return listenerId_; }

private:
    void install();
    void uninstall();

    ShortcutEventDispatcher& dispatcher_;
    Scheduler& scheduler_;
    std::optional<Shortcut> shortcut_;
    bool shown_ = false;
    std::shared_ptr<ShortcutMatcher> matcher_;
    HandlerId listenerId_ = makeHandlerId();
    std::shared_ptr<std::function<void()>> action_;
};

}  // namespace velthor::keystrel
