#pragma once
// What the services of the approval core share: this device's view of its realm
// (RealmDeviceConfiguration), the store's answer to an admission
// (RealmRequestAdmission), a verified request with its publication digest
// (RealmRequestPair), and the two storage interfaces that the request store of
// the core implements (RealmRequestStorage, RealmRequestIntakeStorage).
//
// Storage contract, operation by operation (every operation is asynchronous, may
// fail with an error of the store, and changes nothing when it fails; ids and
// digests are 32 bytes, `now` is whole seconds since 1970):
//
// RealmRequestStorage
//   unexpiredRequest(id, now)      read   the request under id while now < expiresAt;
//                                         none when absent, undecodable or expired
//   unexpiredRequests(now)         write  prune, then every request with now < expiresAt
//   admitRequest(record, id, now)  write  an unexpired request under id: answer it
//                                         unchanged (inserted false) when digest and
//                                         publication digest both equal the record's,
//                                         else none; nothing or an expired one: store
//                                         the record (inserted true)
//   savePreparedDecision(d, id, digest, now)
//                                  write  TaskCancelled when the calling task is
//                                         cancelled (before touching anything); then
//                                         RealmRequestError expired (absent or now >=
//                                         expiresAt), unavailable (other digest),
//                                         decided (confirmed finality); else replaces
//                                         the prepared decision, answers the request
//   finalizeRequest(f, id, digest, now)
//                                  write  records how the request ended (see
//                                         finalizeStoredRequest); answers f when this
//                                         call confirmed the finality first, else none
// RealmRequestIntakeStorage (also a RealmRequestStorage)
//   storedRequest(id)              read   whatever is stored under id, any expiry
//   pendingRequestIDs(now)         read   ids with now < expiresAt, no confirmed
//                                         finality and no display history
//   storedRequests(now)            write  prune, then every remaining request
//   sharedStoredRequests(now)      write  the same, as records the caller may
//                                         share and must not change (a store may
//                                         hand the same records to every caller
//                                         until a write changes them)
//   snapshotRequests(now, count)   write  the same prune, then the remaining requests
//                                         as a snapshot of them walks them
//                                         (SnapshotRequests)
//   storeCancellation(p, id, exp, now)
//                                  write  nothing for an id not of 32 bytes or exp <=
//                                         now; else the unexpired entries other than
//                                         p, in order, then (p, exp); the last 8 stay
//   cancellationPackets(id, now)   read   unexpired packets of id, oldest first
//   recordDisplayHistory(e, now)   write  turns the request of the entry into a
//                                         display record once it has expired, when
//                                         digest and expiry match and it has none yet
//
// Pruning (first step of unexpiredRequests and storedRequests): delete requests
// with expiresAt <= now - 86400, cancellation lists with no unexpired entry, and
// requests whose stored form cannot be decoded.
//
// Reads see one consistent state; each write runs whole in one transaction of
// one writer. A store must be safe to call from several tasks at once.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"
#include "schema/stored_request.hpp"

namespace velthor::core::approval {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Seconds = std::int64_t;

// Lengths of a request id and of a request or publication digest.
inline constexpr std::size_t requestIDBytes = 32;
inline constexpr std::size_t digestBytes = 32;
// A stored request stays one day after its expiry.
inline constexpr Seconds storedRequestRetention = 86'400;
// At most this many cancellation packets are kept per request id.
inline constexpr std::size_t maximumCancellationPackets = 8;

// This device's view of its realm; built once per realm session and copied to
// each service.
struct RealmDeviceConfiguration {
    std::string realm;   // base58 text of the realm's root public key
    std::string origin;  // the realm's origin URL
    identity::VelthorRootPublicKey rootPublicKey;
    Bytes credential;  // this device's realm credential token
    identity::ApproverSigningKey signer;

    RealmDeviceConfiguration(std::string realm, std::string origin, identity::VelthorRootPublicKey rootPublicKey,
                             Bytes credential, identity::ApproverSigningKey signer)
        : realm(std::move(realm)),
          origin(std::move(origin)),
          rootPublicKey(std::move(rootPublicKey)),
          credential(std::move(credential)),
          signer(std::move(signer)) {}

    const identity::ApproverSigningKey& signerKey() const noexcept { return signer; }
};

// The store's answer to an admission.
struct RealmRequestAdmission {
    schema::RealmStoredRequest record;
    bool inserted = false;  // false: an equal, unexpired request was stored already
};

// A verified request with the digest of the publication it came in.
struct RealmRequestPair {
    identity::VerifiedRealmRequest request;
    Bytes publicationDigest;
};

class RealmRequestStorage {
public:
    RealmRequestStorage() = default;
    RealmRequestStorage(const RealmRequestStorage&) = delete;
    RealmRequestStorage& operator=(const RealmRequestStorage&) = delete;
    virtual ~RealmRequestStorage() = default;

    virtual asio::awaitable<std::optional<schema::RealmStoredRequest>> unexpiredRequest(Bytes id, Seconds now) = 0;
    virtual asio::awaitable<std::vector<schema::RealmStoredRequest>> unexpiredRequests(Seconds now) = 0;
    virtual asio::awaitable<std::optional<RealmRequestAdmission>> admitRequest(schema::RealmStoredRequest record,
                                                                               Bytes id, Seconds now) = 0;
    virtual asio::awaitable<schema::RealmStoredRequest> savePreparedDecision(schema::RealmPreparedDecision decision,
                                                                             Bytes id, Bytes digest, Seconds now) = 0;
    virtual asio::awaitable<std::optional<schema::RealmRequestFinality>> finalizeRequest(
        schema::RealmRequestFinality finality, Bytes id, Bytes digest, Seconds now) = 0;
};

// Stored requests that callers share; neither the list nor a record changes.
using SharedStoredRequests = std::shared_ptr<const std::vector<std::shared_ptr<const schema::RealmStoredRequest>>>;

// The stored requests as a snapshot of them needs them, after the prune of
// storedRequests(now). A row is one stored request with its id and its place
// in the store's order of rows (`order`, ascending in that order; the listing
// of storedRequests has the same order). Every listed row falls in at most one
// of the three sets:
// - `open`: no display history, 0 < expiresAt, now < expiresAt and no
//   confirmed finality; every such row, in the store's order;
// - `expired`: no display history and 0 < expiresAt <= now; every such row,
//   in the store's order;
// - `history`: a row with a display history, or a row without one that has a
//   confirmed finality and 0 < expiresAt, now < expiresAt; the first `count`
//   of them in history order (below), `complete` when there are no more.
// History order: the end (the display entry's endedAt, else its request's
// expiresAt; for a row without one, its finality's endedAt, else the row's
// expiresAt), latest first; then the key (the display entry's request id, else
// the row's id) as bytes, ascending; then the store's order.
struct SnapshotRequests {
    struct Row {
        std::shared_ptr<const schema::RealmStoredRequest> record;
        Bytes id;
        std::uint64_t order = 0;
    };
    std::vector<Row> open;
    std::vector<Row> expired;
    std::vector<Row> history;
    bool complete = true;
    std::size_t stored = 0;  // rows listed after the prune
};

// The end and key of a history row (see SnapshotRequests); none for a row
// that is never one: no display history and (no confirmed finality or
// expiresAt <= 0).
struct HistoryPlace {
    Seconds end = 0;
    const Bytes* key = nullptr;
};
std::optional<HistoryPlace> historyPlace(const schema::RealmStoredRequest& record, const Bytes& id);
// Whether history row `a` comes before `b` (both with their places).
bool historyBefore(const HistoryPlace& a, std::uint64_t aOrder, const HistoryPlace& b, std::uint64_t bOrder);

// SnapshotRequests of a listing in the store's order (`ids` beside it),
// walking all of it: what a store answers that keeps no index of its rows.
SnapshotRequests snapshotRequestsOf(const std::vector<std::shared_ptr<const schema::RealmStoredRequest>>& listing,
                                    const std::vector<Bytes>& ids, Seconds now, std::size_t count);

class RealmRequestIntakeStorage : public RealmRequestStorage {
public:
    virtual asio::awaitable<std::optional<schema::RealmStoredRequest>> storedRequest(Bytes id) = 0;
    virtual asio::awaitable<std::vector<Bytes>> pendingRequestIDs(Seconds now) = 0;
    virtual asio::awaitable<std::vector<schema::RealmStoredRequest>> storedRequests(Seconds now) = 0;
    // Never null. By default, the answer of storedRequests.
    virtual asio::awaitable<SharedStoredRequests> sharedStoredRequests(Seconds now);
    // As the prune of storedRequests leaves them; the history's first `count` rows.
    virtual asio::awaitable<SnapshotRequests> snapshotRequests(Seconds now, std::size_t count) = 0;
    virtual asio::awaitable<void> storeCancellation(Bytes packet, Bytes id, Seconds expiresAt, Seconds now) = 0;
    virtual asio::awaitable<std::vector<Bytes>> cancellationPackets(Bytes id, Seconds now) = 0;
    virtual asio::awaitable<void> recordDisplayHistory(schema::RealmRequestHistoryEntry entry, Seconds now) = 0;
};

// The rules that every store applies inside its write transactions, as plain
// functions over decoded records, so that each store only adds its own storage.

// The answer of admitRequest given what is stored under the id (none when
// nothing is stored): the admission, or none; `store` is set when `record` must
// be written.
struct AdmissionDecision {
    std::optional<RealmRequestAdmission> answer;
    bool store = false;
};
AdmissionDecision decideAdmission(const std::optional<schema::RealmStoredRequest>& stored,
                                  const schema::RealmStoredRequest& record, Seconds now);

// finalizeRequest on one stored request (none when nothing decodable is stored
// under the id): the record to write (none: change nothing) and the answer.
struct FinalizationDecision {
    std::optional<schema::RealmStoredRequest> write;
    std::optional<schema::RealmRequestFinality> answer;
};
FinalizationDecision finalizeStoredRequest(const std::optional<schema::RealmStoredRequest>& stored,
                                           const schema::RealmRequestFinality& finality, const Bytes& digest,
                                           Seconds now);

// savePreparedDecision's checks after the cancellation test; throws the
// RealmRequestError case, else answers the updated request.
schema::RealmStoredRequest prepareStoredDecision(const std::optional<schema::RealmStoredRequest>& stored,
                                                 schema::RealmPreparedDecision decision, const Bytes& digest,
                                                 Seconds now);

// The display record of a stored request and its history entry, when
// recordDisplayHistory may write it (else none).
std::optional<schema::RealmStoredRequest> displayRecord(const std::optional<schema::RealmStoredRequest>& stored,
                                                        const schema::RealmRequestHistoryEntry& entry, Seconds now);

// One packet of a request id's cancellation list.
struct CancellationPacket {
    Bytes packet;
    Seconds expiresAt = 0;
    bool operator==(const CancellationPacket&) const = default;
};
// The list after storeCancellation(packet, expiresAt, now).
std::vector<CancellationPacket> appendCancellation(const std::vector<CancellationPacket>& list, const Bytes& packet,
                                                   Seconds expiresAt, Seconds now);
bool hasUnexpiredEntry(const std::vector<CancellationPacket>& list, Seconds now);

// A request is open when now < expiresAt, it has no confirmed finality and no
// display history.
bool isPendingRequest(const schema::RealmStoredRequest& request, Seconds now);

}  // namespace velthor::core::approval
