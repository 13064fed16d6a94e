/*
 * Keeps requests as JSON text and cancellation lists in memory, both under one mutex. A changing
 * operation decodes what is stored under the id, asks the shared rule function what to do and
 * writes the result back, all within one hold of the lock, so no other caller gets between check
 * and write. The helpers decoded, write and pruneAndList do not lock; their callers must hold the
 * mutex. Operations that list whole records prune first, while lookups by id leave stale rows in
 * place.
 */
#include "core/approval/in_memory_request_store.hpp"

#include <utility>

#include "platform/async/continuation.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::approval {

using schema::RealmStoredRequest;

// Parses the text anew on each call, so the caller gets its own copy to change.
std::optional<RealmStoredRequest> InMemoryRequestStore::decoded(const Bytes& id) const {
    const auto found = requests_.find(id);
    if (found == requests_.end()) {
        return std::nullopt;
    }
    try {
        return schema::decodeJsonText<RealmStoredRequest>(found->second);
    } catch (const std::exception&) {
        // An unreadable row looks absent: admitRequest overwrites it, and finalizeRequest leaves
        // it alone.
        return std::nullopt;
    }
}

void InMemoryRequestStore::write(const Bytes& id, const RealmStoredRequest& request) {
    // The text is encoded before the map is touched, so an encoding failure keeps the old row.
    requests_.insert_or_assign(id, schema::encodeJsonText(request));
}

std::vector<RealmStoredRequest> InMemoryRequestStore::pruneAndList(Seconds now) {
    std::vector<RealmStoredRequest> out;
    for (auto it = requests_.begin(); it != requests_.end();) {
        std::optional<RealmStoredRequest> request = decoded(it->first);
        // With now 200000 the limit is 113600: a request that expired at 113600 is deleted, one at
        // 113601 stays.
        if (!request || request->expiresAt <= now - storedRequestRetention) {
            // Erasing invalidates the iterator, so the loop goes on from the one returned and
            // advances by itself only for kept rows.
            it = requests_.erase(it);
            continue;
        }
        out.push_back(std::move(*request));
        ++it;
    }
    // A list goes only when all its entries have expired; one live entry keeps the expired ones
    // beside it.
    std::erase_if(cancellations_, [now](const auto& entry) { return !hasUnexpiredEntry(entry.second, now); });
    return out;
}

asio::awaitable<std::optional<RealmStoredRequest>> InMemoryRequestStore::unexpiredRequest(Bytes id, Seconds now) {
    // The guard must not be held across a co_await: the coroutine could resume on another thread,
    // and a mutex has to be unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    std::optional<RealmStoredRequest> request = decoded(id);
    if (!request || now >= request->expiresAt) {
        co_return std::nullopt;
    }
    co_return request;
}

asio::awaitable<std::vector<RealmStoredRequest>> InMemoryRequestStore::unexpiredRequests(Seconds now) {
    std::lock_guard lock(mutex_);
    std::vector<RealmStoredRequest> all = pruneAndList(now);
    // Expired requests still within retention leave the answer but stay stored.
    std::erase_if(all, [now](const RealmStoredRequest& request) { return now >= request.expiresAt; });
    co_return all;
}

asio::awaitable<std::optional<RealmRequestAdmission>> InMemoryRequestStore::admitRequest(RealmStoredRequest record,
                                                                                         Bytes id, Seconds now) {
    std::lock_guard lock(mutex_);
    AdmissionDecision decision = decideAdmission(decoded(id), record, now);
    if (decision.store) {
        write(id, record);
    }
    co_return std::move(decision.answer);
}

asio::awaitable<RealmStoredRequest> InMemoryRequestStore::savePreparedDecision(schema::RealmPreparedDecision decision,
                                                                               Bytes id, Bytes digest, Seconds now) {
    // Awaited before locking, so that no suspension happens under the mutex and a cancelled task
    // changes nothing.
    co_await platform::async::throwIfCancelled();
    std::lock_guard lock(mutex_);
    // Throws when the decision is refused, which skips the write and releases the lock.
    RealmStoredRequest updated = prepareStoredDecision(decoded(id), std::move(decision), digest, now);
    write(id, updated);
    co_return updated;
}

asio::awaitable<std::optional<schema::RealmRequestFinality>> InMemoryRequestStore::finalizeRequest(
    schema::RealmRequestFinality finality, Bytes id, Bytes digest, Seconds now) {
    std::lock_guard lock(mutex_);
    FinalizationDecision decision = finalizeStoredRequest(decoded(id), finality, digest, now);
    // Write and answer are independent: a repeated finality may update the row and still answer
    // none.
    if (decision.write) {
        write(id, *decision.write);
    }
    co_return std::move(decision.answer);
}

asio::awaitable<std::optional<RealmStoredRequest>> InMemoryRequestStore::storedRequest(Bytes id) {
    std::lock_guard lock(mutex_);
    co_return decoded(id);
}

asio::awaitable<std::vector<Bytes>> InMemoryRequestStore::pendingRequestIDs(Seconds now) {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const auto& entry : requests_) {
        // This is a read, so an unreadable row is skipped here and not deleted.
        std::optional<RealmStoredRequest> request = decoded(entry.first);
        if (request && isPendingRequest(*request, now)) {
            out.push_back(entry.first);
        }
    }
    co_return out;
}

asio::awaitable<std::vector<RealmStoredRequest>> InMemoryRequestStore::storedRequests(Seconds now) {
    std::lock_guard lock(mutex_);
    co_return pruneAndList(now);
}

asio::awaitable<SnapshotRequests> InMemoryRequestStore::snapshotRequests(Seconds now, std::size_t count) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const RealmStoredRequest>> listing;
    // The prune has to run before the ids are collected, or deleted rows would shift the ids
    // against the listing.
    for (RealmStoredRequest& record : pruneAndList(now)) {
        listing.push_back(std::make_shared<const RealmStoredRequest>(std::move(record)));
    }
    // What the prune left is what it listed, in the same order.
    std::vector<Bytes> ids;
    // The lock is still held from the prune, so no row can come or go between the two walks.
    ids.reserve(requests_.size());
    for (const auto& entry : requests_) ids.push_back(entry.first);
    co_return snapshotRequestsOf(listing, ids, now, count);
}

asio::awaitable<void> InMemoryRequestStore::storeCancellation(Bytes packet, Bytes id, Seconds expiresAt, Seconds now) {
    std::lock_guard lock(mutex_);
    // A malformed id or a packet already expired is ignored without an error.
    if (id.size() != requestIDBytes || now >= expiresAt) {
        co_return;
    }
    const auto found = cancellations_.find(id);
    const std::vector<CancellationPacket> empty;
    // The new list is built in full before it replaces the old one, which is read by reference
    // until then.
    cancellations_.insert_or_assign(
        id, appendCancellation(found == cancellations_.end() ? empty : found->second, packet, expiresAt, now));
}

asio::awaitable<std::vector<Bytes>> InMemoryRequestStore::cancellationPackets(Bytes id, Seconds now) {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    if (const auto found = cancellations_.find(id); found != cancellations_.end()) {
        for (const CancellationPacket& entry : found->second) {
            // Expired entries can linger until the next append or prune, so they are filtered on
            // reading.
            if (now < entry.expiresAt) {
                out.push_back(entry.packet);
            }
        }
    }
    co_return out;
}

asio::awaitable<void> InMemoryRequestStore::recordDisplayHistory(schema::RealmRequestHistoryEntry entry, Seconds now) {
    std::lock_guard lock(mutex_);
    const Bytes id = entry.request.requestID;
    // An entry that does not match, or comes before expiry, is dropped silently.
    if (std::optional<RealmStoredRequest> record = displayRecord(decoded(id), entry, now)) {
        write(id, *record);
    }
    co_return;
}

void InMemoryRequestStore::corruptRequest(const Bytes& id) {
    std::lock_guard lock(mutex_);
    // The text breaks off before a value, so it is not valid JSON. The row still counts in
    // requestCount and holdsRecord until a prune removes it.
    requests_.insert_or_assign(id, "{\"token\":");
}

std::size_t InMemoryRequestStore::requestCount() const {
    std::lock_guard lock(mutex_);
    // Counts rows as they lie, expired and unreadable ones included, without pruning.
    return requests_.size();
}

bool InMemoryRequestStore::holdsRecord(const Bytes& id) const {
    std::lock_guard lock(mutex_);
    return requests_.contains(id);
}

std::size_t InMemoryRequestStore::cancellationListCount() const {
    std::lock_guard lock(mutex_);
    // Lists whose entries have all expired count until the next prune.
    return cancellations_.size();
}

}  // namespace velthor::core::approval
