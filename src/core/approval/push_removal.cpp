// Removal: a caller takes this device's push registration down around a change
// of its own. beginRemoval records in the session's journal that the broker must
// drop the subscription (or finds nothing to record); finishRemoval either keeps
// that intent, which the normal attempts then carry out, or rolls the journal's
// flag back. While a removal runs no attempt starts.

#include "core/approval/push_registration_machine.hpp"

namespace velthor::core::approval {

namespace {

using Machine = PushRegistrationMachine;
using Commands = Machine::Commands;

protocol::RealmPushStatus removalStatus(bool pendingUnregister) {
    return pendingUnregister ? protocol::RealmPushStatus::unregisterPending : protocol::RealmPushStatus::disabled;
}

}  // namespace

// Enters the removing phase without a journal write. `previous` is the pending flag to return to
// if the removal is not carried through.
Commands PushRegistrationMachine::startRemoval(State& state, bool previous) {
    state.removal = Removal::removing(previous);
    state.status = removalStatus(state.journal && state.journal->pendingUnregister);
    return abandonAttempt(state);
}

Commands PushRegistrationMachine::beginRemoval(State& state, const Event::BeginRemoval& event) {
    // The caller may insist on a certain session. A missing or different one is answered with
    // RemovalUnavailable, and the state stays untouched.
    if (event.requiring && (!state.session || *state.session != *event.requiring)) {
        return {Command::RemovalUnavailable{}};
    }
    if (event.environment && !state.session) {
        return {Command::RemovalUnavailable{}};
    }
    if (state.removal && state.removal->kind == Removal::Kind::removing) {
        return {};
    }
    // `previous` must come from the rollback and not from the journal. If the flag was false
    // before the removal, the journal still says true until the rollback is written, and reading
    // it here would make the intent permanent.
    if (state.removal) {
        return startRemoval(state, state.removal->previous);  // the rollback gives way
    }

    // The journal's environment comes first, because it is the one last recorded for this key; the
    // caller's is the last resort.
    std::optional<std::string> environment;
    if (state.journal) {
        environment = state.journal->environment;
    } else if (state.environment) {
        environment = state.environment;
    } else {
        environment = event.environment;
    }
    if (!environment) {
        if (event.requiring) {
            return {Command::RemovalUnavailable{}};
        }
        return startRemoval(state, false);
    }
    // Without a session there is no key to store a journal under, so nothing is recorded.
    if (!state.session) {
        return startRemoval(state, false);
    }

    const Target unregistration =
        Target::unregistration(PushSubscription::unregistration(*environment, state.presentation));
    // Also true when nothing has been confirmed yet. It is false just when the last confirmed
    // target is this same unregistration.
    const bool pending = state.confirmed != unregistration;
    const bool previous = state.journal && state.journal->pendingUnregister;
    // Recording the intent reserves no issue time, so the old one is carried over, or 0 without a
    // journal.
    const Seconds issued = state.journal ? state.journal->issuedAt : 0;
    Journal record{*environment, issued, pending};
    // With {sandbox, 50, true} stored and nothing confirmed, the record comes out the same and the
    // removal starts at once. Otherwise it starts in persistedRemoval, after the write has
    // succeeded.
    if (state.journal && *state.journal == record) {
        return startRemoval(state, previous);
    }
    return {Command::PersistJournal{*state.session, std::move(record),
                                    JournalWrite{JournalWrite::BeginRemoval{previous}}}};
}

Commands PushRegistrationMachine::finishRemoval(State& state, const Event::FinishRemoval& event) {
    if (!state.removal || state.removal->kind != Removal::Kind::removing) {
        return {};
    }
    const bool previous = state.removal->previous;
    // A deletion keeps the recorded intent for the attempts to send. Otherwise the flag has to go
    // back to `previous`, and the removal stays set until that is done.
    if (event.deleted) {
        state.removal.reset();
    } else {
        state.removal = Removal::rollingBack(previous);
    }
    return advance(state);
}

// `persisted` of a beginRemoval or rollback write whose key is the session's.
Commands PushRegistrationMachine::persistedRemoval(State& state, const Event::Persisted& event) {
    if (const auto* begin = std::get_if<JournalWrite::BeginRemoval>(&event.write.value)) {
        // A failed write starts no removal, and a late result must not replace one that is already
        // under way.
        if (!event.succeeded || state.removal) {
            return {};
        }
        state.journal = event.journal;
        state.removal = Removal::removing(begin->previous);
        state.status = removalStatus(event.journal.pendingUnregister);
        return abandonAttempt(state);
    }
    const auto& rollback = std::get<JournalWrite::Rollback>(event.write.value);
    // The result of a rollback that gave way to a new removal, or that belongs to another
    // `previous`, is dropped here.
    if (state.removal != Removal::rollingBack(rollback.previous)) {
        return {};
    }
    // The removal stays in rollingBack and the journal keeps its flag, so rollbackStep can ask for
    // the same write again.
    if (!event.succeeded) {
        state.status = protocol::RealmPushStatus::failed;
        return {};
    }
    state.journal = event.journal;
    state.removal.reset();
    return advance(state);
}

// Returns true when it has queued a write whose result must come first, and false when no rollback
// holds things up.
bool PushRegistrationMachine::rollbackStep(State& state, Commands& commands) {
    if (!state.removal || state.removal->kind != Removal::Kind::rollingBack) {
        return false;
    }
    const bool previous = state.removal->previous;
    // A write is needed just when the flag differs, for example true in the journal and false in
    // `previous`. Environment and issue time are kept, so the rollback cannot lower a time already
    // used.
    if (state.session && state.journal && state.journal->pendingUnregister != previous) {
        commands.emplace_back(Command::PersistJournal{
            *state.session, Journal{state.journal->environment, state.journal->issuedAt, previous},
            JournalWrite{JournalWrite::Rollback{previous}}});
        return true;
    }
    state.removal.reset();
    return false;
}

}  // namespace velthor::core::approval
