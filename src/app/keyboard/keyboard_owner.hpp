#pragma once
// The keyboard owner of one approval surface and the rendered decisions
// registered with it.
//
// A surface activates its owner for its window while it shows decisions and
// deactivates it when it hides them. Every decision-button pair embeds a
// MacRenderedDecisionView that registers the pair's request (a Snapshot) with
// the owner under the window the view is in. The owner answers, per window,
// which rendered decision is front-most: the view with the highest order among
// those that attached to that window, while it is still registered there and
// visible. Orders are handed out once each (1, 2, ...), so at most one binding
// qualifies.
//
// Two generation tokens guard against stale keys: `generation` changes at every
// activation for a new window and at every deactivation; `shiftGeneration`
// changes then too and whenever a binding is added, removed or changes its
// snapshot. The session captures them when a key goes down and refuses to act
// when they changed.
//
// Focus arming (the surface took the keyboard focus on a request's arrival):
// the owner remembers the moment and the keys held then; the session ignores
// decision keys and typing for the owner until those keys are up and 500 ms
// have passed.
//
// UI thread only. Windows and views are held weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/approver/approval_presentation.hpp"
#include "app/keyboard/keyboard_window.hpp"

namespace velthor::app::keyboard {

class MacApprovalKeyboardOwner {
public:
    struct Snapshot {
        approver::ApproverGrantDetail grant;
        bool allowsDecisions = false;
        bool operator==(const Snapshot&) const = default;
    };
    struct Rendered {
        KeyboardToken token = 0;
        std::uint64_t order = 0;
        std::weak_ptr<KeyboardWindow> window;
        std::weak_ptr<KeyboardView> view;
        Snapshot snapshot;
    };
    struct FocusArming {
        std::chrono::nanoseconds at{};   // monotonic
        std::set<std::uint16_t> held;    // key codes still down since then
    };

    MacApprovalKeyboardOwner(bool usesGlobalShortcuts, std::function<void()> activationChanged);
    MacApprovalKeyboardOwner(const MacApprovalKeyboardOwner&) = delete;
    MacApprovalKeyboardOwner& operator=(const MacApprovalKeyboardOwner&) = delete;

    // Nothing when already active for this very window; otherwise new
    // generations, this window, active, then activationChanged.
    void activate(const std::shared_ptr<KeyboardWindow>& window);
    // Always: new generations, inactive (the window stays), activationChanged.
    void deactivate();

    // The surface took the keyboard focus: arm with the moment and the keys
    // held now (set by the session through setArmingProbe).
    void focusTaken();
    const std::optional<FocusArming>& focusArming() const noexcept { return arming_; }
    std::optional<FocusArming>& focusArming() noexcept { return arming_; }
    void setArmingProbe(std::function<FocusArming()> probe) { armingProbe_ = std::move(probe); }

    std::optional<Rendered> frontmostRendered(const std::shared_ptr<KeyboardWindow>& window) const;
    // "bindings=<n> latestBound=<bool> visibleBindings=<m>"
    std::string describeBindings(const std::shared_ptr<KeyboardWindow>& window) const;

    bool usesGlobalShortcuts() const noexcept { return usesGlobalShortcuts_; }
    std::shared_ptr<KeyboardWindow> window() const { return window_.lock(); }
    KeyboardToken generation() const noexcept { return generation_; }
    KeyboardToken shiftGeneration() const noexcept { return shiftGeneration_; }
    bool isActive() const noexcept { return isActive_; }
    std::size_t bindingCount() const noexcept { return bindings_.size(); }

    // For the decision views (MacRenderedDecisionView) and the session's stop.
    void updateSnapshot(KeyboardToken token, const std::shared_ptr<KeyboardWindow>& window, const Snapshot& snapshot);
    void unregister(KeyboardToken token, const std::shared_ptr<KeyboardWindow>& window);
    // The next order, or none once the counter is exhausted.
    std::optional<std::uint64_t> takeOrder();
    void bind(KeyboardToken token, std::uint64_t order, const std::shared_ptr<KeyboardWindow>& window,
              const std::shared_ptr<KeyboardView>& view, const Snapshot& snapshot);
    void renewGenerations();
    void setInactive() noexcept { isActive_ = false; }
    void notifyActivationChanged() const;
    // Tests only: puts the order counter at `value`.
    void setNextOrderForTesting(std::uint64_t value) noexcept { nextOrder_ = value; }

private:
    struct WindowOrder {
        std::weak_ptr<KeyboardWindow> window;
        std::uint64_t order = 0;
    };
    void prune();

    bool usesGlobalShortcuts_;
    std::function<void()> activationChanged_;
    std::weak_ptr<KeyboardWindow> window_;
    KeyboardToken generation_ = freshKeyboardToken();
    KeyboardToken shiftGeneration_ = freshKeyboardToken();
    bool isActive_ = false;
    std::map<KeyboardToken, Rendered> bindings_;
    std::uint64_t nextOrder_ = 0;
    bool orderExhausted_ = false;
    std::map<const KeyboardWindow*, WindowOrder> windowOrders_;
    std::optional<FocusArming> arming_;
    std::function<FocusArming()> armingProbe_;
};

// The invisible route behind a decision-button pair: registers the pair's
// request with the owner of its surface under the window its host view is in.
// The host (a widget) calls update() whenever the grant, the flag or the owner
// may have changed, attach() when it entered a window, detach() before it
// leaves one and when it goes.
class MacRenderedDecisionView {
public:
    // `host` is the view whose window and visibility count (held weakly).
    MacRenderedDecisionView(std::weak_ptr<KeyboardView> host, const std::shared_ptr<MacApprovalKeyboardOwner>& owner);
    ~MacRenderedDecisionView();
    MacRenderedDecisionView(const MacRenderedDecisionView&) = delete;
    MacRenderedDecisionView& operator=(const MacRenderedDecisionView&) = delete;

    void update(const std::shared_ptr<MacApprovalKeyboardOwner>& owner, const MacApprovalKeyboardOwner::Snapshot& snapshot);
    void attach(const std::shared_ptr<KeyboardWindow>& window);
    void detach();

    KeyboardToken token() const noexcept { return token_; }
    std::optional<std::uint64_t> order() const noexcept { return order_; }

private:
    KeyboardToken token_ = freshKeyboardToken();
    std::weak_ptr<KeyboardView> host_;
    std::optional<std::uint64_t> order_;
    std::weak_ptr<MacApprovalKeyboardOwner> owner_;
    std::weak_ptr<KeyboardWindow> attachedWindow_;
    std::optional<MacApprovalKeyboardOwner::Snapshot> snapshot_;
};

}  // namespace velthor::app::keyboard
