// The app's notification handler over the store and the wiring, and the
// review step that a notification's response leads to.
#include <algorithm>
#include <ctime>

#include "app/notch/notch_controller.hpp"
#include "app/shell/desktop_app.hpp"
#include "app/shell/desktop_surfaces.hpp"

namespace velthor::app::shell {

void DesktopShell::wireNotifications() {
    NotificationWiring& wiring = *parts_.notifications;
    const root::AppStoreEvents events = parts_.events;
    root::AppStore& store = parts_.store;
    notifications::RealmNotifications::AppStoreAccess access;
    access.receive = [events](std::string packet, std::optional<std::string> id) {
        return events.receiveRequest(std::move(packet), std::move(id));
    };
    access.isFinished = [events](const base::Bytes& id) { return events.isFinalizedForNotification(id); };
    access.isFinishedIdentity = [events](const base::Bytes& id, const base::Bytes& digest) {
        return events.isFinalizedForNotification(realm_presentation::RealmNotificationIdentity{id, digest});
    };
    access.historyContains = [&store](const base::Bytes& id) {
        const auto& history = store.state().approver.history;
        return std::any_of(history.begin(), history.end(), [&id](const auto& entry) { return entry.id() == id; });
    };
    access.refreshSnapshot = [events] { return events.refreshAfterCoreChange(); };
    notificationHandler_ = AppNotificationHandler::make({
        .executor = store.executor(),
        .center = wiring.center,
        .reconcile = wiring.reconcile,
        .store = std::move(access),
        .render = wiring.render,
        .review = [this](const std::optional<base::Bytes>& requestID) { review(requestID); },
        .shownOnCard = [this] { return surfaces_->notch().visibleIdentities(); },
        .now = wiring.now ? wiring.now : [] { return static_cast<std::int64_t>(std::time(nullptr)); },
    });
    pushTasks_ = std::make_unique<platform::async::TaskScope>(store.executor());
}

// The review step: the request focused (selected in the approver once the
// store lists it). When it is the selected request and the card takes it, it
// is shown there; otherwise, and without a request, the main window opens
// (which clears a focus still waiting and leaves the selection made).
void DesktopShell::review(const std::optional<base::Bytes>& requestID) {
    if (requestID) {
        parts_.store.send(root::app_action::FocusRequested{*requestID, false});
        const auto& selected = parts_.store.state().approver.selectedGrant();
        if (selected && selected->request.requestID == *requestID && surfaces_->notch().reveal(*requestID)) return;
    }
    delegate_->openMainWindow();
}

}  // namespace velthor::app::shell
