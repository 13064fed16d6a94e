#pragma once
// The approver's per-request decision machine. It turns the user's choice on one
// stored request into the next step of the work: prepare a fresh decision, reuse
// a stored one, deliver the sealed reply, finalize locally after a delivery,
// give way to a completion made elsewhere, or refuse. It reads no clock and does
// no input or output: times, deadlines and the cancellation state come in
// events, and what the approval client must do leaves as at most one command.
//
// The approval client keeps one State per request it is deciding and calls
// `reduce` itself (it does not use activity::CoreMachineRunner).

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "identity/protocol_values.hpp"
#include "schema/access.hpp"
#include "schema/failures.hpp"
#include "schema/stored_request.hpp"

namespace velthor::core::approval {

using Seconds = std::int64_t;

// The types of the transition live in their own namespace (nested types with
// default member initialisers cannot be used inside their enclosing class) and
// are named through ApprovalTransition.
namespace approval_transition {

// The user's choice on one request.
struct Choice {
    schema::RealmDecision decision = schema::RealmDecision::deny;
    std::optional<std::int64_t> reuseSeconds;
    std::vector<schema::RealmItemSelection> selections;

    bool operator==(const Choice&) const = default;
};

// Phases, in their declared order; `admitted` is the initial one.
struct Preparing {
    Choice choice;
    bool operator==(const Preparing&) const = default;
};
struct Prepared {
    schema::RealmPreparedDecision decision;
    bool operator==(const Prepared&) const = default;
};
struct Sending {
    schema::RealmPreparedDecision decision;
    bool operator==(const Sending&) const = default;
};
struct Terminal {
    schema::RealmRequestFinality finality;
    bool operator==(const Terminal&) const = default;
};
struct Admitted {
    bool operator==(const Admitted&) const = default;
};
using Phase = std::variant<Preparing, Prepared, Sending, Terminal, Admitted>;

struct State {
    Phase phase = Admitted{};
    // A completion by another party was reported while this device was
    // deciding: the local decision must give way.
    bool remoteCompletionPending = false;

    bool operator==(const State&) const = default;
};

// Events, in their declared order. Times are whole seconds since 1970.
struct Loaded {
    schema::RealmStoredRequest request;
    identity::RealmOperation operation;
    Choice choice;
    bool recovering = false;  // resuming a stored request, not a fresh user decision
    bool cancelled = false;   // the client holds a valid cancellation of the request
};
struct Saved {
    schema::RealmPreparedDecision decision;
};
struct BeginSend {
    Seconds now = 0;
    Seconds deadline = 0;  // the last moment a delivery may start (the request's expiry)
    bool cancelled = false;
};
struct SendFailed {
    bool cancelled = false;
};
struct SendSucceeded {
    Seconds now = 0;
};
struct Finalized {
    schema::RealmRequestFinality finality;
};
struct RemoteCompletion {};
using Event = std::variant<Loaded, Saved, BeginSend, SendFailed, SendSucceeded, Finalized, RemoteCompletion>;

// Commands, in their declared order.
struct Prepare {
    Choice choice;
    bool operator==(const Prepare&) const = default;
};
struct UsePrepared {
    schema::RealmPreparedDecision decision;
    bool operator==(const UsePrepared&) const = default;
};
struct Deliver {
    schema::RealmPreparedDecision decision;
    bool operator==(const Deliver&) const = default;
};
// Only expired, decided, decisionInProgress and unsupportedWrite are produced.
struct Reject {
    schema::RealmRequestError error;
    bool operator==(const Reject&) const = default;
};
struct FinalizeLocal {
    schema::RealmRequestFinality finality;
    bool operator==(const FinalizeLocal&) const = default;
};
struct InvalidChoice {
    bool operator==(const InvalidChoice&) const = default;
};
struct FinalizeRemote {
    bool operator==(const FinalizeRemote&) const = default;
};
struct DeferRemoteCompletion {
    bool operator==(const DeferRemoteCompletion&) const = default;
};
using Command = std::variant<Prepare, UsePrepared, Deliver, Reject, FinalizeLocal, InvalidChoice, FinalizeRemote,
                             DeferRemoteCompletion>;

}  // namespace approval_transition

struct ApprovalTransition {
    using Choice = approval_transition::Choice;
    using Preparing = approval_transition::Preparing;
    using Prepared = approval_transition::Prepared;
    using Sending = approval_transition::Sending;
    using Terminal = approval_transition::Terminal;
    using Admitted = approval_transition::Admitted;
    using Phase = approval_transition::Phase;
    using State = approval_transition::State;
    using Loaded = approval_transition::Loaded;
    using Saved = approval_transition::Saved;
    using BeginSend = approval_transition::BeginSend;
    using SendFailed = approval_transition::SendFailed;
    using SendSucceeded = approval_transition::SendSucceeded;
    using Finalized = approval_transition::Finalized;
    using RemoteCompletion = approval_transition::RemoteCompletion;
    using Event = approval_transition::Event;
    using Prepare = approval_transition::Prepare;
    using UsePrepared = approval_transition::UsePrepared;
    using Deliver = approval_transition::Deliver;
    using Reject = approval_transition::Reject;
    using FinalizeLocal = approval_transition::FinalizeLocal;
    using InvalidChoice = approval_transition::InvalidChoice;
    using FinalizeRemote = approval_transition::FinalizeRemote;
    using DeferRemoteCompletion = approval_transition::DeferRemoteCompletion;
    using Command = approval_transition::Command;

    // Longest reuse of an exported SSH key a choice may ask for: twelve hours.
    static constexpr std::int64_t maximumReuseSeconds = 43'200;

    static State initial() { return State{}; }

    // Updates `state` and answers no command or exactly one.
    static std::vector<Command> reduce(State& state, Event event);

    // The preparation check: a choice without reuse, or an approval of an SSH
    // signing that allows export with 1 to 43200 reuse seconds.
    static bool acceptsChoice(const Choice& choice, const identity::RealmOperation& operation);
};

}  // namespace velthor::core::approval
