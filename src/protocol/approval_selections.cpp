/*
 * Merges the selections sent with an approval with the items the request already pins.
 * approvalSelections checks the whole list first, then asks approvalSelection about each access in
 * turn. The result therefore follows the request's order, not the caller's.
 */
#include "protocol/approval_selections.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "schema/failures.hpp"

namespace velthor::protocol {

using schema::RealmPresentationAccess;
using schema::RealmPresentationRequest;

std::optional<schema::RealmItemSelection> approvalSelection(const RealmPresentationAccess& access,
                                                            const std::vector<schema::RealmItemSelection>& selections) {
    const auto chosen = std::find_if(selections.begin(), selections.end(),
                                     [&](const auto& selection) { return selection.access == access.access; });
    // A pin needs both ids; with only one of them the access counts as open and the caller's
    // choice decides.
    if (access.vaultID && access.itemID) {
        const schema::RealmItemSelection pinned{access.access, *access.itemID, *access.vaultID};
        // The comparison covers more than the access, so item-2 against a pinned item-1 throws
        // even in the same vault.
        if (chosen == selections.end() || *chosen == pinned) {
            return pinned;
        }
        throw schema::RealmRequestError::unavailable();
    }
    if (chosen == selections.end()) {
        return std::nullopt;
    }
    return *chosen;
}

std::vector<schema::RealmItemSelection> approvalSelections(const RealmPresentationRequest& request,
                                                           const std::vector<schema::RealmItemSelection>& selections) {
    for (std::size_t i = 0; i < selections.size(); ++i) {
        // Duplicates must be refused here because the later find_if would take the first match and
        // silently drop the second.
        for (std::size_t j = i + 1; j < selections.size(); ++j) {
            if (selections[i].access == selections[j].access) {
                throw schema::RealmRequestError::unavailable();
            }
        }
        const bool known = std::any_of(request.access.begin(), request.access.end(),
                                       [&](const auto& access) { return access.access == selections[i].access; });
        if (!known) {
            throw schema::RealmRequestError::unavailable();
        }
    }
    std::vector<schema::RealmItemSelection> out;
    for (const RealmPresentationAccess& access : request.access) {
        // An access with neither pin nor choice is skipped, so the result can be shorter than
        // request.access.
        if (std::optional<schema::RealmItemSelection> selection = approvalSelection(access, selections)) {
            out.push_back(std::move(*selection));
        }
    }
    return out;
}

}  // namespace velthor::protocol
