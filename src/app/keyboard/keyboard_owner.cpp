/*
 * Keeps, for each window, the decision views bound to it and picks the front-most by order. A
 * MacRenderedDecisionView draws an order from its owner; update() then either refreshes the bound
 * snapshot in place or passes through detach() and attach(), which end in unregister() and bind().
 * The highest order bound in a window is remembered apart from the bindings, so withdrawing the
 * newest view never promotes an older one. Changes renew tokens, so work captured earlier can be
 * recognised as stale.
 */
#include "app/keyboard/keyboard_owner.hpp"

#include <limits>

namespace velthor::app::keyboard {

KeyboardToken freshKeyboardToken() noexcept {
    // One counter serves owners and views alike, so a generation never equals a view's token
    // either. It starts at 1, which leaves 0 for a default Rendered. Relaxed ordering is enough
    // because only uniqueness matters.
    static std::atomic<KeyboardToken> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

MacApprovalKeyboardOwner::MacApprovalKeyboardOwner(bool usesGlobalShortcuts, std::function<void()> activationChanged)
    : usesGlobalShortcuts_(usesGlobalShortcuts), activationChanged_(std::move(activationChanged)) {}

void MacApprovalKeyboardOwner::renewGenerations() {
    generation_ = freshKeyboardToken();
    shiftGeneration_ = freshKeyboardToken();
}

void MacApprovalKeyboardOwner::notifyActivationChanged() const {
    if (activationChanged_) activationChanged_();
}

void MacApprovalKeyboardOwner::activate(const std::shared_ptr<KeyboardWindow>& window) {
    // The isActive_ test matters because deactivate() keeps window_: activating the same window
    // again after that must still issue new generations.
    if (isActive_ && window_.lock() == window) return;
    renewGenerations();
    window_ = window;
    isActive_ = true;
    // Called last, so that the callback already sees the new window, generations and active state.
    notifyActivationChanged();
}

void MacApprovalKeyboardOwner::deactivate() {
    renewGenerations();
    isActive_ = false;
    arming_.reset();
    notifyActivationChanged();
}

void MacApprovalKeyboardOwner::focusTaken() {
    // Without a probe the owner is still armed, with time zero and no held keys; it stays so until
    // the session's check clears it or the owner is deactivated.
    arming_ = armingProbe_ ? armingProbe_() : FocusArming{};
}

std::optional<std::uint64_t> MacApprovalKeyboardOwner::takeOrder() {
    // Another increment would wrap to 0. The flag is never reset and silences frontmostRendered()
    // for the whole owner, since a view that got no order cannot bind and an older one would
    // otherwise pass for the newest.
    if (nextOrder_ == std::numeric_limits<std::uint64_t>::max()) {
        orderExhausted_ = true;
        return std::nullopt;
    }
    return ++nextOrder_;
}

void MacApprovalKeyboardOwner::prune() {
    std::erase_if(bindings_, [](const auto& entry) {
        return entry.second.window.expired() || entry.second.view.expired();
    });
    std::erase_if(windowOrders_, [](const auto& entry) { return entry.second.window.expired(); });
}

void MacApprovalKeyboardOwner::bind(KeyboardToken token, std::uint64_t order,
                                    const std::shared_ptr<KeyboardWindow>& window,
                                    const std::shared_ptr<KeyboardView>& view, const Snapshot& snapshot) {
    shiftGeneration_ = freshKeyboardToken();
    prune();
    auto found = windowOrders_.find(window.get());
    if (found != windowOrders_.end() && found->second.window.lock() == window) {
        // An older view that attaches again must not lower the mark: with orders 1 and 2 bound,
        // rebinding 1 gives max(2, 1) = 2, and view 2 stays front-most.
        found->second.order = std::max(found->second.order, order);
    } else {
        windowOrders_[window.get()] = WindowOrder{window, order};
    }
    // Keyed by token, so a view has at most one binding here and binding it again replaces the
    // former one.
    bindings_[token] = Rendered{token, order, window, view, snapshot};
}

void MacApprovalKeyboardOwner::unregister(KeyboardToken token, const std::shared_ptr<KeyboardWindow>& window) {
    const auto found = bindings_.find(token);
    if (found == bindings_.end()) return;
    const auto bound = found->second.window.lock();
    if (!bound || bound != window) return;
    // windowOrders_ is left alone on purpose: its mark must outlast the binding.
    shiftGeneration_ = freshKeyboardToken();
    bindings_.erase(found);
}

void MacApprovalKeyboardOwner::updateSnapshot(KeyboardToken token, const std::shared_ptr<KeyboardWindow>& window,
                                              const Snapshot& snapshot) {
    const auto found = bindings_.find(token);
    if (found == bindings_.end()) return;
    const auto bound = found->second.window.lock();
    if (!bound || bound != window) return;
    // Compared before the assignment below; an equal snapshot keeps the token, so a plain refresh
    // does not invalidate a Shift press.
    if (!(found->second.snapshot == snapshot)) shiftGeneration_ = freshKeyboardToken();
    found->second.snapshot = snapshot;
}

namespace {
// A bound view that is still in `window` and shown.
bool keyboardViewShownIn(const MacApprovalKeyboardOwner::Rendered& rendered,
                         const std::shared_ptr<KeyboardWindow>& window) {
    const auto view = rendered.view.lock();
    return view && view->window() == window && !view->isHiddenOrHasHiddenAncestor();
}
}  // namespace

std::optional<MacApprovalKeyboardOwner::Rendered> MacApprovalKeyboardOwner::frontmostRendered(
    const std::shared_ptr<KeyboardWindow>& window) const {
    if (orderExhausted_ || !window) return std::nullopt;
    const auto found = windowOrders_.find(window.get());
    // The map key is a bare address; the weak pointer confirms that the entry belongs to this very
    // window.
    if (found == windowOrders_.end() || found->second.window.lock() != window) return std::nullopt;
    for (const auto& [token, rendered] : bindings_) {
        if (rendered.order == found->second.order && rendered.window.lock() == window &&
            keyboardViewShownIn(rendered, window)) {
            return rendered;
        }
    }
    return std::nullopt;
}

std::string MacApprovalKeyboardOwner::describeBindings(const std::shared_ptr<KeyboardWindow>& window) const {
    std::optional<std::uint64_t> latest;
    if (const auto found = windowOrders_.find(window.get()); window && found != windowOrders_.end()) {
        latest = found->second.order;
    }
    std::size_t count = 0;
    std::size_t visible = 0;
    bool latestBound = false;
    for (const auto& [token, rendered] : bindings_) {
        const auto bound = rendered.window.lock();
        if (!bound || bound != window) continue;
        ++count;
        if (latest && rendered.order == *latest) latestBound = true;
        if (keyboardViewShownIn(rendered, window)) ++visible;
    }
    return "bindings=" + std::to_string(count) + " latestBound=" + (latestBound ? "true" : "false") +
           " visibleBindings=" + std::to_string(visible);
}

// ---- MacRenderedDecisionView ----

MacRenderedDecisionView::MacRenderedDecisionView(std::weak_ptr<KeyboardView> host,
                                                 const std::shared_ptr<MacApprovalKeyboardOwner>& owner)
    : host_(std::move(host)), owner_(owner) {
    if (owner) order_ = owner->takeOrder();
}

MacRenderedDecisionView::~MacRenderedDecisionView() { detach(); }

void MacRenderedDecisionView::update(const std::shared_ptr<MacApprovalKeyboardOwner>& owner,
                                     const MacApprovalKeyboardOwner::Snapshot& snapshot) {
    const auto current = owner_.lock();
    if (current && !owner) {
        detach();
        owner_.reset();
        order_.reset();
    } else if (owner && current != owner) {
        // Must run before owner_ is replaced, because detach() unregisters through owner_. It also
        // clears attachedWindow_, which sends the code below to attach() with the new owner.
        detach();
        owner_ = owner;
        order_ = owner->takeOrder();
    }
    // Stored even when the host is in no window, since a later attach() needs it.
    snapshot_ = snapshot;
    const auto host = host_.lock();
    const auto window = host ? host->window() : nullptr;
    if (!window) return;
    if (attachedWindow_.lock() == window) {
        if (const auto bound = owner_.lock()) bound->updateSnapshot(token_, window, snapshot);
        return;
    }
    detach();  // moved to another window
    attach(window);
}

void MacRenderedDecisionView::attach(const std::shared_ptr<KeyboardWindow>& window) {
    if (!snapshot_ || !order_ || !window) return;
    attachedWindow_ = window;
    const auto owner = owner_.lock();
    if (!owner) return;
    owner->bind(token_, *order_, window, host_.lock(), *snapshot_);
}

void MacRenderedDecisionView::detach() {
    // If the window is already gone nothing is unregistered; the owner's prune() drops such a
    // binding at the next bind().
    const auto window = attachedWindow_.lock();
    if (const auto owner = owner_.lock(); owner && window) owner->unregister(token_, window);
    attachedWindow_.reset();
}

}  // namespace velthor::app::keyboard
