#pragma once
// The item selections the app sends with an approval (the "realm" domain's
// decide), checked against the request as presented.

#include <optional>
#include <vector>

#include "schema/access.hpp"
#include "schema/presentation.hpp"

namespace velthor::protocol {

// The selections the app sends with an approval; RealmRequestError unavailable
// for duplicates, a selection for an access the request lacks, or one that
// contradicts an item the request pinned.
std::vector<schema::RealmItemSelection> approvalSelections(const schema::RealmPresentationRequest& request,
                                                           const std::vector<schema::RealmItemSelection>& selections);
std::optional<schema::RealmItemSelection> approvalSelection(const schema::RealmPresentationAccess& access,
                                                            const std::vector<schema::RealmItemSelection>& selections);

}  // namespace velthor::protocol
