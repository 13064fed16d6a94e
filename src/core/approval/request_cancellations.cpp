// The intake's work with cancellation packets outside a single receive: the
// approval client's stored-cancellation closure, the search for a request's
// published packet, a pushed cancellation, and the notification reconciliation.

#include <utility>

#include "core/approval/notification_reconciliation.hpp"
#include "realm_presentation/core_log.hpp"
#include "core/approval/realm_request_intake.hpp"
#include "crypto/hash.hpp"
#include "platform/user_directories.hpp"
#include "realm_presentation/notification_store.hpp"
#include "base/base64.hpp"

namespace velthor::core::approval {

using identity::RealmCancellation;
using identity::VerifiedRealmRequest;
using realm_presentation::RealmCompletionLookup;
using realm_presentation::RealmNotificationCompletion;

namespace {

// The first packet that opens to a request with the id (and matches the
// cancellation, when one is given), with the packet's SHA-256.
std::optional<RealmRequestPair> acceptedPacket(const Bytes& packet, const Bytes& requestID,
                                               const std::optional<RealmCancellation>& cancellation,
                                               const RealmRequestIntake::OpenRequest& openRequest, Seconds now) {
    // Check errors become an empty result, so a packet that does not open counts as no match and
    // the callers can go on to another packet.
    return platform::recoverFrom<realm_presentation::RealmCheckErrors>(
        realm_presentation::coreLog(), "accepted request packet", std::optional<RealmRequestPair>(),
        [&]() -> std::optional<RealmRequestPair> {
            VerifiedRealmRequest request = openRequest(packet, now);
            // The opened contents decide, not the place the packet was found in: a packet filed
            // under the right id but carrying another one is refused. Without a cancellation the
            // id alone is compared.
            if (request.input.requestID != requestID || (cancellation && !cancellation->matches(request))) {
                return std::nullopt;
            }
            // The digest covers the packet bytes as they were given, not the opened request, and
            // is computed only once the packet has matched.
            const auto digest = crypto::sha256(packet);
            return RealmRequestPair{std::move(request), Bytes(digest.begin(), digest.end())};
        });
}

// Store, opener, clock and request come in by value, so the frame stays valid if the closure that
// started it is destroyed while the store is being read.
asio::awaitable<std::optional<RealmCancellation>> findStoredCancellation(
    std::shared_ptr<RealmRequestIntakeStorage> store, RealmRequestIntake::OpenCancellation openCancellation,
    RealmRequestIntake::Now now, VerifiedRealmRequest request) {
    // The clock is read once, so the store query and every match below judge the packets at the
    // same moment.
    const Seconds t = now();
    const std::vector<Bytes> packets = co_await store->cancellationPackets(request.input.requestID, t);
    for (const Bytes& packet : packets) {
        // A packet that does not open is skipped; a later one may still match.
        if (auto cancellation = RealmRequestIntake::matchingCancellation(openCancellation, packet, t, request)) {
            co_return cancellation;
        }
    }
    co_return std::nullopt;
}

// Applies one pushed cancellation packet; answers the request id it ended.
asio::awaitable<std::optional<Bytes>> applyPushedCancellation(RealmRequestIntake intake, Bytes packet,
                                                              RealmRequestIntake::Originals originals, Seconds t) {
    // Opening comes first and is not recovered here: a packet that fails to open leaves through
    // the caller's recovery before the approver is asked or anything is stored.
    const RealmCancellation cancellation = intake.dependencies.openCancellation(packet, t);
    // The lookup passes the cancellation along, so a cached request that has the right id but does
    // not match the cancellation is not handed to the approver.
    RealmApprovalClient::Lookup lookup = [intake, originals, cancellation,
                                          t](Bytes requestID) -> asio::awaitable<std::optional<RealmRequestPair>> {
        co_return intake.cachedRequest(requestID, originals, cancellation, t);
    };
    // Building this closure stores nothing; the packet is written only when the closure is called.
    // Id and expiry are taken from the opened cancellation, so they belong to the packet being
    // saved.
    RealmApprovalClient::Save save = [store = intake.dependencies.store, packet, id = cancellation.requestID(),
                                      expiresAt = cancellation.expiresAt(),
                                      t]() { return store->storeCancellation(packet, id, expiresAt, t); };
    const bool applied = co_await intake.dependencies.approver->applyCancellation(cancellation, std::move(lookup), std::move(save));
    if (!applied) {
        co_return std::nullopt;
    }
    co_return cancellation.requestID();
}

// The cancellation is applied before the pending ids are listed and the reconciliation starts, so
// the reconciliation runs after its effects and covers the request it ended. All arguments are
// values because reconcileNotifications returns before this body has finished.
asio::awaitable<std::vector<RealmNotificationCompletion>> reconcile(RealmRequestIntake intake,
                                                                    std::set<std::string> requestIDs,
                                                                    RealmRequestIntake::Originals originals,
                                                                    std::optional<Bytes> cancellation) {
    // This one reading is used for every packet check and store query below, however long the
    // awaits in between take.
    const Seconds t = intake.dependencies.now();
    if (cancellation) {
        // A failing cancellation does not stop the reconciliation.
        auto applying = platform::recoverFromAsync<realm_presentation::RealmCheckErrors, realm_presentation::RealmServiceErrors>(
            realm_presentation::coreLog(), "pushed cancellation", std::optional<Bytes>(),
            applyPushedCancellation(intake, std::move(*cancellation), originals, t));
        const std::optional<Bytes> ended = co_await std::move(applying);
        if (ended) {
            // Ids are kept as base64url text in a set, so an id that the caller passed, the
            // cancellation ended and the store lists as pending is still reconciled once.
            requestIDs.insert(base::encodeBase64URL(*ended));
        }
    }
    // If the listing fails, the list is empty and the reconciliation goes on with the ids
    // collected so far.
    auto listing = platform::recoverFromAsync(realm_presentation::coreLog(), "pending request ids", std::vector<Bytes>(),
                                              intake.dependencies.store->pendingRequestIDs(t));
    const std::vector<Bytes> pending = co_await std::move(listing);
    for (const Bytes& id : pending) {
        requestIDs.insert(base::encodeBase64URL(id));
    }
    // One deadline for every broker lookup of this call.
    const auto deadline = intake.dependencies.monotonicClock.now() + RealmRequestIntake::brokerLookupTime;

    // A failed read looks the same to the reconciliation as a request that was never stored.
    RealmNotificationReconciliation::StoredRequest storedRequest =
        [store = intake.dependencies.store](Bytes requestID) -> asio::awaitable<std::optional<schema::RealmStoredRequest>> {
        // The frame takes its own pointer before the first suspension; captures live in the
        // closure object, not in the coroutine frame.
        std::shared_ptr<RealmRequestIntakeStorage> target = store;
        auto reading = platform::recoverFromAsync(realm_presentation::coreLog(), "stored request",
                                                  std::optional<schema::RealmStoredRequest>(),
                                                  target->storedRequest(std::move(requestID)));
        co_return co_await std::move(reading);
    };
    // A failed read counts as no stored cancellations, so one unreadable entry does not end the
    // whole call.
    RealmNotificationReconciliation::Cancellations cancellations =
        [store = intake.dependencies.store, t](Bytes requestID) -> asio::awaitable<std::vector<Bytes>> {
        std::shared_ptr<RealmRequestIntakeStorage> target = store;
        const Seconds at = t;
        auto reading = platform::recoverFromAsync(realm_presentation::coreLog(), "stored cancellations", std::vector<Bytes>(),
                                                  target->cancellationPackets(std::move(requestID), at));
        co_return co_await std::move(reading);
    };
    // Unlike the store reads, opening is not wrapped in a recovery here: its errors reach the
    // reconciliation.
    RealmNotificationReconciliation::Verify verify = [open = intake.dependencies.openRequest, t](const Bytes& packet) {
        return open(packet, t);
    };
    realm_presentation::RealmNotificationCatchUp::Open openCancellation =
        [open = intake.dependencies.openCancellation, t](const Bytes& packet) { return open(packet, t); };
    realm_presentation::RealmNotificationCatchUp::Fetch fetch =
        [fetchCancellation = intake.dependencies.fetchCancellation,
         deadline](Bytes requestID) -> asio::awaitable<std::optional<Bytes>> {
        // Copies first: the frame must not depend on the closure object.
        const RealmRequestIntake::FetchCancellation call = fetchCancellation;
        const auto before = deadline;
        const RealmCompletionLookup lookup = co_await call(std::move(requestID), before);
        // Every kind other than found becomes an empty answer, so the reconciliation cannot tell
        // those kinds apart.
        if (lookup.kind() == RealmCompletionLookup::Kind::found) {
            co_return lookup.packet();
        }
        co_return std::nullopt;
    };
    // The object lives in this frame, and its reconcile is awaited in the same frame, so it
    // outlasts the work it starts.
    const RealmNotificationReconciliation reconciliation =
        RealmNotificationReconciliation::make(std::move(storedRequest), std::move(cancellations), intake.dependencies.approver,
                                              std::move(verify), std::move(openCancellation), t, std::move(fetch));
    co_return co_await reconciliation.reconcile(std::move(requestIDs), std::move(originals));
}

}  // namespace

// Binds the store, the opener and the clock for later use. The clock itself is captured, not a
// reading, so each call checks against the time at which it is made.
RealmApprovalClient::StoredCancellation RealmRequestIntake::storedCancellation(
    std::shared_ptr<RealmRequestIntakeStorage> store, OpenCancellation openCancellation, Now now) {
    return [store = std::move(store), openCancellation = std::move(openCancellation),
            now = std::move(now)](VerifiedRealmRequest request) {
        return findStoredCancellation(store, openCancellation, now, std::move(request));
    };
}

// Tries the caller's originals in order, then the one kept notification packet. An original that
// does not open or match does not end the search, and the first that passes wins.
std::optional<RealmRequestPair> RealmRequestIntake::cachedRequest(const Bytes& requestID, const Originals& originals,
                                                                  const std::optional<RealmCancellation>& cancellation,
                                                                  const OpenRequest& openRequest, Seconds now,
                                                                  const NotificationPacket& notificationPacket) {
    // The map is keyed by the base64url text of the id, while the id itself is raw bytes.
    if (const auto found = originals.find(base::encodeBase64URL(requestID)); found != originals.end()) {
        for (const Bytes& packet : found->second) {
            if (std::optional<RealmRequestPair> pair =
                    acceptedPacket(packet, requestID, cancellation, openRequest, now)) {
                return pair;
            }
        }
    }
    // A failing load is treated like a missing packet. The live store is consulted only when no
    // packet source was supplied.
    const std::optional<Bytes> kept =
        platform::recoverFrom(realm_presentation::coreLog(), "notification packet", std::optional<Bytes>(), [&] {
            return notificationPacket ? notificationPacket(requestID, now) : liveNotificationPacket(requestID, now);
        });
    if (!kept) {
        return std::nullopt;
    }
    // The kept packet goes through the same checks as the originals; being stored under the id is
    // not enough.
    return acceptedPacket(*kept, requestID, cancellation, openRequest, now);
}

std::optional<RealmRequestPair> RealmRequestIntake::cachedRequest(const Bytes& requestID, const Originals& originals,
                                                                  const std::optional<RealmCancellation>& cancellation,
                                                                  Seconds at) const {
    return cachedRequest(requestID, originals, cancellation, dependencies.openRequest, at, dependencies.notificationPacket);
}

// Resolves the user directories and makes the store anew on each call, so nothing is carried over
// between calls.
std::optional<Bytes> RealmRequestIntake::liveNotificationPacket(const Bytes& requestID, Seconds now) {
    const auto store = realm_presentation::RealmNotificationStore::live(platform::UserDirectories::fromProcess());
    return store.load(requestID, now);
}

asio::awaitable<std::vector<RealmNotificationCompletion>> RealmRequestIntake::reconcileNotifications(
    std::set<std::string> requestIDs, Originals originals, std::optional<Bytes> cancellation) const {
    // The intake is copied into the coroutine, so the returned awaitable does not depend on this
    // object staying alive.
    return reconcile(*this, std::move(requestIDs), std::move(originals), std::move(cancellation));
}

}  // namespace velthor::core::approval
