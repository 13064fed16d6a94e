/*
 * Moves one approval through its phases as a pure step: reduce takes the state and an event,
 * changes the state in place and returns the commands that follow, with no I/O here. The usual
 * path is Loaded in Admitted to Preparing, Saved to Prepared, BeginSend to Sending, SendSucceeded
 * to a FinalizeLocal command, and Finalized to Terminal. A failed send falls back to Prepared. The
 * handlers share remoteCompletionPending, which records that the request was completed elsewhere
 * and blocks preparing or sending a decision from then on.
 */
#include "core/approval/approval_transition.hpp"

#include <type_traits>
#include <utility>

#include "activity/core_machine_runner.hpp"

namespace velthor::core::approval {

static_assert(activity::StateMachine<ApprovalTransition>);

namespace {

using schema::RealmDecision;
using schema::RealmDecisionDelivery;
using schema::RealmPreparedDecision;
using schema::RealmRequestError;
using schema::RealmRequestFinality;
using schema::RealmRequestHistoryStatus;
using T = ApprovalTransition;
using Commands = std::vector<T::Command>;

Commands none() {
    return {};
}
Commands one(T::Command command) {
    Commands out;
    out.push_back(std::move(command));
    return out;
}
Commands reject(RealmRequestError error) {
    return one(T::Reject{std::move(error)});
}

// A status other than approved or rejected, such as resolved, matches neither decision.
bool statusMatches(RealmRequestHistoryStatus status, RealmDecision decision) {
    return (decision == RealmDecision::approve && status == RealmRequestHistoryStatus::approved) ||
           (decision == RealmDecision::deny && status == RealmRequestHistoryStatus::rejected);
}

// An invalid choice leaves the state untouched, so the phase stays Admitted and a later Loaded can
// bring another choice.
Commands preparationCheck(T::State& state, const T::Choice& choice, const identity::RealmOperation& operation) {
    if (!T::acceptsChoice(choice, operation)) {
        return one(T::InvalidChoice{});
    }
    state.phase = T::Preparing{choice};
    state.remoteCompletionPending = false;
    return one(T::Prepare{choice});
}

// The order of the checks matters: completion elsewhere is tested before the choice itself, and
// the stored decision is compared last, once write approvals are out of the way.
Commands loaded(T::State& state, T::Loaded& event) {
    if (!std::holds_alternative<T::Admitted>(state.phase)) {
        return none();
    }
    const schema::RealmStoredRequest& stored = event.request;
    const T::Choice& choice = event.choice;
    const auto& prepared = stored.preparedDecision;
    const auto& delivery = stored.decisionDelivery;
    const std::optional<RealmRequestFinality> confirmed = stored.confirmedFinality();
    const bool delivered = delivery == RealmDecisionDelivery::delivered;
    const bool approveWrite = choice.decision == RealmDecision::approve && event.operation.containsWriteAccess();

    if (event.cancelled || state.remoteCompletionPending) {
        return reject(RealmRequestError::decided());
    }
    if (confirmed && confirmed->status == RealmRequestHistoryStatus::resolved) {
        return reject(RealmRequestError::decided());
    }
    if (approveWrite) {
        return reject(RealmRequestError::unsupportedWrite());
    }
    // Recovery only resumes a decision that was prepared but not delivered; with none prepared, or
    // one already delivered, it ends without an error.
    if (event.recovering && (!prepared || delivered)) {
        return none();
    }
    if (!prepared) {
        if (!confirmed) {
            return preparationCheck(state, choice, event.operation);
        }
        // The stored finality ends the machine even when the choice is then rejected. Repeating
        // the same decision with the same reuseSeconds is silent, while denying a request
        // confirmed as approved gives decided.
        state.phase = T::Terminal{*confirmed};
        state.remoteCompletionPending = false;
        if (statusMatches(confirmed->status, choice.decision) && confirmed->reuseSeconds == choice.reuseSeconds) {
            return none();
        }
        return reject(RealmRequestError::decided());
    }
    // Only a deny choice gets this far, because approving a write was rejected above. Without a
    // confirmed finality the denial is prepared afresh instead of the stored approval being sent.
    if (prepared->decision == RealmDecision::approve && event.operation.containsWriteAccess()) {
        if (!confirmed) {
            return preparationCheck(state, choice, event.operation);
        }
        return reject(RealmRequestError::decided());
    }
    bool selectionsMatch = false;
    if (prepared->selections) {
        selectionsMatch = *prepared->selections == choice.selections;
    } else {
        // A prepared decision without stored selections can only match an empty choice, and only
        // once a finality is confirmed. Recovery skips this comparison below.
        selectionsMatch = confirmed.has_value() && choice.selections.empty();
    }
    const bool matches = prepared->decision == choice.decision && prepared->reuseSeconds == choice.reuseSeconds &&
                         (event.recovering || selectionsMatch);
    if (matches && delivered) {
        // A delivered decision always has a confirmed finality.
        state.phase = T::Terminal{confirmed.value_or(RealmRequestFinality{})};
        state.remoteCompletionPending = false;
        return none();
    }
    // The same choice made again before delivery reuses the stored decision and skips Preparing,
    // so no second Prepare command is issued.
    if (matches) {
        state.phase = T::Prepared{*prepared};
        state.remoteCompletionPending = false;
        return one(T::UsePrepared{*prepared});
    }
    return reject(confirmed ? RealmRequestError::decided() : RealmRequestError::decisionInProgress());
}

Commands saved(T::State& state, T::Saved& event) {
    if (!std::holds_alternative<T::Preparing>(state.phase)) {
        return none();
    }
    if (state.remoteCompletionPending) {
        return reject(RealmRequestError::decided());
    }
    // The decision is copied into the phase before it is moved into the command; the other order
    // would store a moved-from value.
    state.phase = T::Prepared{event.decision};
    state.remoteCompletionPending = false;
    return one(T::UsePrepared{std::move(event.decision)});
}

Commands beginSend(T::State& state, const T::BeginSend& event) {
    const auto* prepared = std::get_if<T::Prepared>(&state.phase);
    if (prepared == nullptr) {
        return none();
    }
    // The deadline is exclusive: with a deadline of 100, a now of 99 may send and 100 is expired.
    // A rejection here leaves the phase at Prepared.
    if (event.now >= event.deadline) {
        return reject(RealmRequestError::expired());
    }
    if (event.cancelled || state.remoteCompletionPending) {
        return reject(RealmRequestError::decided());
    }
    // Copied because prepared points into state.phase, and the assignment below destroys what it
    // points to.
    RealmPreparedDecision decision = prepared->decision;
    state.phase = T::Sending{decision};
    state.remoteCompletionPending = false;
    return one(T::Deliver{std::move(decision)});
}

Commands sendFailed(T::State& state, const T::SendFailed& event) {
    const auto* sending = std::get_if<T::Sending>(&state.phase);
    if (sending == nullptr) {
        return none();
    }
    RealmPreparedDecision decision = sending->decision;
    // Picks up a remote completion that was deferred during the send. The flag stays set, so a
    // further BeginSend is rejected until Finalized clears it.
    if (state.remoteCompletionPending || event.cancelled) {
        state.phase = T::Prepared{std::move(decision)};
        state.remoteCompletionPending = true;
        return one(T::FinalizeRemote{});
    }
    state.phase = T::Prepared{std::move(decision)};
    state.remoteCompletionPending = false;
    return none();
}

// A successful send wins over a pending remote completion, so the flag is not consulted. The phase
// stays Sending until Finalized arrives, which also keeps the reference to the decision valid.
Commands sendSucceeded(T::State& state, const T::SendSucceeded& event) {
    const auto* sending = std::get_if<T::Sending>(&state.phase);
    if (sending == nullptr) {
        return none();
    }
    const RealmPreparedDecision& decision = sending->decision;
    RealmRequestFinality finality;
    finality.status = decision.decision == RealmDecision::approve ? RealmRequestHistoryStatus::approved
                                                                  : RealmRequestHistoryStatus::rejected;
    finality.endedAt = event.now;
    finality.reuseSeconds = decision.reuseSeconds;
    finality.resolvedAccess = decision.resolvedAccess;
    return one(T::FinalizeLocal{std::move(finality)});
}

// Accepted in whatever phase the machine is in, since both local and remote finalization end here.
Commands finalized(T::State& state, T::Finalized& event) {
    state.phase = T::Terminal{std::move(event.finality)};
    state.remoteCompletionPending = false;
    return none();
}

// During a send the outcome is still open, so the completion is only noted and sendFailed or
// sendSucceeded settles it. In Terminal it is ignored; otherwise finalization is requested at once
// and the phase waits for Finalized.
Commands remoteCompletion(T::State& state) {
    if (std::holds_alternative<T::Sending>(state.phase)) {
        state.remoteCompletionPending = true;
        return one(T::DeferRemoteCompletion{});
    }
    if (std::holds_alternative<T::Terminal>(state.phase)) {
        return none();
    }
    state.remoteCompletionPending = true;
    return one(T::FinalizeRemote{});
}

}  // namespace

// A choice without reuseSeconds passes for every operation. With it, only approving an SSH
// signature that allows export qualifies, from 1 to maximumReuseSeconds inclusive; 0 is refused,
// and so is a denial with 60.
bool ApprovalTransition::acceptsChoice(const Choice& choice, const identity::RealmOperation& operation) {
    if (!choice.reuseSeconds) {
        return true;
    }
    const auto* ssh = operation.asSSHSign();
    return choice.decision == RealmDecision::approve && ssh != nullptr && ssh->allowExport &&
           *choice.reuseSeconds >= 1 && *choice.reuseSeconds <= maximumReuseSeconds;
}

// The event is taken by value, so handlers may move out of it.
std::vector<ApprovalTransition::Command> ApprovalTransition::reduce(State& state, Event event) {
    return std::visit(
        [&state](auto& item) -> Commands {
            using E = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<E, Loaded>) {
                return loaded(state, item);
            } else if constexpr (std::is_same_v<E, Saved>) {
                return saved(state, item);
            } else if constexpr (std::is_same_v<E, BeginSend>) {
                return beginSend(state, item);
            } else if constexpr (std::is_same_v<E, SendFailed>) {
                return sendFailed(state, item);
            } else if constexpr (std::is_same_v<E, SendSucceeded>) {
                return sendSucceeded(state, item);
            } else if constexpr (std::is_same_v<E, Finalized>) {
                return finalized(state, item);
            } else {
                // The last branch takes every remaining event type, so a new alternative without
                // its own branch would compile and be handled as a remote completion.
                return remoteCompletion(state);
            }
        },
        event);
}

}  // namespace velthor::core::approval
