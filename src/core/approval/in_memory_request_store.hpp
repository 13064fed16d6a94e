#pragma once
// The reference request store: both storage interfaces over two in-memory
// tables, with the same promises as the encrypted store of the core. Requests
// are kept in their JSON form, as a database keeps them, so that an undecodable
// record behaves as the interfaces say. One mutex stands for the database's
// single writer: every operation runs whole under it without suspending, so each
// write is atomic and ordered against every other.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/approval/core_records.hpp"

namespace velthor::core::approval {

class InMemoryRequestStore final : public RealmRequestIntakeStorage {
public:
    InMemoryRequestStore() = default;

    asio::awaitable<std::optional<schema::RealmStoredRequest>> unexpiredRequest(Bytes id, Seconds now) override;
    asio::awaitable<std::vector<schema::RealmStoredRequest>> unexpiredRequests(Seconds now) override;
    asio::awaitable<std::optional<RealmRequestAdmission>> admitRequest(schema::RealmStoredRequest record, Bytes id,
                                                                       Seconds now) override;
    asio::awaitable<schema::RealmStoredRequest> savePreparedDecision(schema::RealmPreparedDecision decision, Bytes id,
                                                                     Bytes digest, Seconds now) override;
    asio::awaitable<std::optional<schema::RealmRequestFinality>> finalizeRequest(schema::RealmRequestFinality finality,
                                                                                 Bytes id, Bytes digest,
                                                                                 Seconds now) override;

    asio::awaitable<std::optional<schema::RealmStoredRequest>> storedRequest(Bytes id) override;
    asio::awaitable<std::vector<Bytes>> pendingRequestIDs(Seconds now) override;
    asio::awaitable<std::vector<schema::RealmStoredRequest>> storedRequests(Seconds now) override;
    asio::awaitable<SnapshotRequests> snapshotRequests(Seconds now, std::size_t count) override;
    asio::awaitable<void> storeCancellation(Bytes packet, Bytes id, Seconds expiresAt, Seconds now) override;
    asio::awaitable<std::vector<Bytes>> cancellationPackets(Bytes id, Seconds now) override;
    asio::awaitable<void> recordDisplayHistory(schema::RealmRequestHistoryEntry entry, Seconds now) override;

    // For tests: replaces the stored form under `id` by text that does not decode.
    void corruptRequest(const Bytes& id);
    // For tests: how many requests and cancellation lists are kept, decodable or not.
    std::size_t requestCount() const;
    std::size_t cancellationListCount() const;
    // For tests: whether anything, decodable or not, is stored under `id`.
    bool holdsRecord(const Bytes& id) const;

private:
    std::optional<schema::RealmStoredRequest> decoded(const Bytes& id) const;  // under the lock
    void write(const Bytes& id, const schema::RealmStoredRequest& request);    // under the lock
    std::vector<schema::RealmStoredRequest> pruneAndList(Seconds now);         // under the lock

    mutable std::mutex mutex_;
    std::map<Bytes, std::string, base::BytesLess> requests_;
    std::map<Bytes, std::vector<CancellationPacket>, base::BytesLess> cancellations_;
};

}  // namespace velthor::core::approval
