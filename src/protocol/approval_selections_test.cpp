/*
 * Runs approvalSelections on a request with one pinned access and one open one, covering the
 * filled-in pin, the result order and the refused lists, and then on a request with no pin.
 */
#include "protocol/approval_selections.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "schema/failures.hpp"

namespace velthor::protocol {
namespace {

using schema::RealmPresentationAccess;

TEST(ApprovalSelectionsTest, Cases) {
    const schema::RealmAccess first{"a", schema::RealmPermission::read, "v"};
    const schema::RealmAccess second{"b", schema::RealmPermission::read, "v"};
    RealmPresentationAccess pinned;
    pinned.access = first;
    pinned.vaultID = "vault-1";
    pinned.itemID = "item-1";
    RealmPresentationAccess open;
    open.access = second;
    schema::RealmPresentationRequest request;
    request.access = {pinned, open};
    const schema::RealmItemSelection pinnedChoice{first, "item-1", "vault-1"};
    const schema::RealmItemSelection otherChoice{first, "item-2", "vault-1"};
    const schema::RealmItemSelection openChoice{second, "item-7", "vault-7"};
    const schema::RealmItemSelection unknown{{"c", schema::RealmPermission::read, "v"}, "x", "y"};

    using Selections = std::vector<schema::RealmItemSelection>;
    // The pin is filled in without a choice, while the open access leaves no entry.
    EXPECT_EQ(approvalSelections(request, {}), Selections{pinnedChoice});
    EXPECT_EQ(approvalSelections(request, {openChoice}), (Selections{pinnedChoice, openChoice}));
    // The choices arrive in reverse, yet the output keeps the request's order, pinned before open.
    EXPECT_EQ(approvalSelections(request, {openChoice, pinnedChoice}), (Selections{pinnedChoice, openChoice}));
    EXPECT_THROW(approvalSelections(request, {otherChoice}), schema::RealmRequestError);
    // Two identical entries still count as duplicates, since only their access is compared.
    EXPECT_THROW(approvalSelections(request, {openChoice, openChoice}), schema::RealmRequestError);
    EXPECT_THROW(approvalSelections(request, {unknown}), schema::RealmRequestError);

    schema::RealmPresentationRequest unpinned;
    unpinned.access = {open};
    // Nothing pinned and nothing chosen gives an empty list rather than an error.
    EXPECT_TRUE(approvalSelections(unpinned, {}).empty());
}

}  // namespace
}  // namespace velthor::protocol
