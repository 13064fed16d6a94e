#pragma once
// Which of the requests that still have a notification on this device are over:
// finished or expired in the request store, or ended by a valid cancellation
// that the approval client accepts. For each such request the reconciliation
// answers a RealmNotificationCompletion (request id, request digest, publication
// digest), with which the app removes the notification.
//
// A plain value of six operations and the time of the reconciliation; it holds no
// state and does no input or output of its own. The request intake builds one
// per "realm" reconcileNotifications request. Every operation may be called from
// several tasks at once.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/approval/core_records.hpp"
#include "identity/protocol_values.hpp"
#include "platform/async/clock.hpp"
#include "realm_presentation/notification_catch_up.hpp"
#include "realm_presentation/notification_records.hpp"
#include "schema/stored_request.hpp"

namespace velthor::core::approval {

class RealmApprovalClient;

struct RealmNotificationReconciliation {
    using OpenedRequest = RealmRequestPair;
    using StoredRequest = std::function<asio::awaitable<std::optional<schema::RealmStoredRequest>>(Bytes requestID)>;
    // May fail; a failure counts as no cached request.
    using CachedRequest = std::function<asio::awaitable<std::optional<OpenedRequest>>(Bytes requestID)>;
    using Cancellations = std::function<asio::awaitable<std::vector<Bytes>>(Bytes requestID)>;
    using Accept = std::function<asio::awaitable<bool>(identity::RealmCancellation, OpenedRequest)>;
    // Synchronous, may fail.
    using OpenRequest = std::function<OpenedRequest(const Bytes& packet)>;
    using Verify = std::function<identity::VerifiedRealmRequest(const Bytes& packet)>;

    RealmNotificationReconciliation(StoredRequest storedRequest, CachedRequest cachedRequest,
                                    Cancellations cancellations, Accept accept, OpenRequest openRequest,
                                    realm_presentation::RealmNotificationCatchUp catchUp, Seconds now)
        : storedRequest(std::move(storedRequest)),
          cachedRequest(std::move(cachedRequest)),
          cancellations(std::move(cancellations)),
          accept(std::move(accept)),
          openRequest(std::move(openRequest)),
          catchUp(std::move(catchUp)),
          now(now) {}

    // The request intake's form: `cachedRequest` is the approver's stored request
    // (no expected digest), `accept` its acceptCancellation (false on failure),
    // `openRequest` is `verify` paired with the SHA-256 of the packet.
    static RealmNotificationReconciliation make(StoredRequest storedRequest, Cancellations cancellations,
                                                std::shared_ptr<RealmApprovalClient> approver, Verify verify,
                                                realm_presentation::RealmNotificationCatchUp::Open openCancellation,
                                                Seconds now,
                                                realm_presentation::RealmNotificationCatchUp::Fetch fetchCancellation);

    StoredRequest storedRequest;
    CachedRequest cachedRequest;
    Cancellations cancellations;
    Accept accept;
    OpenRequest openRequest;
    realm_presentation::RealmNotificationCatchUp catchUp;
    Seconds now;

    // One concurrent task per request id text; never fails. The completions come
    // in the order in which the work finished.
    asio::awaitable<std::vector<realm_presentation::RealmNotificationCompletion>> reconcile(
        std::set<std::string> requestIDs, std::map<std::string, std::vector<Bytes>> originals) const;
};

}  // namespace velthor::core::approval
