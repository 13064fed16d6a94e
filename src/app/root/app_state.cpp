/*
 * Answers questions about the root state from the approver's state, and feeds loaded snapshots
 * into that state. The pending and busy lists are computed on every call instead of being stored,
 * so they cannot drift from the approver's details and decisions. A requested focus is held until
 * a snapshot contains its request, and is then turned into a selection. The rest compares
 * snapshots and prints actions.
 */
#include "app/root/app_feature.hpp"

#include <algorithm>
#include <array>

namespace velthor::app::root {

std::vector<schema::RealmPresentationRequest> AppState::requests() const {
    std::vector<schema::RealmPresentationRequest> pending;
    pending.reserve(approver.realmDetails.size());
    for (const auto& grant : approver.realmDetails) {
        pending.push_back(grant.request);
    }
    return pending;
}

// Returns the raw request ids from the grants under decision, not the keys of the decisions map.
std::vector<base::Bytes> AppState::busy() const {
    std::vector<base::Bytes> ids;
    for (const auto& [key, progress] : approver.decisions()) {
        ids.push_back(progress.grant.request.requestID);
    }
    return ids;
}

bool AppState::isFinished(const schema::RealmPresentationRequest& request) const {
    // A recorded finalization counts only for the same digest. When the id is found with another
    // digest, the history is still searched, so a finished request can be recognised from either
    // source.
    if (const auto found = finalizations.find(request.requestID);
        found != finalizations.end() && found->second.digest == request.digest) {
        return true;
    }
    // Begin and end come from separate calls, so history() has to return a reference to one
    // container and not a fresh copy.
    return std::any_of(history().begin(), history().end(), [&](const schema::RealmRequestHistoryEntry& entry) {
        return entry.request.requestID == request.requestID && entry.request.digest == request.digest;
    });
}

void AppState::applyToApprover(const std::vector<schema::RealmPresentationRequest>& requests,
                               std::vector<schema::RealmRequestHistoryEntry> history, std::int64_t nowSeconds) {
    // Has to run before the focus is resolved, because the search below reads the details and
    // history that it updates. The history parameter is moved from here; use approver.history
    // afterwards.
    approver.applySnapshot(loaded, isReadyForApprovals(), requests, std::move(history), nowSeconds);
    if (!focus) {
        return;
    }
    // Details are identified by the base64url text of the request id, while focus holds the raw
    // bytes.
    const std::string key = base::encodeBase64URL(*focus);
    std::optional<approver::ApproverGrantDetail> grant;
    for (const auto& detail : approver.realmDetails) {
        if (detail.id() == key) {
            grant = detail;
            break;
        }
    }
    if (!grant) {
        const bool inHistory = std::any_of(approver.history.begin(), approver.history.end(),
                                           [&](const auto& entry) { return entry.request.requestID == *focus; });
        if (!inHistory) {
            // Neither pending nor in the history yet: focus is kept, so a later snapshot can still
            // satisfy it.
            return;
        }
    }
    // For a request found only in the history the grant is empty and the key alone names the
    // selection. Focus is then cleared, so that later snapshots do not select it again.
    approver.selectGrant(std::move(grant), key);
    focus.reset();
}

// Compares field by field, so a field added to RealmSnapshot has to be added here too, or
// responses that differ only in it will count as equal.
bool sameSnapshot(const schema::RealmSnapshot& a, const schema::RealmSnapshot& b) {
    return a.enabled == b.enabled && a.realm == b.realm && a.canApprove == b.canApprove &&
           a.canRequest == b.canRequest && a.hasApproverToken == b.hasApproverToken && a.requests == b.requests &&
           a.history == b.history;
}

namespace app_action {
bool SnapshotResponse::operator==(const SnapshotResponse& other) const {
    // Equal indexes guarantee that the std::get calls on the other result find the same
    // alternative and do not throw.
    if (id != other.id || result.index() != other.result.index()) {
        return false;
    }
    if (const auto* failure = std::get_if<SnapshotFailure>(&result)) {
        return *failure == std::get<SnapshotFailure>(other.result);
    }
    return sameSnapshot(std::get<schema::RealmSnapshot>(result), std::get<schema::RealmSnapshot>(other.result));
}
}  // namespace app_action

std::string_view actionName(const AppAction& action) noexcept {
    // Indexed by the variant's position, so the names must follow the order of AppAction's
    // alternatives. A surplus name fails to compile, but a missing one leaves an empty name at the
    // end.
    static constexpr std::array<std::string_view, std::variant_size_v<AppAction>> names{
        "loginItems",      "notifications",     "sshSettings", "expiryTick",    "vaultSettings",
        "enrollment",      "systemDecisionRequested", "activated", "approver",  "binding",
        "focusCleared",    "focusRequested",    "coreChanged", "refreshRequested", "snapshotResponse",
        "requestReceived", "finalized",         "vaultChanged", "task",
    };
    return names[action.index()];
}

// Child actions of the approver and the vault settings are printed by index only, so a token typed
// into the vault settings does not end up in the output.
std::ostream& operator<<(std::ostream& out, const AppAction& action) {
    out << actionName(action);
    if (const auto* approver = std::get_if<app_action::Approver>(&action)) {
        out << "(#" << approver->action.index() << ")";
    } else if (const auto* vault = std::get_if<app_action::VaultSettings>(&action)) {
        out << "(#" << vault->action.index() << ")";
    } else if (const auto* response = std::get_if<app_action::SnapshotResponse>(&action)) {
        out << "(" << response->id.text() << (response->result.index() == 0 ? ", success)" : ", failure)");
    }
    return out;
}

}  // namespace velthor::app::root
