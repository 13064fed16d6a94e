/*
 * Keeps the lists of pending and finished requests in step with the core by running one snapshot
 * load at a time and folding in the events that arrive meanwhile. appFeature joins the child
 * reducers with appRootHandler, which passes an action to its helper; the helper changes AppState
 * and returns the effects to run. startSnapshotLoad stamps a load with refreshID, and
 * snapshotResponse accepts the answer that carries this id. In between, requestReceived leaves
 * requests in admissions and finalized leaves outcomes in finalizations, so that a snapshot taken
 * before them does not undo them.
 */
#include <algorithm>
#include <utility>

#include "app/root/app_feature.hpp"

namespace velthor::app::root {

namespace {

namespace act = app_action;
using schema::RealmPresentationRequest;
using schema::RealmRequestHistoryEntry;
using History = std::vector<RealmRequestHistoryEntry>;

// Applied by cutHistory after new entries went in at the front, so a 101st entry pushes out the
// last one and not the new one.
constexpr std::size_t historyLimit = 100;

// snapshotResponse and expiryTick take the time once and use that value throughout, so the
// requests of one pass are judged against the same second.
std::int64_t nowSeconds() { return store::Dependency<store::DateGenerator>()->nowSeconds(); }

// One id can arrive with different contents, so the id alone does not identify a request: with the
// same id and another digest it counts as a different version.
bool sameVersion(const RealmPresentationRequest& a, const RealmPresentationRequest& b) {
    return a.requestID == b.requestID && a.digest == b.digest;
}

bool historyHolds(const History& history, const RealmPresentationRequest& request) {
    return std::any_of(history.begin(), history.end(),
                       [&](const RealmRequestHistoryEntry& entry) { return sameVersion(entry.request, request); });
}

void cutHistory(History& history) {
    if (history.size() > historyLimit) {
        history.resize(historyLimit);
    }
}

// Puts the finished request first in the history when its finality is known and
// the history lacks it.
void recordFinished(History& history, const RealmPresentationRequest& request,
                    const std::optional<schema::RealmRequestFinality>& finality) {
    // A finalization is kept until it expires, so later snapshots may already list the request as
    // finished; without the lookup it would then appear twice.
    if (finality && !historyHolds(history, request)) {
        history.insert(history.begin(), RealmRequestHistoryEntry{request, finality->status, finality->endedAt});
    }
}

// Allows one load in flight. With refreshID unset it makes an id and starts the load; otherwise it
// starts nothing, and `force` asks for one more load after the current one. Callers force it when
// the running load may predate the change they report: a VaultChanged during a load sets
// refreshAgain, and snapshotResponse then starts the second load.
store::Effect<AppAction> startSnapshotLoad(AppState& state, bool force) {
    if (!state.refreshID) {
        const schema::Uuid id = (*store::Dependency<store::UuidGenerator>())();
        state.refreshID = id;
        return app_effects::snapshotLoad(id);
    }
    // An earlier forced call survives a later unforced one, and several forced calls during one
    // load end in a single further load.
    state.refreshAgain = state.refreshAgain || force;
    return store::Effect<AppAction>::none();
}

// Sends the copy action once for a focus request that asked for it. While focus is still set it
// returns with copyFocus untouched, so that a later snapshotResponse can try again.
store::Effect<AppAction> copyFocusEffect(AppState& state) {
    if (!state.copyFocus || state.focus) {
        return store::Effect<AppAction>::none();
    }
    // Cleared before the lookup, so a selection without a grant or without accesses uses up the
    // request too, and later snapshots do not copy something unexpected.
    state.copyFocus = false;
    std::optional<approver::ApproverGrantDetail> grant = state.approver.selectedGrant();
    if (!grant) {
        if (auto entry = state.approver.selectedHistoryEntry()) {
            grant = approver::ApproverGrantDetail{std::move(entry->request)};
        }
    }
    if (!grant || grant->request.access.empty()) {
        return store::Effect<AppAction>::none();
    }
    // Taken out as a separate value first, because the grant that holds it is moved into the same
    // action below.
    schema::RealmAccess access = grant->request.access.front().access;
    return store::Effect<AppAction>::send(
        act::Approver{approver::approver_action::CopyReferenceTapped{std::move(access), std::move(*grant)}});
}

store::Effect<AppAction> snapshotResponse(AppState& state, const act::SnapshotResponse& response) {
    // An answer whose id is not the current one, or that comes when no load is open, changes
    // nothing.
    if (state.refreshID != response.id) {
        return store::Effect<AppAction>::none();
    }
    // Must be unset before startSnapshotLoad is called further down, which would otherwise see a
    // load in flight and start none.
    state.refreshID.reset();
    const History oldHistory = state.history();
    const bool wasReady = state.isReadyForApprovals();
    const bool again = state.refreshAgain;
    state.refreshAgain = false;
    const std::int64_t now = nowSeconds();

    if (const auto* failure = std::get_if<SnapshotFailure>(&response.result)) {
        // A failed load replaces just the message: the lists, the realm and the permissions of the
        // last good snapshot stay in use.
        state.error = failure->message;
    } else {
        const auto& snapshot = std::get<schema::RealmSnapshot>(response.result);
        state.enabled = snapshot.enabled;
        state.canApprove = snapshot.canApprove;
        state.canRequest = snapshot.canRequest;
        state.tokenPresent = snapshot.hasApproverToken.value_or(false);
        state.loaded = true;
        state.realm = snapshot.realm;
        state.error.reset();

        // An outcome is dropped once its request has expired, since the expiry test below then
        // keeps the request out anyway. Outcomes of another realm go as well, and without a realm
        // the whole map is emptied.
        std::erase_if(state.finalizations, [&](const auto& entry) {
            return !snapshot.realm || entry.second.realm != *snapshot.realm || entry.second.expiresAt <= now;
        });

        std::vector<RealmPresentationRequest> merged = snapshot.requests;
        for (const auto& entry : state.admissions) {
            const RealmPresentationRequest& admission = entry.second;
            if (!snapshot.realm || admission.realm != *snapshot.realm) {
                continue;
            }
            // Merges by id. A request the snapshot lacks is added; with equal digests the received
            // copy wins unless the snapshot's copy has a decision pending; with different digests
            // the snapshot's version stays.
            auto twin = std::find_if(merged.begin(), merged.end(),
                                     [&](const RealmPresentationRequest& r) { return r.requestID == admission.requestID; });
            if (twin == merged.end()) {
                merged.push_back(admission);
            } else if (twin->digest == admission.digest && !twin->isDecisionPending()) {
                *twin = admission;
            }
        }

        // Finished requests are recorded in a pass of their own, before the next loop moves
        // elements out of `merged`.
        History history = snapshot.history;
        for (const auto& request : merged) {
            const auto found = state.finalizations.find(request.requestID);
            if (found != state.finalizations.end() && found->second.digest == request.digest) {
                recordFinished(history, request, found->second.finality);
            }
        }

        std::vector<RealmPresentationRequest> pending;
        for (auto& request : merged) {
            const auto found = state.finalizations.find(request.requestID);
            // Checked apart from the history, because a finalization without finality writes no
            // history entry and its request must still not return to the pending list.
            const bool finalized = found != state.finalizations.end() && found->second.digest == request.digest;
            if (request.expiresAt > now && !finalized && !historyHolds(history, request)) {
                pending.push_back(std::move(request));
            }
        }
        // Cut after the pending list is built: an entry beyond the limit still keeps its request
        // from being shown as pending.
        cutHistory(history);
        state.applyToApprover(pending, std::move(history), now);
    }

    const bool nowReady = state.isReadyForApprovals();
    std::vector<base::Bytes> finished;
    // Collects what is in the history now but was not before this response. After a failed load
    // both histories are equal, so the list is empty.
    for (const auto& entry : state.history()) {
        if (!historyHolds(oldHistory, entry.request)) {
            finished.push_back(entry.request.requestID);
        }
    }
    // With another load to follow, activation is held back and its flag kept, so that it happens
    // with the last response, on the newest state.
    const bool activate = again ? false : state.activateAfterRefresh;
    const bool prompt = state.promptAfterRefresh;
    if (!again) {
        state.activateAfterRefresh = false;
        state.promptAfterRefresh = false;
    }
    auto next = again ? startSnapshotLoad(state, false) : store::Effect<AppAction>::none();
    auto copy = copyFocusEffect(state);
    auto notices = app_effects::afterSnapshotNotices(std::move(finished), wasReady, nowReady, state.realm, activate, prompt);
    // Admissions belong to the load that just ended. After a success they were merged above; after
    // a failure requestReceived has already passed them to the approver.
    state.admissions.clear();
    return store::Effect<AppAction>::merge(std::move(next), std::move(copy), std::move(notices));
}

// Every path hands the completion on, to `answer` or to decisionRun, because the caller in
// submitDecision stays suspended until it is called. The decision goes ahead only for a request
// equal in full to a pending one, so one that changed since it was shown is answered as
// unavailable.
store::Effect<AppAction> systemDecision(AppState& state, const act::SystemDecisionRequested& decision) {
    const RealmPresentationRequest& request = decision.request;
    const auto pending = state.requests();
    const auto busy = state.busy();
    const bool possible = state.isReadyForApprovals() &&
                          std::find(pending.begin(), pending.end(), request) != pending.end() &&
                          std::find(busy.begin(), busy.end(), request.requestID) == busy.end() &&
                          !request.isDecisionPending() && nowSeconds() < request.expiresAt;
    if (!possible) {
        return app_effects::answer(decision.completion, clients::DecisionOutcome::unavailable());
    }
    // Concerns approvals alone: a request with write access can still be denied here.
    if (decision.approve && request.containsWriteAccess()) {
        return app_effects::answer(decision.completion,
                                   clients::DecisionOutcome::failed(schema::RealmDecisionFailure::unsupportedWrite));
    }
    state.approver.beginDecision(
        decision.approve ? approver::ApprovalDecision::approve : approver::ApprovalDecision::deny,
        approver::ApproverGrantDetail{request});
    return app_effects::decisionRun(decision);
}

void requestReceived(AppState& state, const RealmPresentationRequest& request) {
    if (!state.isReadyForApprovals() || !state.realm || *state.realm != request.realm || state.isFinished(request)) {
        return;
    }
    auto pending = state.requests();
    auto twin = std::find_if(pending.begin(), pending.end(),
                             [&](const RealmPresentationRequest& r) { return r.requestID == request.requestID; });
    if (twin != pending.end()) {
        // A second version under a listed id is ignored; the listed one stays until a snapshot or
        // a finalization changes the list.
        if (twin->digest != request.digest) {
            return;
        }
        *twin = request;
    } else {
        pending.push_back(request);
    }
    // The running load may have read its data before this request came, and its snapshot would
    // then remove the request from the list again.
    if (state.refreshID) {
        state.admissions[request.requestID] = request;
    }
    state.applyToApprover(pending, state.history(), nowSeconds());
}

store::Effect<AppAction> finalized(AppState& state, const act::Finalized& event) {
    // Until a first snapshot has loaded there is no realm to compare with, so the event is
    // accepted; snapshotResponse later drops outcomes of other realms.
    if (state.loaded && (!state.realm || *state.realm != event.realm)) {
        return store::Effect<AppAction>::none();
    }
    state.finalizations[event.id] = AppFinalization{event.digest, event.expiresAt, event.finality, event.realm};
    History history = state.history();
    auto pending = state.requests();
    const auto same = [&](const RealmPresentationRequest& r) { return r.requestID == event.id && r.digest == event.digest; };
    // The history entry needs the whole request, which the event does not carry, so it is copied
    // from the pending list before the erase below removes it.
    if (const auto found = std::find_if(pending.begin(), pending.end(), same); found != pending.end()) {
        recordFinished(history, *found, event.finality);
    }
    std::erase_if(pending, same);
    cutHistory(history);
    state.applyToApprover(pending, std::move(history), nowSeconds());
    // Forced, since a load already running may have started before the decision and would not show
    // it.
    return store::Effect<AppAction>::merge(startSnapshotLoad(state, true), app_effects::decidedNotice(event.id));
}

store::Effect<AppAction> expiryTick(AppState& state) {
    const std::int64_t now = nowSeconds();
    auto pending = state.requests();
    // Expiry includes the second itself: with expiresAt 1000 a request is pending at 999 and gone
    // at 1000. snapshotResponse and systemDecision draw the same line.
    const auto expired = [now](const RealmPresentationRequest& r) { return r.expiresAt <= now; };
    if (std::none_of(pending.begin(), pending.end(), expired)) {
        return store::Effect<AppAction>::none();
    }
    std::erase_if(pending, expired);
    state.applyToApprover(pending, state.history(), now);
    return startSnapshotLoad(state, false);
}

store::Effect<AppAction> vaultChanged(AppState& state) {
    ++state.vaultSyncRevision;
    // The approver holds its own copy of the revision, so both must be changed together.
    state.approver.vaultSyncRevision = state.vaultSyncRevision;
    return store::Effect<AppAction>::merge(
        startSnapshotLoad(state, true),
        store::Effect<AppAction>::send(act::VaultSettings{vault_settings_action::LoadCatalog{}}),
        store::Effect<AppAction>::send(act::Approver{approver::approver_action::LoadReferenceCandidates{}}),
        store::Effect<AppAction>::send(act::Approver{approver::approver_action::ReloadRowReferenceCandidates{}}));
}

// Reacts to what the vault settings report. A changed token activates the app and starts a sync;
// the other delegates count as a change of the vault.
store::Effect<AppAction> vaultSettingsAction(AppState& state, const VaultSettingsAction& action) {
    if (const auto* delegate = std::get_if<vault_settings_action::DelegateAction>(&action)) {
        if (delegate->delegate == vault_settings::VaultSettingsFeature::Delegate::tokenChanged) {
            state.promptAfterRefresh = true;
            return store::Effect<AppAction>::merge(
                store::Effect<AppAction>::send(act::Activated{}),
                store::Effect<AppAction>::send(act::VaultSettings{vault_settings_action::SyncTapped{}}));
        }
        return vaultChanged(state);
    }
    if (std::holds_alternative<vault_settings_action::DeleteTokenTapped>(action) ||
        std::holds_alternative<vault_settings_action::SaveTokenTapped>(action)) {
        // The approver's catalog is invalidated only when the tap led to a save or delete in
        // progress; a tap that left both flags unset has no effect here.
        if (state.vaultSettings.isSaving || state.vaultSettings.isDeleting) {
            return store::Effect<AppAction>::send(act::Approver{approver::approver_action::CatalogInvalidated{}});
        }
    }
    return store::Effect<AppAction>::none();
}

store::Effect<AppAction> approverAction(AppState& state, const approver::ApproverAction& action) {
    if (std::holds_alternative<approver::approver_action::DelegateRefreshRequested>(action)) {
        return startSnapshotLoad(state, true);
    }
    if (const auto* finished = std::get_if<approver::approver_action::RealmDecisionFinished>(&action)) {
        if (finished->outcome.kind() == clients::DecisionOutcome::Case::completed) {
            const auto& request = finished->request;
            // Goes through the Finalized action, as a finalized receipt in receiveRequest does, so
            // both ways of learning of an outcome share one path. The finality is not known here,
            // so no history entry is written yet.
            return store::Effect<AppAction>::send(
                act::Finalized{request.realm, request.requestID, request.digest, request.expiresAt, std::nullopt});
        }
        return startSnapshotLoad(state, false);
    }
    return store::Effect<AppAction>::none();
}

// Joins the lambdas into one visitor. For an action with its own lambda that overload beats the
// generic one, so the `const auto&` case takes the rest: a newly added action compiles without a
// case and does nothing.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Lets appFeature accept children that were left out: an empty reducer becomes one that keeps the
// state and returns no effect.
template <class ChildState, class ChildAction>
store::Reducer<ChildState, ChildAction> orNothing(store::Reducer<ChildState, ChildAction> reducer) {
    if (reducer) {
        return reducer;
    }
    return [](ChildState&, const ChildAction&) { return store::Effect<ChildAction>::none(); };
}

}  // namespace

store::Effect<AppAction> appRootHandler(AppState& state, const AppAction& action) {
    using E = store::Effect<AppAction>;
    return std::visit(
        Overloaded{
            [&](const act::VaultSettings& a) { return vaultSettingsAction(state, a.action); },
            [&](const act::Enrollment& a) {
                if (std::holds_alternative<onboarding::enrollment_action::DelegateConfigured>(a.action)) {
                    state.promptAfterRefresh = true;
                    return E::send(act::Activated{});
                }
                return E::none();
            },
            [&](const act::SystemDecisionRequested& a) { return systemDecision(state, a); },
            [&](const act::Approver& a) { return approverAction(state, a.action); },
            [&](const act::FocusRequested& a) {
                state.focus = a.id;
                state.copyFocus = a.copy;
                // The lists go through unchanged, but after focus is set, and the copy is tried
                // last because it depends on the selection and on focus being unset again.
                state.applyToApprover(state.requests(), state.history(), nowSeconds());
                return copyFocusEffect(state);
            },
            [&](const act::SnapshotResponse& a) { return snapshotResponse(state, a); },
            [&](const act::RequestReceived& a) {
                requestReceived(state, a.request);
                return E::none();
            },
            [&](const act::Finalized& a) { return finalized(state, a); },
            [&](const act::ExpiryTick&) { return expiryTick(state); },
            [&](const act::Activated&) {
                // Set before the load starts and read by snapshotResponse, so activation waits for
                // fresh state.
                state.activateAfterRefresh = true;
                return startSnapshotLoad(state, true);
            },
            [&](const act::FocusCleared&) {
                state.focus.reset();
                return E::none();
            },
            [&](const act::CoreChanged&) { return startSnapshotLoad(state, true); },
            [&](const act::RefreshRequested&) { return startSnapshotLoad(state, false); },
            [&](const act::VaultChanged&) { return vaultChanged(state); },
            [&](const act::Task&) { return E::merge(E::send(act::Activated{}), app_effects::expiryTicker()); },
            [&](const auto&) { return E::none(); },
        },
        action);
}

// The root handler reads child state, such as isSaving and the approver's selection, and is listed
// after the scopes that change it; keep it last.
store::Reducer<AppState, AppAction> appFeature(AppFeatureChildren children) {
    return store::combine<AppState, AppAction>(
        store::bindingReducer<AppState, AppAction>(),
        store::scope<AppAction>(&AppState::loginItems, store::CaseOf<act::LoginItems, &act::LoginItems::action>{},
                                orNothing(std::move(children.loginItems))),
        store::scope<AppAction>(&AppState::notifications,
                                store::CaseOf<act::Notifications, &act::Notifications::action>{},
                                orNothing(std::move(children.notifications))),
        store::scope<AppAction>(&AppState::sshSettings, store::CaseOf<act::SSHSettings, &act::SSHSettings::action>{},
                                orNothing(std::move(children.sshSettings))),
        store::scope<AppAction>(&AppState::enrollment, store::CaseOf<act::Enrollment, &act::Enrollment::action>{},
                                orNothing(std::move(children.enrollment))),
        store::scope<AppAction>(&AppState::approver, store::CaseOf<act::Approver, &act::Approver::action>{},
                                orNothing(std::move(children.approver))),
        store::scope<AppAction>(&AppState::vaultSettings,
                                store::CaseOf<act::VaultSettings, &act::VaultSettings::action>{},
                                orNothing(std::move(children.vaultSettings))),
        &appRootHandler);
}

}  // namespace velthor::app::root
