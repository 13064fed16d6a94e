/*
 * Runs the SSH pane, from a user's action to what is shown. The reducer lets one operation in at a
 * time by its busy flag: SetEnabled and Refresh raise it and start an effect on the client, and
 * Finished or Failed come back from that effect and lower it. Cancel lowers it at once and stops
 * the effect by its ID. Failures pass through macSSHSettingsMessage to become the text in the
 * state. macSSHSettings then derives the pane's controls and status from that state alone, without
 * calling the client.
 */
#include "app/settings/ssh_settings_feature.hpp"

#include <utility>

#include "platform/async/continuation.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"

namespace velthor::app::settings {

namespace asio = boost::asio;

namespace {

namespace async = platform::async;
namespace ns = ssh_settings;
using State = MacSSHSettingsFeature::State;
using Action = MacSSHSettingsFeature::Action;
using FeatureEffect = store::Effect<Action>;

// setEnabled: the Bool; refresh: none.
FeatureEffect operation(std::optional<bool> enabled) {
    return FeatureEffect::run(
               [enabled](store::Send<Action> send, const store::DependencyValues& values) -> asio::awaitable<void> {
                   const MacSSHAgentClient client = values.get<MacSSHAgentClient>();
                   // Both outcomes are kept in locals, so that one cancellation check below covers
                   // success and failure before anything is sent.
                   std::exception_ptr failure;
                   std::optional<MacSSHSnapshot> snapshot;
                   try {
                       if (enabled) {
                           co_await client.setEnabled(*enabled);
                       }
                       // Stops a cancelled switch before it asks for a refresh. The throw lands in
                       // the catch below like any other failure.
                       co_await async::throwIfCancelled();
                       snapshot = co_await client.refresh();
                   } catch (...) {
                       failure = std::current_exception();
                   }
                   // Cancel has already dropped the snapshot and set its message; a late Finished
                   // would bring a snapshot back, and a late Failed would replace that message.
                   if (send.isCancelled()) {
                       co_return;
                   }
                   // Either the snapshot was assigned or the catch stored a failure, so without a
                   // snapshot there is a failure to examine.
                   if (snapshot) {
                       send(ns::Finished{*snapshot});
                   } else if (!async::isCancellation(failure)) {
                       send(ns::Failed{macSSHSettingsMessage(failure)});
                   }
               })
        .cancellable(store::EffectID(MacSSHSettingsFeature::CancelID::operation));
}

// Picks the branch by the action's type at compile time. The last branch takes whatever the others
// don't name, at present Cancel, so a new action type would compile and behave as a cancel until
// it gets a branch of its own.
FeatureEffect reduce(State& state, const Action& action) {
    return std::visit(
        [&state]<class A>(const A& act) -> FeatureEffect {
            static_cast<void>(act);
            if constexpr (std::is_same_v<A, ns::SetEnabled> || std::is_same_v<A, ns::Refresh>) {
                // The action is dropped, not queued: it changes no state and is not replayed when
                // the running operation ends.
                if (state.busy) return FeatureEffect::none();
                state.busy = true;
                state.message.reset();
                if constexpr (std::is_same_v<A, ns::SetEnabled>) {
                    return operation(act.enabled);
                } else {
                    return operation(std::nullopt);
                }
            } else if constexpr (std::is_same_v<A, ns::Finished>) {
                state.busy = false;
                state.snapshot = act.snapshot;
                return FeatureEffect::none();
            } else if constexpr (std::is_same_v<A, ns::Failed>) {
                state.busy = false;
                state.message = act.message;
                state.snapshot.reset();
                return FeatureEffect::none();
            } else {
                // There is no check of busy here, so a cancel while idle also drops the snapshot
                // and shows the message.
                state.busy = false;
                state.snapshot.reset();
                state.message = MacSSHSettingsFeature::cancelledMessage;
                return FeatureEffect::cancel(store::EffectID(MacSSHSettingsFeature::CancelID::operation));
            }
        },
        action);
}

}  // namespace

store::Reducer<State, Action> MacSSHSettingsFeature::reducer() { return reduce; }

std::ostream& operator<<(std::ostream& out, const MacSSHSettingsFeature::State& state) {
    out << "{snapshot ";
    if (state.snapshot) {
        out << *state.snapshot;
    } else {
        out << "none";
    }
    return out << ", busy " << state.busy << ", message " << state.message.value_or("none") << "}";
}

std::string macSSHSettingsMessage(const std::exception_ptr& failure) {
    using Code = protocol::SSHCLIErrorCode;
    // Known codes get their own text; other codes leave the switch and reach the general text at
    // the end. A std::exception of another type skips both branches and ends there too.
    if (const auto code = platform::codeOf<protocol::SSHCLIError>(failure)) {
        switch (*code) {
        case Code::invalid_arguments:
        case Code::invalid_config:
            return "SSH configuration is unavailable. Refresh status and try again.";
        case Code::login_required:
            return "Check Velthor’s connection in Account settings, then try again.";
        case Code::vaults_unavailable:
            return "SSH keys could not be loaded. Check Velthor’s connection, then try again.";
        case Code::authentication_busy:
            return "Finish or cancel the current SSH operation, then try again.";
        default:
            break;
        }
    } else if (!platform::failureIs<std::exception>(failure)) {
        std::rethrow_exception(failure);  // no failure of the SSH agent's: passed on
    }
    return "SSH agent unavailable. Check Velthor’s connection, then refresh.";
}

std::string sshConfigurationSnippet(const std::string& socketPath) {
    std::string escaped;
    // Escapes in a single pass over the input, so a backslash added for a quote is not doubled
    // again: a\b"c becomes a\\b\"c.
    for (char c : socketPath) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else escaped.push_back(c);
    }
    return "Host example-host\n    IdentityAgent \"" + escaped + "\"\n    ForwardAgent no\n";
}

MacSSHSettingsModel macSSHSettings(const MacSSHSettingsFeature::State& state) {
    MacSSHSettingsModel model;
    // These three are set before the early return, so a pane without a snapshot still offers a
    // refresh and shows its message.
    model.refreshEnabled = !state.busy;
    model.busyRow = state.busy;
    model.message = state.message;
    if (!state.snapshot) {
        return model;
    }
    const MacSSHSnapshot& snapshot = *state.snapshot;
    const MacSSHRegistration registration = snapshot.registration;
    // A registration that awaits approval counts as registered, both for the toggle and for the
    // account rule below.
    const bool registered =
        registration == MacSSHRegistration::enabled || registration == MacSSHRegistration::requiresApproval;
    model.details = true;
    // A known switch value wins over the registration: a value of false reads off even while
    // registered. Without one, a registration or an update to retry reads as on.
    model.toggleOn = snapshot.status.enabled ? *snapshot.status.enabled : (registered || snapshot.updateNeedsRetry);
    // An account is needed just to switch on from nothing. With a login that is not authenticated,
    // the toggle stays usable while registered or while an update needs a retry, so the user can
    // still switch off.
    const bool needsAccount = snapshot.status.loginState != protocol::SSHLoginState::authenticated && !registered &&
                              !snapshot.updateNeedsRetry;
    model.toggleEnabled = !state.busy && !needsAccount;
    // An optional without a value is not equal to false, so an unknown switch value goes on to the
    // next checks. This test comes first, so a disabled agent reads Disabled even when an update
    // needs a retry.
    if (snapshot.status.enabled == false) {
        model.statusText = "Disabled";
    } else if (snapshot.updateNeedsRetry) {
        model.statusText = "Update needs retry";
    } else {
        switch (registration) {
        case MacSSHRegistration::enabled:
            model.statusText = snapshot.status.running ? "Running" : "Starting or unavailable — refresh status";
            break;
        case MacSSHRegistration::requiresApproval:
            model.statusText = "Blocked: unit masked";
            break;
        case MacSSHRegistration::disabled:
            // Not registered with the service manager, yet an agent started
            // otherwise (by hand, or by the demo's script) may serve: the core's
            // status says whether it hears from one.
            model.statusText = snapshot.status.enabled == true && snapshot.status.running ? "Running" : "Disabled";
            break;
        case MacSSHRegistration::unavailable:
            model.statusText = "Unavailable";
            break;
        }
    }
    // Depends on the registration alone, so the button can appear beside the status Disabled.
    model.allowButton = registration == MacSSHRegistration::requiresApproval;
    model.socketPath = snapshot.status.socketPath;
    return model;
}

}  // namespace velthor::app::settings
