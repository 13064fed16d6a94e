#pragma once
// The process-wide app store as the desktop layers use it.
//
// - As the delegate's store (AppDelegateStore): activate and
//   refreshAfterCoreChange run the store's system events (AppStoreEvents) as
//   tasks on the store's executor and call `done` when they finished (never
//   when the bridge went first: its tasks are cancelled with it); the sends map
//   onto focusCleared, notifications (readPushStatus, systemRegistrationFailed,
//   systemTokenReceived) and loginItems (start, refresh).
// - As the root view's binding: the state's fields, the intents task (its
//   effects cancelled with the view's appearance), activated, and the binding
//   of showingMCPSetup; the onboarding flag in the user defaults under
//   "mac.realm.did-finish-approver-onboarding" (absent: false; a failed write
//   leaves the flag as it was). The approver content is the approver view of
//   the approval surfaces over the store's approver state, whose intents are
//   sent to the store as approver actions. The welcome content is the welcome
//   screen over the store's enrollment state (the paste button reads the
//   store's clipboard client); the completion content is the ready screen with
//   the MCP setup instructions of the store's bundle resources and the
//   store's clipboard client; the token setup content is the token editor over
//   the store's vault settings child.
// - Redraws: after an action changed what the root view or the approver view
//   shows, one redraw is queued on the GUI thread (never inside the send, which
//   may run in a click of a widget the redraw replaces); views that are gone
//   are skipped.
//
// Made and used on the GUI thread; the store, the root view and the approver
// view it made must outlive the bridge's use of them (it holds them weakly
// where Qt can delete them).

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "app/desktop/app_delegate.hpp"
#include "app/desktop/root_view.hpp"
#include "app/root/app_session.hpp"
#include "platform/async/task_scope.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app::surfaces {
class ApproverIntents;
}  // namespace velthor::app::surfaces

namespace velthor::app::surfaces::qt {
class ApprovalErrorPresentation;
class ApproverView;
}  // namespace velthor::app::surfaces::qt

namespace velthor::app::onboarding::views {
class RealmWelcomeView;
struct EnrollmentViewBinding;
}  // namespace velthor::app::onboarding::views

namespace velthor::app::shell {

inline constexpr std::string_view didFinishOnboardingKey = "mac.realm.did-finish-approver-onboarding";

desktop::RootInputs rootInputs(const root::AppState& state);

// The enrollment views' binding over the store's enrollment child: its state,
// its sends, and the store's clipboard client for the paste buttons.
onboarding::views::EnrollmentViewBinding enrollmentViewBinding(root::AppStore& store);

class AppStoreBridge final : public desktop::AppDelegateStore {
public:
    AppStoreBridge(root::AppStore& store, root::AppStoreEvents events,
                   std::shared_ptr<platform::UserDefaults> defaults);
    ~AppStoreBridge() override;
    AppStoreBridge(const AppStoreBridge&) = delete;
    AppStoreBridge& operator=(const AppStoreBridge&) = delete;

    bool isReadyForApprovals() const override;
    void activate(std::function<void()> done) override;
    void refreshAfterCoreChange(std::function<void()> done) override;
    void send(desktop::DelegateSend action) override;
    void systemTokenReceived(base::Bytes token) override;

    desktop::RootViewBinding rootBinding();
    // The root view to redraw (one at a time).
    void attach(desktop::VelthorRootView* root);
    desktop::VelthorRootView* rootView() const noexcept;
    surfaces::qt::ApproverView* approverView() const noexcept;
    onboarding::views::RealmWelcomeView* welcomeView() const noexcept;

    // What the approver view made from now on is given: the error
    // presentation (none: the view shows the alert itself) and the action of
    // its Settings button.
    void setApproverSurfaces(surfaces::qt::ApprovalErrorPresentation* errorPresentation,
                             std::function<void()> openPreferences);

    // Ends the tasks started for the delegate (the termination path).
    void cancelTasks();

private:
    void queueRedraw();
    void redraw();

    root::AppStore& store_;
    root::AppStoreEvents events_;
    std::shared_ptr<platform::UserDefaults> defaults_;
    std::unique_ptr<surfaces::ApproverIntents> intents_;
    platform::async::TaskScope tasks_;
    QObject redrawContext_;
    QPointer<desktop::VelthorRootView> root_;
    QPointer<surfaces::qt::ApproverView> approver_;
    QPointer<onboarding::views::RealmWelcomeView> welcome_;
    bool redrawQueued_ = false;
    surfaces::qt::ApprovalErrorPresentation* errorPresentation_ = nullptr;
    std::function<void()> openPreferences_;
    store::Subscription watch_;
};

}  // namespace velthor::app::shell
