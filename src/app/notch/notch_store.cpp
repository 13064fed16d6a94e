/*
 * Adapts the approver store to the small client that the notch controller uses. State and actions
 * pass straight through to the store. Observation goes through a snapshot of selected fields, and
 * the controller's callback gets no data, so it reads the state again when woken.
 */
#include "app/notch/notch_store.hpp"

namespace velthor::app::notch {

namespace {

// A field that the controller's update starts to read must be added here and below, or its changes
// will not wake the controller.
struct NotchObservedFields {
    approver::ApproverState::Session session = approver::ApproverState::Session::loading();
    std::optional<approver::ApproverAlert> alert;
    std::vector<approver::ApproverGrantDetail> realmDetails;
    std::optional<approver::ApproverGrantDetail> selectedGrant;
    std::optional<std::string> selectedGrantID;
    std::unordered_set<approver::ApproverGrantDetail, approver::ApproverGrantDetailHash> macDismissedGrants;
    std::optional<std::string> macSelectionAwaitingResult;
    std::map<std::string, approver::ApproverState::DecisionProgress> decisions;
    std::vector<schema::RealmRequestHistoryEntry> history;
    bool operator==(const NotchObservedFields&) const = default;
};

NotchObservedFields observedFields(const approver::ApproverState& state) {
    // Values are matched by position, so their order must follow the struct.
    return NotchObservedFields{state.session,          state.alert,
                               state.realmDetails,     state.selectedGrant(),
                               state.selectedGrantID(), state.macDismissedGrants,
                               state.macSelectionAwaitingResult, state.decisions(),
                               state.history};
}

}  // namespace

NotchStore notchStore(store::StoreView<approver::ApproverState, approver::ApproverAction> store) {
    return NotchStore{
        .state = [store]() -> const approver::ApproverState& { return store.state(); },
        .send = [store](approver::ApproverAction action) { store.send(std::move(action)); },
        .observe =
            [store](std::function<void()> changed) -> std::shared_ptr<void> {
                // The caller's handle owns the subscription: releasing the last copy ends the
                // observation.
                return std::make_shared<store::Subscription>(
                    store.observe(observedFields, [changed = std::move(changed)](const NotchObservedFields&) { changed(); }));
            },
    };
}

}  // namespace velthor::app::notch
