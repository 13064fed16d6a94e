#pragma once
// What the user sees of the stored requests: the snapshot's pending list and
// history, and the presentation of one freshly admitted request. (The check of
// the item selections of an approval is protocol/approval_selections.hpp.)
//
// A plain value with no state of its own (copies are interchangeable; each
// operation works on its own copy). Every stored token is verified again before
// it is shown; expired requests become display records in the store, so that
// later snapshots show them from their history entry without the token.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/approval/core_records.hpp"
#include "identity/protocol_values.hpp"
#include "schema/presentation.hpp"
#include "schema/stored_request.hpp"

namespace velthor::core {

class RealmRequestProjection {
public:
    // How one requested access is shown (display names and ids of the matching
    // item, or none of them); never fails.
    using DisplayAccess = std::function<asio::awaitable<schema::RealmPresentationAccess>(schema::RealmAccess)>;
    // How the item field of an SSH request is shown; none when it cannot be; never fails.
    using DisplayScope = std::function<asio::awaitable<std::optional<schema::RealmScope>>(schema::RealmScope)>;
    using Now = std::function<Seconds()>;

    // At most this many history entries are shown, the most recently ended first.
    static constexpr std::size_t historyLimit = 100;

    RealmRequestProjection(RealmDeviceConfiguration configuration, std::shared_ptr<RealmRequestIntakeStorage> store,
                           DisplayAccess displayAccess, DisplayScope displayScope, Now now)
        : configuration(std::move(configuration)),
          store(std::move(store)),
          displayAccess(std::move(displayAccess)),
          displayScope(std::move(displayScope)),
          now(std::move(now)) {}

    RealmDeviceConfiguration configuration;
    std::shared_ptr<RealmRequestIntakeStorage> store;
    DisplayAccess displayAccess;
    DisplayScope displayScope;
    Now now;

    // `roles` are those of this device's verified credential; the store is not
    // touched without the approver token. Fails only when storedRequests fails.
    asio::awaitable<schema::RealmSnapshot> snapshot(std::vector<identity::RealmRole> roles,
                                                    bool hasApproverToken) const;
    // A pending request as shown; only the record's prepared decision is read.
    asio::awaitable<schema::RealmPresentationRequest> present(identity::VerifiedRealmRequest request,
                                                              schema::RealmStoredRequest record) const;
};

// Whether a stored decision is under way for a request: a prepared deny, or a
// prepared approve of an operation without write access.
bool decisionPending(const schema::RealmStoredRequest& record, const identity::RealmOperation& operation);

// An ended request's history entry; the display closures are not called.
schema::RealmRequestHistoryEntry historyEntry(const identity::VerifiedRealmRequest& request,
                                              schema::RealmRequestHistoryStatus status, std::optional<Seconds> endedAt,
                                              const std::optional<std::vector<schema::RealmResolvedAccess>>& resolved);

// Sorts history by end (endedAt, else the request's expiry), latest first, then
// by request id bytes ascending; stable.
void sortHistory(std::vector<schema::RealmRequestHistoryEntry>& history);

}  // namespace velthor::core
