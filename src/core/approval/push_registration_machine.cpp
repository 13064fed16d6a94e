/*
 * Turns an event into state changes and a list of commands: reduce is the entry, step picks the
 * handler, and advance decides whether a new attempt starts. An attempt normally runs from token
 * check through journal reservation and background time to the upload; an unregistration then
 * needs one more journal write to clear its intent. The handlers share State, whose single
 * inFlight slot holds the running attempt, and answers are matched to it by id and phase. A
 * superseded attempt keeps the slot until a later event ends it, after which advance looks at the
 * wanted target afresh.
 */
#include "core/approval/push_registration_machine.hpp"

#include <algorithm>
#include <limits>

namespace velthor::core::approval {

namespace {

using Machine = PushRegistrationMachine;
using Commands = Machine::Commands;
using Phase = Machine::Attempt::Phase;
using Seconds = Machine::Seconds;

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// Joins the lambdas in step into one visitor, so an event type without a handler fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Finish goes first so that the ended attempt is closed before the commands of the next one, such
// as its CheckToken, are carried out.
Commands finishThen(Commands more) {
    Commands commands;
    commands.reserve(more.size() + 1);
    commands.emplace_back(Machine::Command::Upload{Machine::Upload{Machine::Upload::Finish{}}});
    for (auto& command : more) {
        commands.push_back(std::move(command));
    }
    return commands;
}

// The in-flight attempt when it has this id and one of the phases.
Machine::Attempt* matching(Machine::State& state, std::int64_t id, std::initializer_list<Phase> phases) {
    // An answer for a replaced attempt has an old id, and one that comes out of turn finds another
    // phase; callers ignore both. The returned pointer aims into state.inFlight and is dead once
    // that is reset.
    if (!state.inFlight || state.inFlight->id != id) {
        return nullptr;
    }
    if (std::find(phases.begin(), phases.end(), state.inFlight->phase) == phases.end()) {
        return nullptr;
    }
    return &*state.inFlight;
}

Seconds saturatingAdd(Seconds a, Seconds b) {
    Seconds sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Addition overflows only when both operands have the same sign, so the sign of b tells
        // which end was passed.
        return b > 0 ? kLargest : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// The supersession rule of token reports: `before` is the wanted target before
// the tokens changed.
Commands supersedeOnChange(Machine::State& state, const std::optional<Machine::Target>& before) {
    // A change that leaves the wanted target equal lets the attempt run on. Otherwise it is only
    // marked, and advance starts no other attempt while the slot is taken.
    if (before != Machine::desiredTarget(state) && state.inFlight) {
        state.inFlight->superseded = true;
    }
    return Machine::advance(state);
}

Commands connected(Machine::State& state, const Machine::Event::Connected& event) {
    if (!Machine::acceptsConnection(state, event.version)) {
        return {};
    }
    state.session = event.key;
    state.sessionVersion = event.version;
    // If this journal has pendingUnregister set, desiredTarget asks for the unregistration before
    // any registration.
    state.journal = event.journal;
    return Machine::advance(state);
}

Commands apns(Machine::State& state, const Machine::Event::Apns& event) {
    // The old target has to be computed before the fields change, or supersedeOnChange would find
    // no difference.
    const auto before = Machine::desiredTarget(state);
    state.regularToken = event.token;
    state.environment = event.environment;
    return supersedeOnChange(state, before);
}

Commands activity(Machine::State& state, const Machine::Event::Activity& event) {
    // The first report must pass even when it brings no tokens, because registrationTarget gives
    // nothing until bootstrapped is set.
    if (!state.bootstrapped || event.start != state.startToken || event.update != state.updateToken) {
        const auto before = Machine::desiredTarget(state);
        state.bootstrapped = true;
        state.startToken = event.start;
        state.updateToken = event.update;
        return supersedeOnChange(state, before);
    }
    // An unchanged report serves as the retry tick. With retryAt at 1015, a report at 1014 does
    // nothing and one at 1015 starts a new attempt.
    const bool retryDue = !state.retryAt || *state.retryAt <= event.now;
    if (state.status == protocol::RealmPushStatus::failed && !state.inFlight && state.session && retryDue) {
        return Machine::advance(state);
    }
    return {};
}

Commands refresh(Machine::State& state) {
    // Without a confirmed target, advance sends the same subscription again even though nothing
    // changed. The failure count stays, so another failure still gets the longer delay.
    state.confirmed.reset();
    state.retryAt.reset();
    if (state.inFlight) {
        state.inFlight->superseded = true;
    }
    return Machine::advance(state);
}

Commands shutdown(Machine::State& state, const Machine::Event::Shutdown& event) {
    // A given version can only raise the stored one. Without a version it goes up by one: from 4
    // to 5, so a late connection carrying 4 is refused.
    state.sessionVersion = event.version ? std::max(state.sessionVersion, *event.version)
                                         : saturatingAdd(state.sessionVersion, 1);
    state.session.reset();
    state.journal.reset();
    state.confirmed.reset();
    state.removal.reset();
    state.status = protocol::RealmPushStatus::disabled;
    state.updateToken.reset();
    // The regular and start tokens survive a shutdown, but where a bootstrap is required a fresh
    // activity report must arrive before the next registration.
    state.bootstrapped = !state.requiresBootstrap;
    state.failures = 0;
    state.retryAt.reset();
    return Machine::abandonAttempt(state);
}

Commands dropSuperseded(Machine::State& state) {
    // The slot must be empty before advance runs, since a taken slot keeps it from starting the
    // replacement.
    state.inFlight.reset();
    return finishThen(Machine::advance(state));
}

Commands tokenChecked(Machine::State& state, const Machine::Event::TokenChecked& event) {
    Machine::Attempt* attempt = matching(state, event.id, {Phase::checkingToken});
    if (!attempt) {
        return {};
    }
    // This is a copy because the calls below may reset state.inFlight while they still need the
    // target.
    const Machine::Attempt current = *attempt;
    if (current.superseded) {
        return dropSuperseded(state);
    }
    if (!event.present) {
        return Machine::scheduleRetry(state, current, event.now);
    }
    const bool present = *event.present;
    // A registration needs the service-account token present and an unregistration needs it
    // absent; only a matching pair goes on to reserve an issue time.
    if (current.target.isRegistration() == present) {
        return Machine::prepareReservation(state, current, event.now);
    }
    if (current.target.isRegistration()) {
        // advance is not called here: it would want the same registration and check the token over
        // and over.
        state.inFlight.reset();
        state.status = protocol::RealmPushStatus::disabled;
        return finishThen({});
    }
    // The token is back, so the pending unregistration is dropped without an upload. Passing false
    // keeps it from being recorded as confirmed.
    return Machine::clearIntentWrite(state, current, false);
}

Commands woke(Machine::State& state, const Machine::Event::Woke& event) {
    Machine::Attempt* attempt = matching(state, event.id, {Phase::waitingForSecond});
    if (!attempt) {
        return {};
    }
    if (attempt->superseded) {
        return dropSuperseded(state);
    }
    if (!event.succeeded) {
        return Machine::scheduleRetry(state, Machine::Attempt(*attempt), event.now);
    }
    // The token may have changed during the sleep, so it is checked again, and prepareReservation
    // then works out the issue time from the new clock reading.
    attempt->phase = Phase::checkingToken;
    return {Machine::Command::Upload{Machine::Upload{Machine::Upload::CheckToken{event.id}}}};
}

Commands beganUpload(Machine::State& state, const Machine::Event::BeganUpload& event) {
    Machine::Attempt* attempt = matching(state, event.id, {Phase::acquiringBackground});
    if (attempt && !attempt->superseded) {
        attempt->phase = Phase::uploading;
        // Once the upload begins, the broker may hold either the old or the new subscription, so
        // the earlier confirmation no longer counts. If the upload fails, the next attempt has to
        // send again.
        state.confirmed.reset();
    }
    return {};
}

Commands uploaded(Machine::State& state, const Machine::Event::Uploaded& event) {
    Machine::Attempt* attempt = matching(state, event.id, {Phase::acquiringBackground, Phase::uploading});
    if (!attempt) {
        return {};
    }
    const Machine::Attempt current = *attempt;
    if (current.superseded) {
        return dropSuperseded(state);
    }
    // An answer while still acquiring means that BeganUpload was not accepted for this attempt, so
    // it counts as a failure whatever succeeded says.
    if (current.phase == Phase::acquiringBackground || !event.succeeded) {
        return Machine::scheduleRetry(state, current, event.now);
    }
    if (current.target.isUnregistration()) {
        // The unregistration is confirmed only after the journal write succeeds. Until then the
        // journal keeps its intent, and a later attempt repeats the upload.
        return Machine::clearIntentWrite(state, current, true);
    }
    state.confirmed = current.target;
    state.failures = 0;
    state.retryAt.reset();
    state.inFlight.reset();
    return finishThen(Machine::advance(state));
}

Commands persisted(Machine::State& state, const Machine::Event::Persisted& event) {
    // A write that finishes after its session ended or gave way to another key must not touch the
    // current journal.
    if (!state.session || *state.session != event.key) {
        return {};
    }
    const auto& write = event.write.value;
    if (std::holds_alternative<Machine::JournalWrite::BeginRemoval>(write) ||
        std::holds_alternative<Machine::JournalWrite::Rollback>(write)) {
        return Machine::persistedRemoval(state, event);
    }
    if (const auto* reserve = std::get_if<Machine::JournalWrite::Reserve>(&write)) {
        Machine::Attempt* attempt = matching(state, reserve->id, {Phase::reserving});
        if (!attempt) {
            return {};
        }
        if (!event.succeeded) {
            return Machine::scheduleRetry(state, Machine::Attempt(*attempt), event.now);
        }
        // The held journal changes only after a successful write, so a failed one leaves the
        // previous issue time as the base for the next attempt.
        state.journal = event.journal;
        // The phase is set first because Acquire carries a copy of the attempt.
        attempt->phase = Phase::acquiringBackground;
        return {Machine::Command::Upload{Machine::Upload{Machine::Upload::Acquire{*attempt}}}};
    }
    const auto& clear = std::get<Machine::JournalWrite::ClearIntent>(write);
    Machine::Attempt* attempt = matching(state, clear.id, {Phase::clearingIntent});
    if (!attempt) {
        return {};
    }
    const Machine::Attempt current = *attempt;
    if (!event.succeeded) {
        return Machine::scheduleRetry(state, current, event.now);
    }
    state.journal = event.journal;
    // With confirmed false the upload was skipped, so only the intent is gone and advance is free
    // to pick a registration.
    if (clear.confirmed) {
        state.confirmed = current.target;
        state.failures = 0;
        state.retryAt.reset();
    }
    state.inFlight.reset();
    return finishThen(Machine::advance(state));
}

}  // namespace

Commands PushRegistrationMachine::reduce(State& state, const Event& event) {
    const protocol::RealmPushStatus before = state.status;
    Commands commands = step(state, event);
    // Only the net change counts: a status that moves and returns within one step is not emitted.
    if (state.status == before) {
        return commands;
    }
    Commands withStatus;
    withStatus.reserve(commands.size() + 1);
    withStatus.emplace_back(Command::EmitStatus{state.status});
    for (auto& command : commands) {
        withStatus.push_back(std::move(command));
    }
    return withStatus;
}

Commands PushRegistrationMachine::step(State& state, const Event& event) {
    return std::visit(
        Overloaded{
            [&](const Event::Connected& e) { return connected(state, e); },
            [&](const Event::Apns& e) { return apns(state, e); },
            [&](const Event::Activity& e) { return activity(state, e); },
            [&](const Event::BeginRemoval& e) { return beginRemoval(state, e); },
            [&](const Event::FinishRemoval& e) { return finishRemoval(state, e); },
            [&](const Event::Refresh&) { return refresh(state); },
            [&](const Event::Shutdown& e) { return shutdown(state, e); },
            [&](const Event::TokenChecked& e) { return tokenChecked(state, e); },
            [&](const Event::Woke& e) { return woke(state, e); },
            [&](const Event::BeganUpload& e) { return beganUpload(state, e); },
            [&](const Event::Uploaded& e) { return uploaded(state, e); },
            [&](const Event::Persisted& e) { return persisted(state, e); },
            [&](const Event::ConnectionFailed&) {
                // Only the status changes; a running attempt and the retry time stay as they are.
                state.status = protocol::RealmPushStatus::failed;
                return Commands{};
            },
        },
        event.value);
}

std::optional<PushRegistrationMachine::Target> PushRegistrationMachine::registrationTarget(const State& state) {
    // The regular token and environment are required, while the start and update tokens may be
    // missing. An unusable regular token counts as none.
    if (!state.bootstrapped || !state.environment || !state.regularToken ||
        !isUsablePushToken(*state.regularToken)) {
        return std::nullopt;
    }
    return Target::registration(PushSubscription{*state.environment, pushTokenHex(*state.regularToken),
                                                 optionalTokenHex(state.startToken),
                                                 optionalTokenHex(state.updateToken), state.presentation});
}

std::optional<PushRegistrationMachine::Target> PushRegistrationMachine::desiredTarget(const State& state) {
    if (!state.session || state.removal) {
        return std::nullopt;
    }
    // A pending unregistration outranks registration and uses the environment stored in the
    // journal, which may differ from the one last reported.
    if (state.journal && state.journal->pendingUnregister) {
        return Target::unregistration(PushSubscription::unregistration(state.journal->environment, state.presentation));
    }
    return registrationTarget(state);
}

Commands PushRegistrationMachine::advance(State& state) {
    Commands commands;
    if (rollbackStep(state, commands)) {
        return commands;
    }
    if (state.inFlight || !state.session ||
        (state.removal && state.removal->kind == Removal::Kind::removing)) {
        return {};
    }
    auto wanted = desiredTarget(state);
    if (!wanted) {
        state.status = state.confirmed && state.confirmed->isUnregistration() ? protocol::RealmPushStatus::disabled
                                                                               : protocol::RealmPushStatus::waiting;
        return {};
    }
    // An equal registration needs no upload, but a pending unregistration is sent again even if
    // the same one was confirmed earlier. retryAt is not consulted here, so an event that reaches
    // this point can retry early.
    if (wanted == state.confirmed && wanted->isRegistration()) {
        state.status = protocol::RealmPushStatus::registered;
        return {};
    }
    // A fresh id lets matching tell late answers to earlier attempts from those to this one.
    state.nextID = saturatingAdd(state.nextID, 1);
    state.inFlight = Attempt{state.nextID, std::move(*wanted), std::nullopt, Attempt::Phase::checkingToken, false};
    return {Command::Upload{Upload{Upload::CheckToken{state.nextID}}}};
}

Commands PushRegistrationMachine::prepareReservation(State& state, const Attempt& attempt, Seconds now) {
    if (!state.session) {
        return {};
    }
    // Issue times must rise strictly. With a journal at 500, a clock at 600 gives 600 at once,
    // while a clock at 500 gives 501 and a wait of 1. A journal at 2000 with the clock at 1000
    // would need 1001 seconds, over the limit of 900, so the attempt fails.
    Seconds minimum = 1;
    if (state.journal && __builtin_add_overflow(state.journal->issuedAt, Seconds{1}, &minimum)) {
        return scheduleRetry(state, attempt, now);  // no later issue time exists
    }
    const Seconds issuedAt = std::max(minimum, now);
    Seconds wait = 0;
    if (issuedAt > maximumPushIssueTime ||
        (minimum > now && (__builtin_sub_overflow(issuedAt, now, &wait) || wait > maximumReservationWait))) {
        return scheduleRetry(state, attempt, now);
    }
    const bool unregister = attempt.target.isUnregistration();
    state.status = unregister ? protocol::RealmPushStatus::unregisterPending : protocol::RealmPushStatus::syncing;
    if (state.inFlight) {
        state.inFlight->issuedAt = issuedAt;
    }
    if (minimum > now) {
        if (state.inFlight) {
            state.inFlight->phase = Attempt::Phase::waitingForSecond;
        }
        return {Command::SleepUntil{attempt.id, wait}};
    }
    if (state.inFlight) {
        state.inFlight->phase = Attempt::Phase::reserving;
    }
    // The reservation is written before the upload, so a failed upload still uses up its issue
    // time and the next attempt takes a later one.
    return {Command::PersistJournal{*state.session,
                                    Journal{attempt.target.subscription.environment, issuedAt, unregister},
                                    JournalWrite{JournalWrite::Reserve{attempt.id}}}};
}

Commands PushRegistrationMachine::clearIntentWrite(State& state, const Attempt& attempt, bool confirmed) {
    if (!state.session) {
        return {};
    }
    if (state.inFlight) {
        state.inFlight->phase = Attempt::Phase::clearingIntent;
    }
    // The last issue time is kept so that the next reservation still comes after it; 0 leads to a
    // minimum of 1.
    const Seconds issuedAt = state.journal ? state.journal->issuedAt : 0;
    return {Command::PersistJournal{*state.session,
                                    Journal{attempt.target.subscription.environment, issuedAt, false},
                                    JournalWrite{JournalWrite::ClearIntent{attempt.id, confirmed}}}};
}

PushRegistrationMachine::Seconds PushRegistrationMachine::retryDelay(std::int64_t failuresBefore) {
    // Delays run 15, 30, 60 and so on to 480; the next step would be 960 and is cut to 900. The
    // clamp also keeps the shift in range for any count.
    const std::int64_t shift = std::clamp<std::int64_t>(failuresBefore, 0, 6);
    return std::min(initialRetryDelay << shift, maximumRetryDelay);
}

Commands PushRegistrationMachine::scheduleRetry(State& state, const Attempt& attempt, Seconds now) {
    // The attempt must not be a reference into state.inFlight, since its target is read after this
    // reset.
    state.inFlight.reset();
    state.status = attempt.target.isUnregistration() ? protocol::RealmPushStatus::unregisterPending : protocol::RealmPushStatus::failed;
    const std::int64_t before = state.failures;
    state.failures = saturatingAdd(before, 1);
    // The delay uses the count before this failure, so a first failure at 1000 is due at 1015. No
    // timer is started; the time is only recorded.
    state.retryAt = saturatingAdd(now, retryDelay(before));
    return {Command::Upload{Upload{Upload::Finish{}}}};
}

Commands PushRegistrationMachine::abandonAttempt(State& state) {
    // A running upload keeps the slot so that no second attempt overlaps it, and its answer later
    // drops it. In any other phase, or with no attempt, the slot is emptied and Cancel is sent.
    if (state.inFlight && state.inFlight->phase == Attempt::Phase::uploading) {
        state.inFlight->superseded = true;
        return {};
    }
    state.inFlight.reset();
    return {Command::Upload{Upload{Upload::Cancel{}}}};
}

bool PushRegistrationMachine::acceptsConnection(const State& state, std::int64_t version) {
    // While a session is held even a newer version is refused, so a shutdown has to come first. An
    // equal version is accepted.
    return !state.session && version >= state.sessionVersion;
}

}  // namespace velthor::core::approval
