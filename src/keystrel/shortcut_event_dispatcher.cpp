/*
 * Routes monitored events to registered handlers and ties a view's shortcut to that routing. The
 * first addHandler installs the monitor; each event then enters dispatch, which runs a copy of the
 * handler snapshot and reports whether a handler consumed it. OnShortcut sits on top and, from
 * show to hide, keeps a matcher registered that runs the action when it fires. Shared pointers
 * keep a handler alive when it is replaced or removed during the very event it is handling.
 */
#include "keystrel/shortcut_event_dispatcher.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "keystrel/shortcut_recording.hpp"

namespace velthor::keystrel {
namespace {

ShortcutEventDispatcher*& sharedSlot() {
    static ShortcutEventDispatcher* slot = nullptr;
    return slot;
}

}  // namespace

HandlerId makeHandlerId() {
    static std::mt19937_64 generator{std::random_device{}()};
    const std::uint64_t high = generator();
    const std::uint64_t low = generator();
    char text[37];
    // This is the version 4 UUID layout: the literal 4 is the version, and 0x8000 over 14 random
    // bits makes the fourth group start with 8, 9, a or b. The 32 digits and 4 hyphens plus the
    // terminator fill the 37 characters exactly.
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0x0FFF),
                  static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

ShortcutEventDispatcher& ShortcutEventDispatcher::shared() {
    if (sharedSlot() == nullptr) {
        std::fputs("Keystrel: no shared event dispatcher set\n", stderr);
        std::abort();
    }
    return *sharedSlot();
}

void ShortcutEventDispatcher::setShared(ShortcutEventDispatcher* dispatcher) noexcept { sharedSlot() = dispatcher; }

ShortcutEventDispatcher::~ShortcutEventDispatcher() {
    *self_ = nullptr;
    // The pointer shared with the monitor's handler is already null here, so an event arriving
    // during the removal is answered with false.
    if (monitor_) host_.remove(monitor_);
    // Another dispatcher may have been made the shared one; then the slot is left alone.
    if (sharedSlot() == this) sharedSlot() = nullptr;
}

// Must follow every change of handlers_, since dispatch reads only the snapshot. Adding A and then
// B gives the calling order B, A.
void ShortcutEventDispatcher::rebuildSnapshot() {
    handlerSnapshot_.clear();
    for (auto entry = handlers_.rbegin(); entry != handlers_.rend(); ++entry) {
        handlerSnapshot_.push_back(entry->second);
    }
}

void ShortcutEventDispatcher::addHandler(const HandlerId& id, ShortcutEventHandler handler) {
    auto shared = std::make_shared<ShortcutEventHandler>(std::move(handler));
    const auto found =
        std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& entry) { return entry.first == id; });
    if (found != handlers_.end()) {
        found->second = std::move(shared);
    } else {
        handlers_.emplace_back(id, std::move(shared));
    }
    rebuildSnapshot();
    // If the host refused the install, monitor_ is still empty and the next addHandler tries
    // again.
    if (!monitor_ && !handlers_.empty()) {
        std::weak_ptr<ShortcutEventDispatcher*> weak = self_;
        monitor_ = host_.install(kDispatcherEventMask, [weak](const Event& event) {
            const auto self = weak.lock();
            return self && *self != nullptr && (*self)->dispatch(event);
        });
    }
}

void ShortcutEventDispatcher::removeHandler(const HandlerId& id) {
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == id; });
    rebuildSnapshot();
    // A handler that removes itself as the last one gets here while dispatch is still running.
    if (handlers_.empty() && monitor_) {
        host_.remove(monitor_);
        monitor_.reset();
    }
}

bool ShortcutEventDispatcher::dispatch(const Event& event) {
    if (ShortcutRecording::isAnyRecording()) return false;
    // A copy: handlers that add or remove handlers change the next event's list.
    const auto snapshot = handlerSnapshot_;
    bool consumed = false;
    for (const auto& handler : snapshot) {
        if ((*handler)(event).consumes()) consumed = true;
    }
    return consumed;
}

// The registered handler shares the action's pointer, so setAction takes effect without a new
// registration.
OnShortcut::OnShortcut(ShortcutEventDispatcher& dispatcher, std::optional<Shortcut> shortcut,
                       std::function<void()> action, Scheduler& scheduler)
    : dispatcher_(dispatcher),
      scheduler_(scheduler),
      shortcut_(std::move(shortcut)),
      action_(std::make_shared<std::function<void()>>(std::move(action))) {}

OnShortcut::~OnShortcut() { uninstall(); }

void OnShortcut::show() {
    if (shown_) return;
    shown_ = true;
    install();
}

void OnShortcut::hide() {
    shown_ = false;
    uninstall();
}

void OnShortcut::setShortcut(std::optional<Shortcut> shortcut) {
    // An equal shortcut keeps its matcher and with it the progress in a sequence.
    if (shortcut == shortcut_) return;
    shortcut_ = std::move(shortcut);
    if (!shown_) return;
    uninstall();
    install();
}

void OnShortcut::install() {
    if (!shortcut_) return;
    matcher_ = std::make_shared<ShortcutMatcher>(*shortcut_, scheduler_);
    // Captures the matcher and the action rather than this, so the handler can finish even if the
    // action hides or destroys the OnShortcut.
    dispatcher_.addHandler(listenerId_, [matcher = matcher_, action = action_](const Event& event) {
        const auto result = matcher->handle(event);
        if (result.kind == ShortcutMatchResult::Case::fired ||
            result.kind == ShortcutMatchResult::Case::continuousFired) {
            // Calling an empty std::function would throw.
            if (*action) (*action)();
        }
        return result;
    });
}

void OnShortcut::uninstall() {
    dispatcher_.removeHandler(listenerId_);
    if (matcher_) {
        // Dropping the pointer is not enough: reset also cancels what the matcher has scheduled,
        // such as a re-arm.
        matcher_->reset();
        matcher_.reset();
    }
}

}  // namespace velthor::keystrel
