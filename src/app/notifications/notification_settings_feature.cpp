/*
 * Reduces notification actions into one State and returns the effects that talk to the
 * registration client. A check reads or requests the permission. An authorized answer leads to a
 * status read, and a waiting status without a pending token asks the system to register. The token
 * that arrives later is kept in State until the core accepts it, and its acceptance leads to
 * another status read. Effects touch State only by sending actions back, so each handler tests
 * State again before it acts on an answer. setupStatus derives the displayed status from State
 * alone.
 */
#include "app/notifications/notification_settings_feature.hpp"

#include <chrono>
#include <utility>

#include "app/clients/core_call_failures.hpp"

namespace velthor::app::notifications {

namespace asio = boost::asio;

namespace {

using Feature = MacNotificationSettingsFeature;
using State = Feature::State;
using Action = Feature::Action;
using Purpose = Feature::PermissionPurpose;
using CancelID = Feature::CancelID;
using FeatureEffect = store::Effect<Action>;
using Client = MacNotificationRegistrationClient;
namespace ns = notification_settings;

// Gives a submission a result: finishing without an exception yields true, while the caller's
// fallback supplies false. Client and token are taken by value so that the coroutine frame owns
// them across the suspension.
asio::awaitable<bool> submitted(Client client, base::Bytes token) {
    co_await client.submitToken(std::move(token));
    co_return true;
}

// Starts a permission check with `purpose` unless one may not start now (see the
// order of the checks): no realm; an `enable` check in flight; any check in flight
// and the new one is not `enable`.
FeatureEffect startPermissionCheck(State& state, Purpose purpose) {
    // With a refresh check in flight, a second refresh stops here but an enable passes and
    // replaces it, because only an enable may go on to ask the user.
    if (!state.realm || state.permissionCheck == Purpose::enable ||
        (purpose != Purpose::enable && state.permissionCheck)) {
        return FeatureEffect::none();
    }
    // The response carries no purpose, so permissionResponse takes it from here. When enable
    // replaces a refresh, the replaced effect sends nothing and the recorded purpose matches the
    // answer that arrives.
    state.permissionCheck = purpose;
    return FeatureEffect::run(
               [purpose](store::Send<Action> send, const store::DependencyValues& values) -> asio::awaitable<void> {
                   const Client client = values.get<Client>();
                   std::optional<PushAuthorizationStatus> response = co_await client.authorizationStatus();
                   // A refresh or retryRegistration check reports notDetermined as it is; it must
                   // not raise a permission request by itself.
                   if (purpose == Purpose::enable && response == PushAuthorizationStatus::notDetermined) {
                       try {
                           response = co_await client.requestPermission();
                       } catch (...) {
                           // The request failed (or this check was cancelled: nothing is sent).
                           platform::recoverHere<clients::CoreCallErrors>(clients::coreCallLog(),
                                                                          "notification permission request");
                           // Without the reset, the notDetermined read earlier would be sent as a
                           // valid answer and the failure would be lost.
                           response.reset();
                       }
                   }
                   if (!send.isCancelled()) {
                       send(ns::PermissionResponse{response});
                   }
               })
        .cancellable(CancelID::permission, true);
}

// Shared by the first submission, the timed retries, refresh and retryRegistration. All reach it
// through the SubmitPendingToken action, so it works on whichever token is pending at that moment.
FeatureEffect submitPendingToken(State& state) {
    if (!state.pendingToken) {
        return FeatureEffect::none();
    }
    ++state.tokenAttempts;
    // Clearing the flag makes setupStatus show registering again while this attempt runs.
    state.tokenSubmissionFailed = false;
    // The effect keeps its own copy of the token, since State may hold a newer one by the time the
    // answer comes. TokenSubmitted names the copy so that the two can be compared.
    return FeatureEffect::run([token = *state.pendingToken](
                                  store::Send<Action> send,
                                  const store::DependencyValues& values) -> asio::awaitable<void> {
               auto submitting = platform::recoverFromAsync<clients::CoreCallErrors>(
                   clients::coreCallLog(), "push token submission", false, submitted(values.get<Client>(), token));
               const bool succeeded = co_await std::move(submitting);
               if (!send.isCancelled()) {
                   send(ns::TokenSubmitted{token, succeeded});
               }
           })
        .cancellable(CancelID::token, true);
}

// After failed attempt n (0-based count before it, n <= 2): wait 2^n s, then submit again.
FeatureEffect retryAfter(std::int64_t attempts) {
    // The count already includes the attempt that just failed: 1 gives 2 s and 2 gives 4 s.
    // tokenSubmitted stops above 2, which also bounds the shift.
    const auto wait = std::chrono::seconds(std::int64_t{1} << attempts);
    // The wait shares the token identifier with submissions, so a submission started meanwhile
    // replaces it and two attempts never overlap.
    return FeatureEffect::run(
               [wait](store::Send<Action> send, const store::DependencyValues& values) -> asio::awaitable<void> {
                   const auto clock = values.get<store::ContinuousClockKey>();
                   co_await clock->sleepFor(wait);  // a cancelled wait ends here
                   if (!send.isCancelled()) {
                       send(ns::SubmitPendingToken{});
                   }
               })
        .cancellable(CancelID::token, true);
}

// The core's status matters only once the permission is granted, so without it no read starts.
FeatureEffect readPushStatus(const State& state) {
    if (state.authorization != PushAuthorizationStatus::authorized) {
        return FeatureEffect::none();
    }
    return FeatureEffect::run([](store::Send<Action> send,
                                 const store::DependencyValues& values) -> asio::awaitable<void> {
               // A failed read sends nothing; the next announcement or refresh reads again.
               auto reading = platform::recoverFromAsync<clients::CoreCallErrors>(
                   clients::coreCallLog(), "push status read", std::optional<protocol::RealmPushStatus>(),
                   values.get<Client>().pushStatus());
               const std::optional<protocol::RealmPushStatus> status = co_await std::move(reading);
               if (status && !send.isCancelled()) {
                   send(ns::PushStatusChanged{*status});
               }
           })
        .cancellable(CancelID::status, true);
}

FeatureEffect permissionResponse(State& state, const std::optional<PushAuthorizationStatus>& response) {
    // The check was dropped by a realm change or already answered, so this answer belongs to
    // nothing in the current state.
    if (!state.permissionCheck) {
        return FeatureEffect::none();
    }
    const Purpose purpose = *state.permissionCheck;
    state.permissionCheck.reset();
    // A failed request sets only this flag and leaves the last known authorization in place, so a
    // later enable can ask again.
    state.permissionRequestFailed = !response.has_value();
    if (!response) {
        return FeatureEffect::none();
    }
    state.authorization = *response;
    if (*response != PushAuthorizationStatus::authorized) {
        // Forgets the status read under the earlier permission. Otherwise an old registered would
        // show as enabled as soon as the permission came back, before any new read.
        state.brokerStatus = protocol::RealmPushStatus::waiting;
        state.systemFailed = false;
        return FeatureEffect::cancel(CancelID::status);
    }
    // A plain refresh keeps an earlier system failure visible here. An enable or retryRegistration
    // is a new try and starts without it.
    if (purpose != Purpose::refresh) {
        state.systemFailed = false;
    }
    // For retryRegistration the core refreshes its push state before the status is read, so the
    // read sees the result of that call.
    const bool refreshFirst = purpose == Purpose::retryRegistration;
    return FeatureEffect::run(
        [refreshFirst](store::Send<Action> send, const store::DependencyValues& values) -> asio::awaitable<void> {
            if (refreshFirst) {
                const Client client = values.get<Client>();
                co_await client.refreshPush();
            }
            if (!send.isCancelled()) {
                send(clients::notification_settings::ReadPushStatus{});
            }
        });
}

FeatureEffect tokenSubmitted(State& state, const ns::TokenSubmitted& submitted) {
    // If token B arrives while A is being submitted, A's result must neither clear B nor count as
    // B's failure.
    if (!state.pendingToken || *state.pendingToken != submitted.token) {
        return FeatureEffect::none();
    }
    if (submitted.succeeded) {
        state.pendingToken.reset();
        state.tokenAttempts = 0;
        state.tokenSubmissionFailed = false;
        return FeatureEffect::send(clients::notification_settings::ReadPushStatus{});
    }
    state.tokenSubmissionFailed = true;
    // The third failure arrives with the count at 3 and starts no further wait. A submission made
    // by refresh after that raises it to 4 and, if it fails, also ends here.
    if (state.tokenAttempts > 2) {
        return FeatureEffect::none();
    }
    return retryAfter(state.tokenAttempts);
}

FeatureEffect pushStatusChanged(State& state, protocol::RealmPushStatus status) {
    // A read may finish after the permission was withdrawn; its status must not overwrite the
    // reset one.
    if (state.authorization != PushAuthorizationStatus::authorized) {
        return FeatureEffect::none();
    }
    state.brokerStatus = status;
    // Waiting means that the core has no token yet. With one pending, the submission will supply
    // it, so a new registration would be needless.
    if (status != protocol::RealmPushStatus::waiting || state.pendingToken) {
        return FeatureEffect::none();
    }
    state.systemFailed = false;
    // The call returns no result here. Its outcome comes back as a SystemTokenReceived or
    // SystemRegistrationFailed action.
    return FeatureEffect::run([](store::Send<Action>, const store::DependencyValues& values) -> asio::awaitable<void> {
        values.get<Client>().requestSystemRegistration();
        co_return;
    });
}

// Each test matches one alternative of Action, so their order has no effect. Whatever matches none
// is treated as ReadPushStatus, so a new alternative needs its own branch above the last line.
FeatureEffect reduce(State& state, const Action& action) {
    if (const auto* changed = std::get_if<clients::notification_settings::RealmChanged>(&action)) {
        // A repeated announcement of the current realm must not discard the pending token or the
        // checks in flight.
        if (changed->realm == state.realm) {
            return FeatureEffect::none();
        }
        state = State{};
        state.realm = changed->realm;
        return FeatureEffect::merge(FeatureEffect::cancel(CancelID::permission), FeatureEffect::cancel(CancelID::status),
                                    FeatureEffect::cancel(CancelID::token));
    }
    if (const auto* response = std::get_if<ns::PermissionResponse>(&action)) {
        return permissionResponse(state, response->status);
    }
    if (const auto* received = std::get_if<clients::notification_settings::SystemTokenReceived>(&action)) {
        state.systemFailed = false;
        state.pendingToken = received->token;
        // tokenSubmissionFailed may still be set from the previous token; submitPendingToken
        // clears it when the action sent below is reduced.
        state.tokenAttempts = 0;
        return FeatureEffect::send(ns::SubmitPendingToken{});
    }
    if (const auto* submitted = std::get_if<ns::TokenSubmitted>(&action)) {
        return tokenSubmitted(state, *submitted);
    }
    if (const auto* status = std::get_if<ns::PushStatusChanged>(&action)) {
        return pushStatusChanged(state, status->status);
    }
    if (std::holds_alternative<clients::notification_settings::Refresh>(action)) {
        auto check = startPermissionCheck(state, Purpose::refresh);
        // The flag is set both during a retry wait and after the last attempt. In the first case
        // the submission replaces the wait, in the second it gives one more try.
        if (!state.tokenSubmissionFailed) {
            return check;
        }
        return FeatureEffect::merge(std::move(check), FeatureEffect::send(ns::SubmitPendingToken{}));
    }
    if (std::holds_alternative<clients::notification_settings::PromptForSetup>(action)) {
        return startPermissionCheck(state, Purpose::enable);
    }
    if (std::holds_alternative<ns::Enable>(action)) {
        // Enable needs a known notDetermined or a failed request, whereas PromptForSetup starts a
        // check in whatever state the authorization is.
        if (state.authorization == PushAuthorizationStatus::notDetermined || state.permissionRequestFailed) {
            return startPermissionCheck(state, Purpose::enable);
        }
        return FeatureEffect::none();
    }
    if (std::holds_alternative<ns::RetryRegistration>(action)) {
        if (state.authorization != PushAuthorizationStatus::authorized) {
            return FeatureEffect::none();
        }
        state.tokenAttempts = 0;
        // Both parts can turn out empty: the check if an enable check is in flight, the submission
        // if no token is pending.
        return FeatureEffect::merge(startPermissionCheck(state, Purpose::retryRegistration),
                                    FeatureEffect::send(ns::SubmitPendingToken{}));
    }
    if (std::holds_alternative<clients::notification_settings::SystemRegistrationFailed>(action)) {
        state.systemFailed = true;
        return FeatureEffect::none();
    }
    if (std::holds_alternative<ns::SubmitPendingToken>(action)) {
        return submitPendingToken(state);
    }
    return readPushStatus(state);  // ReadPushStatus
}

}  // namespace

store::Reducer<State, Action> MacNotificationSettingsFeature::reducer() { return reduce; }

MacNotificationSettingsFeature::Action MacNotificationSettingsFeature::action(
    clients::MacNotificationSettingsAction outer) {
    // Every alternative of the outer variant must also be one of Action, or this conversion does
    // not compile.
    return std::visit([](auto&& value) { return Action(std::forward<decltype(value)>(value)); }, std::move(outer));
}

MacNotificationSetupStatus setupStatus(const MacNotificationSettingsFeature::State& state) noexcept {
    using Status = MacNotificationSetupStatus;
    if (state.authorization == PushAuthorizationStatus::denied) {
        return Status::denied;
    }
    // The failure flag wins even over a known authorization: authorized with a failed request
    // gives permissionFailed, not enabled.
    if (!state.authorization || state.permissionRequestFailed) {
        return state.permissionRequestFailed ? Status::permissionFailed : Status::checking;
    }
    if (state.authorization == PushAuthorizationStatus::notDetermined) {
        return Status::notDetermined;
    }
    if (state.systemFailed) {
        return Status::systemFailed;
    }
    if (state.pendingToken) {
        return state.tokenSubmissionFailed ? Status::brokerFailed : Status::registering;
    }
    // No default label, so a compiler that checks enum switches can point out an enumerator added
    // later.
    switch (state.brokerStatus) {
        case protocol::RealmPushStatus::syncing:
            return Status::registering;
        case protocol::RealmPushStatus::registered:
            return Status::enabled;
        case protocol::RealmPushStatus::failed:
            return Status::brokerFailed;
        case protocol::RealmPushStatus::waiting:
        case protocol::RealmPushStatus::unregisterPending:
        case protocol::RealmPushStatus::disabled:
            break;
    }
    return Status::waitingForSystem;
}

}  // namespace velthor::app::notifications
