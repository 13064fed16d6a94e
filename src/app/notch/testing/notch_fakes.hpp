/*
 * Implements the notch controller's interfaces in memory, so a test can drive the controller and
 * then read back what it did. The presenter and the HUD append to a log passed in by reference;
 * giving both the same one shows the order of operations across them. Each keeps a fake window
 * whose public flags a test can read or preset. The store notifies its observers through an
 * executor, so the test has to run that executor before they hear of a change.
 */
#pragma once
// Stand-ins for the notch controller's window system, presenter, HUD, screens
// and store, recording what the controller did to them.

#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/notch/notch_controller.hpp"

namespace velthor::app::notch::fakes {

// A ready approver state with these pending requests.
inline approver::ApproverState readyApproverState(std::vector<approver::ApproverGrantDetail> grants) {
    approver::ApproverState state;
    state.session = approver::ApproverState::Session::ready("realm");
    // Set directly and not through selectGrant, so this helper selects none of the grants.
    state.realmDetails = std::move(grants);
    return state;
}

// Tracks visibility and key status as plain flags. Ordering front alone leaves the key flag as it
// was, while ordering out clears both.
class FakeNotchWindow final : public NotchWindow {
public:
    explicit FakeNotchWindow(bool nonActivating = true, bool panel = true)
        : nonActivating_(nonActivating), panel_(panel) {}

    bool isVisible() const override { return visible; }
    bool isKeyWindow() const override { return key; }
    bool hasAttachedSheet() const override { return false; }
    // The same number for every fake window, so the presenter's and the HUD's windows cannot be
    // told apart by it.
    std::uint64_t windowNumber() const override { return 7; }
    keyboard::TextFocus textFocus() const override { return {}; }
    bool isNonActivatingPanel() const override { return nonActivating_; }
    bool isPanel() const override { return panel_; }
    int level() const override { return level_; }
    void setLevel(int level) override {
        level_ = level;
        // Counts calls, not changes: setting level 3 twice leaves level_ at 3 and levelWrites at
        // 2.
        ++levelWrites;
    }
    std::uint32_t collectionBehavior() const override { return behavior_; }
    void setCollectionBehavior(std::uint32_t behavior) override {
        behavior_ = behavior;
        ++behaviorWrites;
    }
    void keepForFocus() override { keptForFocus = true; }
    void orderOut() override {
        visible = false;
        key = false;
        // Counted even when the window was already hidden.
        ++orderOuts;
    }
    void orderFrontRegardless() override { visible = true; }
    // Assigned, not just set to true, so with becomesKey false a window that was key loses that
    // status.
    void makeKey() override { key = becomesKey; }
    void makeKeyAndOrderFront() override {
        visible = true;
        key = becomesKey;
    }

    bool visible = false;
    bool key = false;
    bool becomesKey = true;  // whether makeKey succeeds
    bool keptForFocus = false;
    int levelWrites = 0;
    int behaviorWrites = 0;
    int orderOuts = 0;

private:
    bool nonActivating_;
    bool panel_;
    int level_ = 0;
    std::uint32_t behavior_ = 0;
};

class FakeNotchScreens final : public NotchScreens {
public:
    std::vector<NotchScreen> screens() const override { return list; }
    std::optional<NotchScreen> mainScreen() const override {
        // The first entry counts as the main screen; a test empties the list to act out a desktop
        // without screens.
        return list.empty() ? std::nullopt : std::optional(list.front());
    }
    std::vector<NotchScreen> list{NotchScreen{1, 0}};
};

// Records the presenter's operations; each completes at once.
class FakeNotchPresenter final : public NotchPresenter {
public:
    // The log is kept by reference and must outlive the presenter.
    explicit FakeNotchPresenter(std::vector<std::string>& log) : log_(log) {}
    boost::asio::awaitable<void> compact(NotchScreen screen) override {
        // Boost awaitables start suspended, so the entry is written once the coroutine is awaited
        // or spawned, not when compact() is called.
        log_.push_back("compact " + std::to_string(screen.id));
        window_->visible = true;
        co_return;
    }
    boost::asio::awaitable<void> expand(NotchScreen screen) override {
        log_.push_back("expand " + std::to_string(screen.id));
        window_->visible = true;
        co_return;
    }
    boost::asio::awaitable<void> hide() override {
        log_.push_back("hide");
        // Only the flag is cleared: the window's orderOut() is not called, so orderOuts and key
        // stay as they were.
        window_->visible = false;
        co_return;
    }
    std::shared_ptr<NotchWindow> window() const override { return window_; }
    // A plain function, so it logs at the call. The window object is kept, and window() still
    // returns it afterwards.
    void closeWindow() override {
        log_.push_back("close");
        window_->visible = false;
    }
    std::shared_ptr<FakeNotchWindow> fakeWindow() const { return window_; }

private:
    std::vector<std::string>& log_;
    std::shared_ptr<FakeNotchWindow> window_ = std::make_shared<FakeNotchWindow>();
};

class FakeNotchHUD final : public NotchHUD {
public:
    FakeNotchHUD(std::vector<std::string>& log, std::shared_ptr<keyboard::MacApprovalKeyboardOwner> owner)
        : log_(log), owner_(std::move(owner)) {}
    void show(const NotchScreen& screen) override {
        log_.push_back("hud.show " + std::to_string(screen.id));
        // Made visible before the owner is activated, so the owner is handed a window that already
        // counts as shown.
        window_->visible = true;
        if (owner_) {
            owner_->activate(window_);
        }
    }
    void orderOut() override {
        // Logged only on a change from visible to hidden, so two calls in a row leave one
        // "hud.out". The presenter's hide() logs each time it runs.
        if (window_->visible) {
            log_.push_back("hud.out");
        }
        window_->visible = false;
    }
    std::shared_ptr<NotchWindow> window() const override { return window_; }
    std::shared_ptr<keyboard::MacApprovalKeyboardOwner> keyboardOwner() const override { return owner_; }
    std::shared_ptr<FakeNotchWindow> fakeWindow() const { return window_; }

private:
    std::vector<std::string>& log_;
    std::shared_ptr<keyboard::MacApprovalKeyboardOwner> owner_;
    std::shared_ptr<FakeNotchWindow> window_ = std::make_shared<FakeNotchWindow>();
};

// The approver state the test edits; observers are told on the executor after
// changed() (as the store tells them after the action it is handling), and
// grantSelected selects like the reducer does.
class FakeNotchStore {
public:
    explicit FakeNotchStore(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // The returned callables capture this, so the fake must outlive every copy of the client.
    NotchStore client() {
        return NotchStore{
            .state = [this]() -> const approver::ApproverState& { return state; },
            .send =
                [this](approver::ApproverAction action) {
                    // Every action is recorded, but only GrantSelected changes the state.
                    sent.push_back(action);
                    if (const auto* selected = std::get_if<approver::approver_action::GrantSelected>(&action)) {
                        std::optional<approver::ApproverGrantDetail> grant;
                        // The loop runs to the end, so the last of several grants with the same id
                        // wins. With no id, or one that matches nothing, grant stays empty and
                        // selectGrant still runs.
                        for (const auto& candidate : state.realmDetails) {
                            if (selected->id && candidate.id() == *selected->id) {
                                grant = candidate;
                            }
                        }
                        state.selectGrant(grant, selected->id);
                        changed();
                    }
                },
            .observe =
                [this](std::function<void()> onChange) -> std::shared_ptr<void> {
                    // The caller gets the only strong reference and the store keeps a weak one, so
                    // dropping the handle ends the observation.
                    auto handle = std::make_shared<std::function<void()>>(std::move(onChange));
                    observers_.push_back(handle);
                    return handle;
                },
        };
    }
    void changed() {
        boost::asio::post(executor_, [this] {
            for (const auto& weak : observers_) {
                // Checked when the posted work runs, so an observer released after changed() is
                // not called. The lock also keeps the function alive if it drops its own handle
                // during the call.
                if (auto observer = weak.lock()) {
                    (*observer)();
                }
            }
        });
    }
    // Released observers stay in the vector as expired entries, so its size would count too many:
    // two observed and one released gives 1.
    std::size_t liveObservers() const {
        std::size_t count = 0;
        for (const auto& weak : observers_) {
            count += weak.expired() ? 0 : 1;
        }
        return count;
    }

    // A test that edits this directly has to call changed() itself for observers to be told.
    approver::ApproverState state;
    std::vector<approver::ApproverAction> sent;

private:
    boost::asio::any_io_executor executor_;
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace velthor::app::notch::fakes
