#include "app/notch/notch_store.hpp"

namespace velthor::app::notch {

namespace {

struct NotchObservedFields {
    ApproverState::Session session = ApproverState::Session::loading();
    std::optional<ApproverAlert> alert;
    std::vector<ApproverGrantDetail> realmDetails;
    std::optional<ApproverGrantDetail> selectedGrant;
    std::optional<std::string> selectedGrantID;
    std::unordered_set<ApproverGrantDetail, ApproverGrantDetailHash> macDismissedGrants;
    std::optional<std::string> macSelectionAwaitingResult;
    std::map<std::string, ApproverState::DecisionProgress> decisions;
    std::vector<schema::RealmRequestHistoryEntry> history;
    bool operator==(const NotchObservedFields&) const = default;
};

NotchObservedFields observedFields(const ApproverState& state) {
    return NotchObservedFields{state.session,          state.alert,
                               state.realmDetails,     state.selectedGrant(),
                               state.selectedGrantID(), state.macDismissedGrants,
                               state.macSelectionAwaitingResult, state.decisions(),
                               state.history};
}

}  // namespace

NotchStore notchStore(StoreView<ApproverState, ApproverAction> store) {
    return NotchStore{
        .state = [store]() -> const ApproverState& { return store.state(); },
        .send = [store](ApproverAction action) { store.send(std::move(action)); },
        .observe =
            [store](std::function<void()> changed) -> std::shared_ptr<void> {
                return std::make_shared<Subscription>(
                    store.observe(observedFields, [changed = std::move(changed)](const NotchObservedFields&) { changed(); }));
            },
    };
}

}  // namespace velthor::app::notch
