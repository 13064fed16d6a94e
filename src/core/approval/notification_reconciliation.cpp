/*
 * Decides, for each request id text, whether its notification can be taken away, and answers a
 * completion for those that are settled. The reconcile method starts one child task per text, and
 * each child runs reconcileOne on its own copies, so the children share no mutable data here. A
 * child asks the request store first, and only for a request still open there does it gather
 * candidate requests and look for a cancellation that the approval client accepts. The make
 * function binds those steps to a client and a verifier.
 */
#include "core/approval/notification_reconciliation.hpp"
#include "realm_presentation/core_log.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "core/approval/realm_approval_client.hpp"
#include "core/approval/realm_request_intake.hpp"
#include "crypto/hash.hpp"
#include "platform/async/task_group.hpp"

namespace velthor::core::approval {

using realm_presentation::RealmNotificationCompletion;
using Completion = std::optional<RealmNotificationCompletion>;

namespace {

RealmNotificationCompletion completion(const Bytes& requestID, const Bytes& digest, const Bytes& publicationDigest) {
    return RealmNotificationCompletion{{requestID, digest}, publicationDigest};
}

asio::awaitable<Completion> reconcileOne(RealmNotificationReconciliation self, std::string text,
                                         std::vector<Bytes> packets) {
    // Canonical unpadded base64url of exactly 32 bytes, else nothing is looked at.
    const std::optional<Bytes> decoded = protocol::decodeRequestDigest(text);
    if (!decoded) {
        co_return std::nullopt;
    }
    const Bytes id = *decoded;
    const std::optional<schema::RealmStoredRequest> stored = co_await self.storedRequest(id);
    // The expiry second itself counts as expired: with expiresAt 1000, a now of 1000 completes
    // here, while 999 goes on to the cancellations. A request missing from the store goes on too.
    if (stored && (stored->confirmedFinality() || self.now >= stored->expiresAt)) {
        co_return completion(id, stored->digest, stored->publicationDigest);
    }

    std::vector<RealmRequestPair> candidates;
    auto caching = platform::recoverFromAsync<realm_presentation::RealmCheckErrors>(realm_presentation::coreLog(), "cached request",
                                                                std::optional<RealmRequestPair>(), self.cachedRequest(id));
    std::optional<RealmRequestPair> cached = co_await std::move(caching);
    // The id is compared even for a cached request, because the completion is filed under `id`. A
    // usable cached request makes opening the packets unnecessary.
    if (cached && cached->request.input.requestID == id) {
        candidates.push_back(std::move(*cached));
    } else {
        // Keeps the first of equal packets in their order, so A, B, A becomes A, B and no packet
        // is verified twice. The moved-from entries of `packets` are not read again.
        std::vector<Bytes> distinct;
        for (Bytes& packet : packets) {
            if (std::find(distinct.begin(), distinct.end(), packet) == distinct.end()) {
                distinct.push_back(std::move(packet));
            }
        }
        for (const Bytes& packet : distinct) {
            // A packet that does not open is skipped.
            std::optional<RealmRequestPair> opened = platform::recoverFrom<realm_presentation::RealmCheckErrors>(
                realm_presentation::coreLog(), "reconciliation packet", std::optional<RealmRequestPair>(),
                [&] { return self.openRequest(packet); });
            // A packet may open correctly and still belong to another request, so being listed
            // under this id is not enough.
            if (opened && opened->request.input.requestID == id) {
                candidates.push_back(std::move(*opened));
            }
        }
    }
    // Read once and used for every candidate.
    const std::vector<Bytes> saved = co_await self.cancellations(id);
    for (const RealmRequestPair& candidate : candidates) {
        const std::optional<identity::RealmCancellation> cancellation =
            co_await self.catchUp.cancellation(candidate.request, saved);
        if (!cancellation) {
            continue;
        }
        // A refused cancellation does not end the search, and the next candidate is tried. On
        // success the digests come from the candidate, since the store may hold no record at all.
        if (co_await self.accept(*cancellation, candidate)) {
            co_return completion(id, candidate.request.digest, candidate.publicationDigest);
        }
    }
    // Nothing proved the request over, so no completion is given and the notification stays.
    co_return std::nullopt;
}

// One child of reconcile (a named type; it owns its copies).
struct ReconcileOne {
    RealmNotificationReconciliation reconciliation;
    std::string text;
    std::vector<Bytes> packets;

    // The members are passed by value, so the running coroutine has its own copies and does not
    // depend on this object.
    asio::awaitable<Completion> operator()() { return reconcileOne(reconciliation, text, packets); }
};

}  // namespace

RealmNotificationReconciliation RealmNotificationReconciliation::make(
    StoredRequest storedRequest, Cancellations cancellations, std::shared_ptr<RealmApprovalClient> approver,
    Verify verify, realm_presentation::RealmNotificationCatchUp::Open openCancellation, Seconds now,
    realm_presentation::RealmNotificationCatchUp::Fetch fetchCancellation) {
    CachedRequest cached = [approver](Bytes requestID) {
        return approver->storedRequest(std::move(requestID), std::nullopt);
    };
    Accept accept = [approver](identity::RealmCancellation cancellation,
                               OpenedRequest opened) -> asio::awaitable<bool> {
        // The approver is held by the closure for as long as the call runs: the
        // closure is a member of the reconciliation, which outlives the call.
        std::shared_ptr<RealmApprovalClient> client = approver;
        // A failure of the listed kinds becomes false, which reconcileOne treats like a refusal.
        auto accepting = platform::recoverFromAsync<realm_presentation::RealmCheckErrors, realm_presentation::RealmServiceErrors>(
            realm_presentation::coreLog(), "reconciliation cancellation", false,
            client->acceptCancellation(std::move(cancellation), std::move(opened)));
        co_return co_await std::move(accepting);
    };
    // Verification runs first, so a packet that fails it throws before anything is hashed;
    // reconcileOne turns that into a skipped packet. The digest covers the whole packet as
    // received.
    OpenRequest open = [verify = std::move(verify)](const Bytes& packet) {
        identity::VerifiedRealmRequest request = verify(packet);
        const auto digest = crypto::sha256(packet);
        return OpenedRequest{std::move(request), Bytes(digest.begin(), digest.end())};
    };
    return RealmNotificationReconciliation(
        std::move(storedRequest), std::move(cached), std::move(cancellations), std::move(accept), std::move(open),
        realm_presentation::RealmNotificationCatchUp(std::move(openCancellation), std::move(fetchCancellation)), now);
}

asio::awaitable<std::vector<RealmNotificationCompletion>> RealmNotificationReconciliation::reconcile(
    std::set<std::string> requestIDs, std::map<std::string, std::vector<Bytes>> originals) const {
    std::vector<RealmNotificationCompletion> out;
    if (requestIDs.empty()) {
        co_return out;
    }
    platform::async::TaskGroup<Completion> group(co_await asio::this_coro::executor);
    for (const std::string& text : requestIDs) {
        const auto found = originals.find(text);
        // A text with no originals still gets its task, because the store or the cached request
        // may settle it.
        group.spawn(ReconcileOne{*this, text, found != originals.end() ? found->second : std::vector<Bytes>{}});
    }
    // Two optionals are nested here: the outer one is empty when no child is left, the inner one
    // when a child finished without settling its request.
    while (auto finished = co_await group.next()) {
        if (*finished) {
            out.push_back(std::move(**finished));
        }
    }
    co_return out;
}

}  // namespace velthor::core::approval
