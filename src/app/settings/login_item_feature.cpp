/*
 * Drives the launch at login setting: an action changes the state and may start an effect, the
 * effect asks the client, and the answer returns as a Finished action with a new snapshot. isBusy
 * goes up when a snapshot call starts and down with Finished; meanwhile a toggle is dropped and a
 * refresh is put off. The texts and switches of the settings view are computed from the state
 * alone, without asking the client.
 */
#include "app/settings/login_item_feature.hpp"

#include <utility>

namespace velthor::app::settings {

namespace asio = boost::asio;

namespace {

using State = MacLoginItemFeature::State;
using Action = MacLoginItemFeature::Action;
using FeatureEffect = store::Effect<Action>;
namespace ns = login_items;

enum class Call { initialize, refresh, setEnabled };

// The flag matters only to Call::setEnabled; the other two calls ignore it.
FeatureEffect snapshotCall(Call call, bool enabled = false) {
    return FeatureEffect::run([call, enabled](store::Send<Action> send,
                                              const store::DependencyValues& values) -> asio::awaitable<void> {
        // A copy held by the coroutine, because the client's own coroutines read their captures
        // from it while they are awaited.
        const MacLoginItemClient client = values.get<MacLoginItemClient>();
        MacLoginItemSnapshot snapshot;
        switch (call) {
        case Call::initialize:
            snapshot = co_await client.initialize();
            break;
        case Call::refresh:
            snapshot = co_await client.refresh();
            break;
        case Call::setEnabled:
            snapshot = co_await client.setEnabled(enabled);
            break;
        }
        send(ns::Finished{snapshot});
    });
}

// Sends no action back, so a branch that returns this effect must not raise isBusy: no Finished
// would lower it.
FeatureEffect openSettings() {
    return FeatureEffect::run([](store::Send<Action>, const store::DependencyValues& values) -> asio::awaitable<void> {
        const MacLoginItemClient client = values.get<MacLoginItemClient>();
        co_await client.openSystemSettings();
    });
}

FeatureEffect reduce(State& state, const Action& action) {
    return std::visit(
        [&state]<class A>(const A& act) -> FeatureEffect {
            static_cast<void>(act);
            if constexpr (std::is_same_v<A, ns::Start>) {
                // Repeated starts, for example when the view appears again, do not run initialize
                // a second time.
                if (state.didStart) return FeatureEffect::none();
                state.didStart = true;
                state.isBusy = true;
                return snapshotCall(Call::initialize);
            } else if constexpr (std::is_same_v<A, ns::Refresh>) {
                if (state.isBusy) {
                    // A flag, not a count: three refreshes during one call lead to a single one
                    // after it.
                    state.refreshPending = true;
                    return FeatureEffect::none();
                }
                state.isBusy = true;
                return snapshotCall(Call::refresh);
            } else if constexpr (std::is_same_v<A, ns::SetEnabled>) {
                if (state.isBusy) return FeatureEffect::none();
                // The service registers only from notRegistered, so turning on from here would
                // change nothing. The user has to allow the app in the desktop's settings, which
                // are opened instead.
                if (act.enabled && state.snapshot && state.snapshot->status == MacLoginItemStatus::requiresApproval) {
                    return openSettings();
                }
                state.isBusy = true;
                return snapshotCall(Call::setEnabled, act.enabled);
            } else if constexpr (std::is_same_v<A, ns::OpenSystemSettings>) {
                return openSettings();
            } else {
                // Takes the one action left, Finished. isBusy must fall before the pending refresh
                // is sent, or that refresh would only set the flag again and start no call.
                state.isBusy = false;
                state.snapshot = act.snapshot;
                if (state.refreshPending) {
                    state.refreshPending = false;
                    return FeatureEffect::send(ns::Refresh{});
                }
                return FeatureEffect::none();
            }
        },
        action);
}

}  // namespace

store::Reducer<State, Action> MacLoginItemFeature::reducer() { return reduce; }

std::ostream& operator<<(std::ostream& out, const MacLoginItemFeature::State& state) {
    out << "{snapshot ";
    if (state.snapshot) {
        out << *state.snapshot;
    } else {
        out << "none";
    }
    return out << ", isBusy " << state.isBusy << ", didStart " << state.didStart << ", refreshPending "
               << state.refreshPending << "}";
}

const char* loginItemStatusLine(MacLoginItemStatus status) noexcept {
    switch (status) {
    case MacLoginItemStatus::enabled:
        return "Velthor will open automatically when you log in.";
    case MacLoginItemStatus::requiresApproval:
        return "Launch at login is off. Allow Velthor in your desktop\u2019s startup applications to enable it.";
    case MacLoginItemStatus::notRegistered:
        return "Velthor will stay closed until you open it.";
    case MacLoginItemStatus::notFound:
        return "This computer could not find Velthor's login item.";
    case MacLoginItemStatus::unavailable:
        // Leaves the switch for the shared last line, which also answers for a value outside the
        // enum.
        break;
    }
    return "Launch at login is unavailable.";
}

MacLoginItemSettingsModel macLoginItemSettings(const MacLoginItemFeature::State& state) {
    MacLoginItemSettingsModel model;
    // Before the first answer the model keeps its default values; checking is set to false only
    // below.
    if (!state.snapshot) {
        return model;
    }
    const MacLoginItemStatus status = state.snapshot->status;
    model.checking = false;
    // requiresApproval shows as off but stays operable, so switching it on leads to the desktop's
    // settings.
    model.toggleOn = status == MacLoginItemStatus::enabled;
    model.toggleEnabled =
        !state.isBusy && status != MacLoginItemStatus::notFound && status != MacLoginItemStatus::unavailable;
    model.statusLine = loginItemStatusLine(status);
    model.openSettingsButton = status == MacLoginItemStatus::requiresApproval;
    // Added beside the status line, not in its place, so the user sees both the current status and
    // the failed attempt.
    if (state.snapshot->failure) {
        model.failureLine = *state.snapshot->failure == MacLoginItemSnapshot::Failure::registration
                                ? "Could not enable launch at login. Try again."
                                : "Could not disable launch at login. Try again.";
    }
    return model;
}

}  // namespace velthor::app::settings
