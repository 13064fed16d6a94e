#pragma once
// The pure machine that keeps this device's push subscription at the realm's
// broker in step with what the device has: the APNs token and environment, the
// Live Activity tokens, whether the service-account token is present, and the
// connected realm session. It starts attempts, checks the token, reserves a
// strictly increasing issue time in the session's journal, asks for background
// time, uploads, confirms, retries with backoff and reports a RealmPushStatus.
// It also carries the removal protocol (push_removal.cpp). It performs no
// effect: every step returns commands, which the push reconciler carries out
// and answers with later events.
//
// Limits (all counters and times are signed 64-bit): arithmetic never wraps.
// An issue time past maximumPushIssueTime (a journal at the top of the range
// leaves no later one) and a reservation that would have to wait longer than
// maximumReservationWait for its issue time (a journal far in the future) end
// the attempt as a failure with a retry time instead of sleeping; counters and
// retry times saturate.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/approval/push_registration.hpp"

namespace velthor::core::approval {

struct PushRegistrationMachine {
    using Seconds = std::int64_t;

    // Failed attempts wait 15 s doubling up to this long before a retry is due.
    static constexpr Seconds maximumRetryDelay = 900;
    static constexpr Seconds initialRetryDelay = 15;
    // The longest wait for a later issue time; a journal further ahead fails
    // the attempt instead.
    static constexpr Seconds maximumReservationWait = 900;

    // What an attempt sends: a registration or an unregistration.
    struct Target {
        enum class Kind { registration, unregistration };
        Kind kind = Kind::registration;
        PushSubscription subscription;

        static Target registration(PushSubscription subscription) {
            return Target{Kind::registration, std::move(subscription)};
        }
        static Target unregistration(PushSubscription subscription) {
            return Target{Kind::unregistration, std::move(subscription)};
        }
        bool isRegistration() const noexcept { return kind == Kind::registration; }
        bool isUnregistration() const noexcept { return kind == Kind::unregistration; }
        bool operator==(const Target&) const = default;
    };

    // A removal in progress; `previous` is the journal's pendingUnregister
    // before the removal began.
    struct Removal {
        enum class Kind { removing, rollingBack };
        Kind kind = Kind::removing;
        bool previous = false;

        static Removal removing(bool previous) { return Removal{Kind::removing, previous}; }
        static Removal rollingBack(bool previous) { return Removal{Kind::rollingBack, previous}; }
        bool operator==(const Removal&) const = default;
    };

    struct Attempt {
        enum class Phase { checkingToken, waitingForSecond, reserving, acquiringBackground, uploading, clearingIntent };

        std::int64_t id = 0;
        Target target;
        std::optional<Seconds> issuedAt;
        Phase phase = Phase::checkingToken;
        bool superseded = false;

        bool operator==(const Attempt&) const = default;
    };

    // The steps the reconciler performs for an attempt.
    struct Upload {
        struct CheckToken {
            std::int64_t id = 0;
            bool operator==(const CheckToken&) const = default;
        };
        struct Acquire {
            Attempt attempt;
            bool operator==(const Acquire&) const = default;
        };
        struct Cancel {
            bool operator==(const Cancel&) const = default;
        };
        struct Finish {
            bool operator==(const Finish&) const = default;
        };
        std::variant<CheckToken, Acquire, Cancel, Finish> value;
        bool operator==(const Upload&) const = default;
    };

    // Why a journal is written; it travels with the write and comes back in
    // `persisted`.
    struct JournalWrite {
        struct BeginRemoval {
            bool previous = false;
            bool operator==(const BeginRemoval&) const = default;
        };
        struct Rollback {
            bool previous = false;
            bool operator==(const Rollback&) const = default;
        };
        struct Reserve {
            std::int64_t id = 0;
            bool operator==(const Reserve&) const = default;
        };
        struct ClearIntent {
            std::int64_t id = 0;
            bool confirmed = false;
            bool operator==(const ClearIntent&) const = default;
        };
        std::variant<BeginRemoval, Rollback, Reserve, ClearIntent> value;
        bool operator==(const JournalWrite&) const = default;
    };

    struct State {
        std::optional<JournalKey> session;
        std::int64_t sessionVersion = 0;
        std::optional<Journal> journal;
        std::optional<Target> confirmed;
        std::optional<Removal> removal;
        bool bootstrapped = true;
        bool requiresBootstrap = false;
        std::optional<Bytes> regularToken;
        std::optional<Bytes> startToken;
        std::optional<Bytes> updateToken;
        std::optional<std::string> environment;
        RealmPushPresentation presentation = RealmPushPresentation::sound;
        std::optional<Attempt> inFlight;
        protocol::RealmPushStatus status = protocol::RealmPushStatus::waiting;
        std::int64_t failures = 0;
        std::optional<Seconds> retryAt;
        std::int64_t nextID = 0;

        State(bool requiresBootstrap, RealmPushPresentation presentation)
            : bootstrapped(!requiresBootstrap), requiresBootstrap(requiresBootstrap), presentation(presentation) {}
        bool operator==(const State&) const = default;
    };

    struct Event {
        struct Connected {
            JournalKey key;
            std::int64_t version = 0;
            std::optional<Journal> journal;
            Seconds now = 0;
        };
        struct Apns {
            Bytes token;
            std::string environment;
            Seconds now = 0;
        };
        struct Activity {
            std::optional<Bytes> start;
            std::optional<Bytes> update;
            Seconds now = 0;
        };
        struct BeginRemoval {
            std::optional<std::string> environment;
            std::optional<JournalKey> requiring;
        };
        struct FinishRemoval {
            bool deleted = false;
            Seconds now = 0;
        };
        struct Refresh {
            Seconds now = 0;
        };
        struct Shutdown {
            std::optional<std::int64_t> version;
        };
        struct TokenChecked {
            std::int64_t id = 0;
            std::optional<bool> present;  // absent when the check itself failed
            Seconds now = 0;
        };
        struct Woke {
            std::int64_t id = 0;
            bool succeeded = false;
            Seconds now = 0;
        };
        struct BeganUpload {
            std::int64_t id = 0;
        };
        struct Uploaded {
            std::int64_t id = 0;
            bool succeeded = false;
            Seconds now = 0;
        };
        struct Persisted {
            JournalKey key;
            Journal journal;
            JournalWrite write;
            bool succeeded = false;
            Seconds now = 0;
        };
        struct ConnectionFailed {};

        using Value = std::variant<Connected, Apns, Activity, BeginRemoval, FinishRemoval, Refresh, Shutdown,
                                   TokenChecked, Woke, BeganUpload, Uploaded, Persisted, ConnectionFailed>;

        template <class Case>
            requires(!std::same_as<std::remove_cvref_t<Case>, Event> && std::constructible_from<Value, Case>)
        Event(Case value) : value(std::move(value)) {}
        Value value;
    };

    struct Command {
        struct PersistJournal {
            JournalKey key;
            Journal journal;
            JournalWrite write;
            bool operator==(const PersistJournal&) const = default;
        };
        struct SleepUntil {
            std::int64_t id = 0;
            Seconds seconds = 0;  // a relative delay
            bool operator==(const SleepUntil&) const = default;
        };
        struct Upload {
            PushRegistrationMachine::Upload step;
            bool operator==(const Upload&) const = default;
        };
        struct EmitStatus {
            protocol::RealmPushStatus status = protocol::RealmPushStatus::waiting;
            bool operator==(const EmitStatus&) const = default;
        };
        struct RemovalUnavailable {
            bool operator==(const RemovalUnavailable&) const = default;
        };

        using Value = std::variant<PersistJournal, SleepUntil, Upload, EmitStatus, RemovalUnavailable>;

        template <class Case>
            requires(!std::same_as<std::remove_cvref_t<Case>, Command> && std::constructible_from<Value, Case>)
        Command(Case value) : value(std::move(value)) {}
        Value value;
        bool operator==(const Command&) const = default;
    };

    using Commands = std::vector<Command>;

    // The transition: `step`, preceded by emitStatus(new status) when the step
    // changed the status.
    static Commands reduce(State& state, const Event& event);
    static Commands step(State& state, const Event& event);

    static std::optional<Target> registrationTarget(const State& state);
    static std::optional<Target> desiredTarget(const State& state);
    static Commands advance(State& state);
    static Commands abandonAttempt(State& state);
    static Commands prepareReservation(State& state, const Attempt& attempt, Seconds now);
    static Commands clearIntentWrite(State& state, const Attempt& attempt, bool confirmed);
    static Commands scheduleRetry(State& state, const Attempt& attempt, Seconds now);
    static bool acceptsConnection(const State& state, std::int64_t version);
    // The delay after `failuresBefore` earlier failures: 15 << min(n, 6), at most 900.
    static Seconds retryDelay(std::int64_t failuresBefore);

    // Removal (push_removal.cpp).
    static Commands startRemoval(State& state, bool previous);
    static Commands beginRemoval(State& state, const Event::BeginRemoval& event);
    static Commands finishRemoval(State& state, const Event::FinishRemoval& event);
    static Commands persistedRemoval(State& state, const Event::Persisted& event);
    // The first step of `advance`: writes the rollback, or clears a finished
    // one. True when `commands` holds the rollback write and advance must stop.
    static bool rollbackStep(State& state, Commands& commands);
};

}  // namespace velthor::core::approval
