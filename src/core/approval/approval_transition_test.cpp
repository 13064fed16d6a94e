// The approval transition as tables: every row of its event table, the steps of
// `loaded` and the preparation check.

#include "core/approval/approval_transition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velthor::core::approval {
namespace {

using schema::RealmDecision;
using schema::RealmDecisionDelivery;
using schema::RealmPreparedDecision;
using schema::RealmRequestError;
using schema::RealmRequestFinality;
using schema::RealmRequestHistoryStatus;
using schema::RealmStoredRequest;
using T = ApprovalTransition;
using Commands = std::vector<T::Command>;
using identity::RealmOperation;
using schema::Bytes;

// A read-only access, so a row that uses it cannot be refused with unsupportedWrite and its answer
// has to come from another step of `loaded`.
const RealmOperation readAccess = RealmOperation::access({{"Login", schema::RealmPermission::read, "Private"}});
// One write next to a read is enough for the whole access to count as a write: approving it must
// be refused with unsupportedWrite, while denying it is still prepared.
const RealmOperation writeAccess = RealmOperation::access(
    {{"Login", schema::RealmPermission::read, "Private"}, {"Deploy", schema::RealmPermission::write, "Private"}});
// Only `allowExport` varies between rows. With true, an approval may carry 1 to 43200 reuse
// seconds; with false, the same approval with 300 seconds must be answered with InvalidChoice.
RealmOperation ssh(bool allowExport) {
    return RealmOperation::sshSign({"Private", "Key", "private_key"}, {1, 2}, {3}, 0, allowExport);
}

// Used both inside a stored decision and inside a user's choice, so that rows can show the two
// lists comparing equal.
const schema::RealmItemSelection pick{{"Login", schema::RealmPermission::read, "Private"}, "item-1", "vault-1"};

// The default for `selections` is an empty list, not an absent one, and the difference matters to
// `loaded`. An empty stored list equals a choice that selects nothing, whereas nullopt matches
// such a choice only once the delivery is confirmed.
RealmPreparedDecision decision(
    RealmDecision value, std::optional<std::int64_t> reuse = std::nullopt,
    std::optional<std::vector<schema::RealmItemSelection>> selections = std::vector<schema::RealmItemSelection>{}) {
    RealmPreparedDecision out;
    out.decision = value;
    out.reuseSeconds = reuse;
    out.selections = std::move(selections);
    // Set on each decision so that the rows for a successful send can check that the finality
    // takes its resolved access from the decision.
    out.resolvedAccess = std::vector<schema::RealmResolvedAccess>{
        {"item-1", schema::RealmPermission::read, "Login", "Private", "vault-1"}};
    out.reply = {3, 1, 2};
    return out;
}

// The default end time of 1000 differs from the 1500 that the SendSucceeded rows pass in, so a
// finality that kept the default would not match there. Resolved access stays unset; expectations
// that need it add it themselves.
RealmRequestFinality finality(RealmRequestHistoryStatus status, std::optional<std::int64_t> reuse = std::nullopt,
                              std::optional<std::int64_t> endedAt = 1000) {
    RealmRequestFinality out;
    out.status = status;
    out.endedAt = endedAt;
    out.reuseSeconds = reuse;
    return out;
}

// With its defaults this matches what `decision` builds with its own: choice(approve) and approveD
// have the same decision, no reuse and an empty selection list, so `loaded` must treat them as the
// same choice.
T::Choice choice(RealmDecision value, std::optional<std::int64_t> reuse = std::nullopt,
                 std::vector<schema::RealmItemSelection> selections = {}) {
    return T::Choice{value, reuse, std::move(selections)};
}

// Each optional part stands for how far an earlier attempt got: a decision that was prepared, what
// is known of its delivery, and a recorded end. With no arguments it is a request nobody has
// decided yet.
RealmStoredRequest stored(std::optional<RealmPreparedDecision> prepared = std::nullopt,
                          std::optional<RealmDecisionDelivery> delivery = std::nullopt,
                          std::optional<RealmRequestFinality> final = std::nullopt) {
    RealmStoredRequest out;
    out.token = {1};
    out.digest = Bytes(32, 7);
    // Plays no part in the outcome of these rows: Loaded carries no current time to compare it
    // with, and the deadline for a delivery arrives separately in BeginSend.
    out.expiresAt = 2000;
    out.preparedDecision = std::move(prepared);
    out.decisionDelivery = delivery;
    out.finality = std::move(final);
    return out;
}

// Builds the phase and the pending flag together, so that each comparison covers both and an
// unexpected change of the flag fails the row.
T::State at(T::Phase phase, bool pending = false) {
    return T::State{std::move(phase), pending};
}
Commands one(T::Command command) {
    return Commands{std::move(command)};
}
Commands reject(RealmRequestError error) {
    return one(T::Reject{std::move(error)});
}

// The defaults describe a fresh user decision on a request that was not cancelled; rows about
// resuming or cancellation switch the flags on.
T::Event loaded(RealmStoredRequest request, RealmOperation operation, T::Choice c, bool recovering = false,
                bool cancelled = false) {
    return T::Loaded{std::move(request), std::move(operation), std::move(c), recovering, cancelled};
}

// The fields read as a sentence in each row: name, state before, event, state after, commands. An
// empty command list means the event is expected to pass without an answer.
struct Row {
    std::string name;
    T::State before;
    T::Event event;
    T::State after;
    Commands commands;
};

// Runs each row on its own state, so rows do not depend on their order. The state is compared even
// when a refusal or no answer is expected, because those outcomes must not move the phase
// unnoticed.
void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, because `reduce` changes the state in place and the rows are const.
        T::State state = row.before;
        const Commands commands = T::reduce(state, row.event);
        EXPECT_EQ(state, row.after);
        EXPECT_EQ(commands, row.commands);
        // Holds the rule of at most one command independently of the table: a row that listed two
        // commands by mistake would fail here even if `reduce` returned both.
        EXPECT_LE(commands.size(), 1u);
    }
}

// This must stay above `prepared` and `sending`, which copy it. Constants at namespace scope in
// one source file are initialised from top to bottom, so a later position would let them copy a
// decision that is not built yet.
const RealmPreparedDecision approveD = decision(RealmDecision::approve);
const T::Phase admitted = T::Admitted{};
const T::Phase preparing = T::Preparing{choice(RealmDecision::approve)};
const T::Phase prepared = T::Prepared{approveD};
const T::Phase sending = T::Sending{approveD};
const T::Phase terminal = T::Terminal{finality(RealmRequestHistoryStatus::approved)};

// Covers what each event does in the phases that accept it and in examples of those that ignore
// it. Ignored events leave the state untouched and give no command. The steps of Loaded from the
// admitted phase have their own table below.
TEST(ApprovalTransitionTest, EventTable) {
    // The expected finality joins two sources: approval and resolved access come from the decision
    // being sent, and the end time of 1500 comes from the SendSucceeded event.
    const auto approvedAt = [] {
        RealmRequestFinality out = finality(RealmRequestHistoryStatus::approved, std::nullopt, 1500);
        out.resolvedAccess = approveD.resolvedAccess;
        return out;
    }();
    // The preparation check turns down a denial with reuse seconds, but this decision is placed
    // directly in the sending phase. It shows that a successful send copies the 77 seconds into
    // the finality without judging them again.
    const auto reusing = decision(RealmDecision::deny, 77);
    const auto rejectedAt = [&] {
        RealmRequestFinality out = finality(RealmRequestHistoryStatus::rejected, 77, 1500);
        out.resolvedAccess = reusing.resolvedAccess;
        return out;
    }();
    const auto resolved = finality(RealmRequestHistoryStatus::resolved);
    // The deadline is exclusive: with 20, a start at 19 is delivered while 20 is expired. At 21
    // with `cancelled` set the answer is still expired, so expiry comes before cancellation. A
    // failed send goes back to prepared, and a cancellation reported with it sets the pending
    // flag. A successful send only asks for FinalizeLocal and stays in sending; it is the
    // Finalized event that moves to terminal and clears the flag.
    check({
        {"loaded outside admitted",
         at(prepared),
         loaded(stored(), readAccess, choice(RealmDecision::deny)),
         at(prepared),
         {}},
        {"saved outside preparing", at(prepared), T::Saved{approveD}, at(prepared), {}},
        {"saved with a pending remote completion", at(preparing, true), T::Saved{approveD}, at(preparing, true),
         reject(RealmRequestError::decided())},
        {"saved", at(preparing), T::Saved{approveD}, at(prepared), one(T::UsePrepared{approveD})},
        {"beginSend outside prepared", at(sending), T::BeginSend{10, 20, false}, at(sending), {}},
        {"beginSend at the deadline", at(prepared), T::BeginSend{20, 20, false}, at(prepared),
         reject(RealmRequestError::expired())},
        {"beginSend past the deadline and cancelled", at(prepared), T::BeginSend{21, 20, true}, at(prepared),
         reject(RealmRequestError::expired())},
        {"beginSend one second before the deadline", at(prepared), T::BeginSend{19, 20, false}, at(sending),
         one(T::Deliver{approveD})},
        {"beginSend cancelled", at(prepared), T::BeginSend{10, 20, true}, at(prepared),
         reject(RealmRequestError::decided())},
        {"beginSend with a pending remote completion", at(prepared, true), T::BeginSend{10, 20, false},
         at(prepared, true), reject(RealmRequestError::decided())},
        {"sendFailed outside sending", at(prepared), T::SendFailed{true}, at(prepared), {}},
        {"sendFailed with a pending remote completion", at(sending, true), T::SendFailed{false}, at(prepared, true),
         one(T::FinalizeRemote{})},
        {"sendFailed cancelled", at(sending), T::SendFailed{true}, at(prepared, true), one(T::FinalizeRemote{})},
        {"sendFailed", at(sending), T::SendFailed{false}, at(prepared), {}},
        {"sendSucceeded outside sending", at(prepared), T::SendSucceeded{1500}, at(prepared), {}},
        {"sendSucceeded of an approval", at(sending, true), T::SendSucceeded{1500}, at(sending, true),
         one(T::FinalizeLocal{approvedAt})},
        {"sendSucceeded of a denial keeps its reuse seconds", at(T::Sending{reusing}), T::SendSucceeded{1500},
         at(T::Sending{reusing}), one(T::FinalizeLocal{rejectedAt})},
        {"finalized in admitted", at(admitted, true), T::Finalized{resolved}, at(T::Terminal{resolved}), {}},
        {"finalized in terminal replaces the finality",
         at(terminal),
         T::Finalized{resolved},
         at(T::Terminal{resolved}),
         {}},
        {"finalized while sending", at(sending, true), T::Finalized{approvedAt}, at(T::Terminal{approvedAt}), {}},
        {"remoteCompletion while sending", at(sending), T::RemoteCompletion{}, at(sending, true),
         one(T::DeferRemoteCompletion{})},
        {"remoteCompletion in terminal", at(terminal), T::RemoteCompletion{}, at(terminal), {}},
        {"remoteCompletion in admitted", at(admitted), T::RemoteCompletion{}, at(admitted, true),
         one(T::FinalizeRemote{})},
        {"remoteCompletion in preparing", at(preparing), T::RemoteCompletion{}, at(preparing, true),
         one(T::FinalizeRemote{})},
        {"remoteCompletion in prepared", at(prepared), T::RemoteCompletion{}, at(prepared, true),
         one(T::FinalizeRemote{})},
    });
}

// The numbers in the row names are the steps of `loaded`, and an earlier step wins. For example, a
// request resolved elsewhere is refused in step 2 even when the stored denial equals the new
// choice, which step 6.2 would otherwise reuse.
TEST(ApprovalTransitionTest, LoadedSteps) {
    const auto deny = choice(RealmDecision::deny);
    const auto approve = choice(RealmDecision::approve);
    const auto approvedF = finality(RealmRequestHistoryStatus::approved);
    const auto resolved = finality(RealmRequestHistoryStatus::resolved);
    const auto denyD = decision(RealmDecision::deny);
    const auto withPick = decision(RealmDecision::approve, std::nullopt, std::vector{pick});
    // No selection list at all, unlike approveD, whose list is present but empty.
    const auto noSelections = decision(RealmDecision::approve, std::nullopt, std::nullopt);
    // An accepted delivery counts as confirmed but not as finished: the same choice is sent again,
    // and a different one gets decided instead of decisionInProgress.
    const auto accepted = stored(approveD, RealmDecisionDelivery::accepted);
    // The terminal state expected for a stored decision already marked delivered. It has no end
    // time, since neither the stored decision nor Loaded supplies one.
    const T::Phase acceptedTerminal =
        T::Terminal{finality(RealmRequestHistoryStatus::approved, std::nullopt, std::nullopt)};
    // A stored approval of a write is dropped for a new denial while unconfirmed, but once
    // accepted the denial is refused as decided. For other requests a differing choice never
    // replaces the stored decision: it gets decisionInProgress before confirmation and decided
    // after it. Recovery compares less strictly, so a stored decision with one selection is reused
    // although the choice lists none.
    check({
        {"1 cancelled", at(admitted), loaded(stored(), readAccess, deny, false, true), at(admitted),
         reject(RealmRequestError::decided())},
        {"1 remote completion pending", at(admitted, true), loaded(stored(), readAccess, deny), at(admitted, true),
         reject(RealmRequestError::decided())},
        {"2 resolved elsewhere, any choice", at(admitted),
         loaded(stored(denyD, std::nullopt, resolved), readAccess, deny), at(admitted),
         reject(RealmRequestError::decided())},
        {"3 approving a write", at(admitted), loaded(stored(), writeAccess, approve), at(admitted),
         reject(RealmRequestError::unsupportedWrite())},
        {"3 denying a write is prepared", at(admitted), loaded(stored(), writeAccess, deny), at(T::Preparing{deny}),
         one(T::Prepare{deny})},
        {"4 recovering without a prepared decision",
         at(admitted),
         loaded(stored(), readAccess, approve, true),
         at(admitted),
         {}},
        {"4 recovering a delivered decision",
         at(admitted),
         loaded(stored(approveD, RealmDecisionDelivery::delivered), readAccess, approve, true),
         at(admitted),
         {}},
        {"5.1 fresh", at(admitted), loaded(stored(), readAccess, approve), at(T::Preparing{approve}),
         one(T::Prepare{approve})},
        {"5.2 stored finality, matching choice",
         at(admitted),
         loaded(stored(std::nullopt, std::nullopt, approvedF), readAccess, approve),
         at(T::Terminal{approvedF}),
         {}},
        {"5.2 stored finality, other decision", at(admitted),
         loaded(stored(std::nullopt, std::nullopt, approvedF), readAccess, deny), at(T::Terminal{approvedF}),
         reject(RealmRequestError::decided())},
        {"5.2 stored finality, other reuse", at(admitted),
         loaded(stored(std::nullopt, std::nullopt, approvedF), ssh(true), choice(RealmDecision::approve, 60)),
         at(T::Terminal{approvedF}), reject(RealmRequestError::decided())},
        {"6.1 stored approval of a write, denied now", at(admitted), loaded(stored(approveD), writeAccess, deny),
         at(T::Preparing{deny}), one(T::Prepare{deny})},
        {"6.1 stored approval of a write, confirmed", at(admitted),
         loaded(stored(approveD, RealmDecisionDelivery::accepted), writeAccess, deny), at(admitted),
         reject(RealmRequestError::decided())},
        {"6.2 same choice reuses the stored decision", at(admitted), loaded(stored(approveD), readAccess, approve),
         at(T::Prepared{approveD}), one(T::UsePrepared{approveD})},
        {"6.2 accepted delivery is sent again", at(admitted), loaded(accepted, readAccess, approve),
         at(T::Prepared{approveD}), one(T::UsePrepared{approveD})},
        {"6.2 delivered, same choice",
         at(admitted),
         loaded(stored(approveD, RealmDecisionDelivery::delivered), readAccess, approve),
         at(acceptedTerminal),
         {}},
        {"6.2 other choice, not confirmed", at(admitted), loaded(stored(approveD), readAccess, deny), at(admitted),
         reject(RealmRequestError::decisionInProgress())},
        {"6.2 other selections, not confirmed", at(admitted),
         loaded(stored(approveD), readAccess, choice(RealmDecision::approve, std::nullopt, {pick})), at(admitted),
         reject(RealmRequestError::decisionInProgress())},
        {"6.2 other choice, confirmed", at(admitted), loaded(accepted, readAccess, deny), at(admitted),
         reject(RealmRequestError::decided())},
        {"6.2 recovering ignores the selections", at(admitted), loaded(stored(withPick), readAccess, approve, true),
         at(T::Prepared{withPick}), one(T::UsePrepared{withPick})},
        {"6.2 selections equal", at(admitted),
         loaded(stored(withPick), readAccess, choice(RealmDecision::approve, std::nullopt, {pick})),
         at(T::Prepared{withPick}), one(T::UsePrepared{withPick})},
        {"6.2 no stored selections, unconfirmed", at(admitted), loaded(stored(noSelections), readAccess, approve),
         at(admitted), reject(RealmRequestError::decisionInProgress())},
        {"6.2 no stored selections, confirmed and empty choice", at(admitted),
         loaded(stored(noSelections, RealmDecisionDelivery::accepted), readAccess, approve),
         at(T::Prepared{noSelections}), one(T::UsePrepared{noSelections})},
    });
}

// Reaches the check through `reduce` rather than calling acceptsChoice, so it also shows what the
// machine does with the verdict.
TEST(ApprovalTransitionTest, PreparationCheck) {
    struct Case {
        std::string name;
        RealmOperation operation;
        T::Choice choice;
        bool prepared;
    };
    // The range is closed at both ends: 1 and 43200 pass, 0 and 43201 do not. The 300 second cases
    // lie well inside it, so they can only fail because of the denial, the kind of operation or
    // the missing export.
    const std::vector<Case> cases{
        {"approve ssh with export, 43200", ssh(true), choice(RealmDecision::approve, 43'200), true},
        {"approve ssh with export, 1", ssh(true), choice(RealmDecision::approve, 1), true},
        {"approve ssh with export, 43201", ssh(true), choice(RealmDecision::approve, 43'201), false},
        {"approve ssh with export, 0", ssh(true), choice(RealmDecision::approve, 0), false},
        {"approve ssh with export, -5", ssh(true), choice(RealmDecision::approve, -5), false},
        {"deny with reuse", ssh(true), choice(RealmDecision::deny, 300), false},
        {"access with reuse", readAccess, choice(RealmDecision::approve, 300), false},
        {"ssh without export with reuse", ssh(false), choice(RealmDecision::approve, 300), false},
        {"ssh without export, no reuse", ssh(false), choice(RealmDecision::approve), true},
        {"deny without reuse", readAccess, choice(RealmDecision::deny), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        T::State state;
        // A request with no stored decision or finality, neither cancelled nor recovering, gets
        // past the earlier steps, which leaves the preparation check to decide the outcome.
        const Commands commands = T::reduce(state, loaded(stored(), c.operation, c.choice));
        if (c.prepared) {
            EXPECT_EQ(commands, one(T::Prepare{c.choice}));
            EXPECT_EQ(state, at(T::Preparing{c.choice}));
        } else {
            EXPECT_EQ(commands, one(T::InvalidChoice{}));
            // An invalid choice leaves the request admitted, so a corrected choice can still be
            // loaded.
            EXPECT_EQ(state, T::initial());
        }
    }
}

// The road of a remote completion that arrives during a delivery.
TEST(ApprovalTransitionTest, RemoteCompletionDuringDelivery) {
    T::State state = at(sending);
    EXPECT_EQ(T::reduce(state, T::RemoteCompletion{}), one(T::DeferRemoteCompletion{}));
    // The copy splits the road in two from the same deferred state: here the delivery succeeds,
    // and below the original sees it fail.
    T::State succeeded = state;
    // `at(0)` throws on an empty answer, so a lost command fails the test instead of reading past
    // the end.
    EXPECT_TRUE(std::holds_alternative<T::FinalizeLocal>(T::reduce(succeeded, T::SendSucceeded{5}).at(0)));
    // The deferred completion takes effect now. Without the pending flag the same failure would
    // give no command and leave the decision free to be sent again.
    EXPECT_EQ(T::reduce(state, T::SendFailed{false}), one(T::FinalizeRemote{}));
    EXPECT_EQ(state, at(prepared, true));
    // Time 1 is well before the deadline of 20, so the refusal comes from the flag that survived
    // the failed send.
    EXPECT_EQ(T::reduce(state, T::BeginSend{1, 20, false}), reject(RealmRequestError::decided()));
    T::reduce(state, T::Finalized{finality(RealmRequestHistoryStatus::resolved)});
    EXPECT_FALSE(state.remoteCompletionPending);
}

}  // namespace
}  // namespace velthor::core::approval
