#pragma once
// The controller of the approval card at the top of the screen. It watches
// the approver store, decides through MacNotchPresentation whether the card
// is hidden, compact or expanded, and renders that state: on a screen with a
// camera housing (top inset above 0) through the notch-panel presenter
// (compact strip or expanded card), on any other screen as the floating HUD
// card (expanded only; nothing in the compact state). Linux screens report no
// inset, so the live app takes the HUD path; the notch path runs with any
// screen that reports one (the tests' fake screen). It keeps the keyboard
// owners and the panel focus in step with what is shown, and tells the
// presentation sink which request is visibly shown in full.
//
// Update (run by the store observation and the expiry task):
//  now (whole seconds); refresh the error presentation; print the snapshot
//  "VelthorMacDiagnostic component=notch phase=<p> pending=<n> error=<bool>"
//  when it changed; build the presentation; arrivals while a decision is in
//  flight are deferred (kept out of the previous set until the decision ends,
//  so they expand then); the transition from the previous set; schedule the
//  expiry for the earliest pending expiry; a session that is not ready hides;
//  selection repair (no decision in flight) may send grantSelected; then
//  setTarget with focus when something arrived and no decision is in flight.
//
// The render loop (one at a time, reading its inputs afresh after every await)
// renders the requested state until the displayed one matches, hides and
// re-shows after a screen change, and at its end syncs the presentation and,
// when the expanded card is to take focus, arms the keyboard owner of the
// surface (focusTaken: decision keys wait until the keys held now are up and
// 500 ms passed) and requests the panel focus.
//
// Safety rules beyond the plain rules:
//  - the expiry task clears the armed moment when it fires, so the update it
//    runs arms it again when the request is still pending (a wall clock behind
//    the monotonic clock would otherwise leave the card up for good);
//  - stop() resets the armed expiry, the requested and displayed states and
//    the pending and deferred sets, so a later start renders afresh instead of
//    believing a closed card is still on screen;
//  - a render loop that ends after a newer one began leaves the newer one's
//    handle alone.
//
// Main thread only (the executor runs there). Tasks and closures hold the
// controller weakly (the render loop holds it only while it awaits the
// presenter, which must outlive its own operation); make it with make().

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/approver/approver_action.hpp"
#include "app/keyboard/keyboard_owner.hpp"
#include "app/surfaces/notch_presentation.hpp"
#include "app/notch/notch_window.hpp"
#include "app/notch/panel_focus.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"
#include "realm_presentation/notification_records.hpp"

namespace velthor::app::notch {

// The card's presentation value lives with the approval surfaces, whose error
// placement builds it too.
using surfaces::MacNotchPresentation;
using surfaces::transitionName;

using Identity = realm_presentation::RealmNotificationIdentity;

struct NotchScreen {
    std::uint64_t id = 0;
    double topInset = 0;  // the camera housing's height; 0 on Linux
    bool operator==(const NotchScreen&) const = default;
};

class NotchScreens {
public:
    virtual ~NotchScreens() = default;
    virtual std::vector<NotchScreen> screens() const = 0;
    virtual std::optional<NotchScreen> mainScreen() const = 0;
};

// The notch-panel presenter: a compact strip beside the housing or the
// expanded card below it. Each operation completes when the presenter is done.
class NotchPresenter {
public:
    virtual ~NotchPresenter() = default;
    virtual boost::asio::awaitable<void> compact(NotchScreen screen) = 0;
    virtual boost::asio::awaitable<void> expand(NotchScreen screen) = 0;
    virtual boost::asio::awaitable<void> hide() = 0;
    // The presenter's window; none before it made one.
    virtual std::shared_ptr<NotchWindow> window() const = 0;
    virtual void closeWindow() = 0;
};

// The floating HUD card.
class NotchHUD {
public:
    virtual ~NotchHUD() = default;
    // Places the card at the top centre of the screen, orders it front and
    // activates its keyboard owner with its window.
    virtual void show(const NotchScreen& screen) = 0;
    virtual void orderOut() = 0;
    virtual std::shared_ptr<NotchWindow> window() const = 0;
    virtual std::shared_ptr<keyboard::MacApprovalKeyboardOwner> keyboardOwner() const = 0;
};

// The approver store as the controller uses it.
struct NotchStore {
    std::function<const approver::ApproverState&()> state;
    std::function<void(approver::ApproverAction)> send;
    // Runs `changed` after each change of the state until the answered handle goes.
    std::function<std::shared_ptr<void>(std::function<void()> changed)> observe;
};

struct MacNotchEnvironment {
    NotchStore store;
    boost::asio::any_io_executor executor;
    platform::async::Clock* monotonic = nullptr;  // the expiry sleep
    std::function<double()> wallNow;              // fractional seconds since 1970
    const NotchScreens* screens = nullptr;
    // Made on first use and kept.
    std::function<std::unique_ptr<NotchHUD>()> makeHUD;
    std::function<std::unique_ptr<NotchPresenter>()> makePresenter;
    // The notch card's keyboard owner (the session's owner with global
    // shortcuts); may be null.
    std::shared_ptr<keyboard::MacApprovalKeyboardOwner> physicalKeyboardOwner;
    // What is visibly shown in full (zero or one request) at `now`; stop.
    std::function<void(std::vector<schema::RealmPresentationRequest> shown, std::int64_t now)> observePresentation;
    std::function<void()> stopPresentation;
    std::function<void()> openApp;
    // The error presentation, when the app has one: refresh it at `now`; whether
    // its surface is the card; the card's current window (it prefers the card
    // while that window is key).
    std::function<void(std::int64_t now)> refreshErrorPresentation;
    std::function<bool()> errorsOnCard;
    std::function<void(const std::shared_ptr<NotchWindow>&)> cardWindow;
    std::function<bool()> applicationIsActive;
    std::function<void()> activateApplication;
    std::function<void(const std::string&)> print;  // one diagnostic line; stdout when unset
};

class MacNotchApprovals : public std::enable_shared_from_this<MacNotchApprovals> {
public:
    using Transition = MacNotchPresentation::Transition;
    enum class Card { hud, notch };

    static std::shared_ptr<MacNotchApprovals> make(MacNotchEnvironment environment);
    ~MacNotchApprovals();
    MacNotchApprovals(const MacNotchApprovals&) = delete;
    MacNotchApprovals& operator=(const MacNotchApprovals&) = delete;

    void start();
    void stop();
    void update();
    void setTarget(Transition target, bool focus);
    void collapse();
    bool reveal(const base::Bytes& requestID);
    std::set<Identity> visibleIdentities();

    // The actions handed to the views: a tap on the compact strip, the
    // collapse button, and what a card reports it draws in full.
    void show();
    void compact();
    void rendered(Card card, std::optional<Identity> identity);
    // The screen layout changed.
    void screenParametersChanged();

    // Observations (tests and diagnostics).
    bool isStarted() const noexcept { return isStarted_; }
    Transition requestedPresentation() const noexcept { return requested_; }
    Transition displayedPresentation() const noexcept { return displayed_; }
    const std::optional<std::int64_t>& nextExpiry() const noexcept { return nextExpiry_; }
    const std::set<std::string>& pendingIDs() const noexcept { return pendingIDs_; }
    const std::set<std::string>& deferredArrivalIDs() const noexcept { return deferred_; }
    bool focusRequested() const noexcept { return focusRequested_; }
    bool isRendering() const noexcept { return transitionTask_.has_value(); }
    MacNotchPanelConfiguration& panelConfiguration() noexcept { return panel_; }
    NotchHUD& hud();
    NotchPresenter* presenter() const noexcept { return notch_.get(); }

private:
    explicit MacNotchApprovals(MacNotchEnvironment environment);
    static boost::asio::awaitable<void> renderLoop(std::weak_ptr<MacNotchApprovals> weak,
                                                   platform::async::CancellationToken token, std::uint64_t loop);
    void print(const std::string& line) const;
    std::int64_t nowSeconds() const;
    bool showsError() const;
    std::optional<NotchScreen> chooseScreen() const;
    void scheduleExpiry(std::optional<std::int64_t> moment);
    void clearFocus();
    void deactivatePhysical();
    void deactivateHUDOwner();
    void hideHUD();
    NotchPresenter& presenterMade();
    bool hudVisible();
    void endLoop(std::uint64_t loop);
    void finishLoop(std::uint64_t loop, bool cancelled);
    std::optional<approver::ApproverGrantDetail> visibleExpandedGrant();
    void syncPresentation();
    std::shared_ptr<NotchWindow> currentWindow();
    std::shared_ptr<NotchWindow> ineligibleWindow();
    void windowChanged(const std::shared_ptr<NotchWindow>& window);

    MacNotchEnvironment env_;
    std::optional<std::shared_ptr<void>> observation_;
    std::optional<platform::async::Task<void>> expiryTask_;
    std::optional<platform::async::Task<void>> transitionTask_;
    std::uint64_t loopCount_ = 0;
    bool displayRefreshRequested_ = false;
    Transition requested_ = Transition::hidden;
    Transition displayed_ = Transition::hidden;
    std::set<std::string> pendingIDs_;
    std::set<std::string> deferred_;
    std::optional<std::int64_t> nextExpiry_;
    bool isStarted_ = false;
    std::optional<std::string> diagnosticSnapshot_;
    bool focusRequested_ = false;
    std::optional<Identity> renderedHUD_;
    std::optional<Identity> renderedNotch_;
    MacNotchPanelConfiguration panel_;
    std::unique_ptr<NotchHUD> hud_;
    std::unique_ptr<NotchPresenter> notch_;
};

}  // namespace velthor::app::notch
