/*
 * Holds the rules for changing and listing stored requests as functions of decoded records and a
 * `now` passed in. A store hands over what it found under an id, then writes and answers what
 * comes back. The decision functions work on copies, so a refused change leaves the caller's
 * record as it was. Expiry is half-open: a record lives while now < expiresAt and has expired once
 * the two are equal. The rest sorts ended requests into history order and splits a listing into
 * the sets of a snapshot.
 */
#include "core/approval/core_records.hpp"

#include <algorithm>
#include <utility>

#include "schema/failures.hpp"

namespace velthor::core::approval {

using schema::RealmDecision;
using schema::RealmDecisionDelivery;
using schema::RealmRequestError;
using schema::RealmRequestFinality;
using schema::RealmRequestHistoryStatus;
using schema::RealmStoredRequest;

AdmissionDecision decideAdmission(const std::optional<RealmStoredRequest>& stored, const RealmStoredRequest& record,
                                  Seconds now) {
    // An expired record counts as absent: with expiresAt 100, a call at now 100 skips this branch
    // and replaces it.
    if (stored && now < stored->expiresAt) {
        if (stored->digest == record.digest && stored->publicationDigest == record.publicationDigest) {
            // Answers the stored record, not the incoming one, so a decision or finality already
            // kept survives a repeated admission.
            return {RealmRequestAdmission{*stored, false}, false};
        }
        return {std::nullopt, false};
    }
    return {RealmRequestAdmission{record, true}, true};
}

FinalizationDecision finalizeStoredRequest(const std::optional<RealmStoredRequest>& stored,
                                           const RealmRequestFinality& finality, const Bytes& digest, Seconds now) {
    // A display record is final, so it refuses every status.
    if (!stored || stored->digest != digest || stored->displayHistory) {
        return {};
    }
    const std::optional<RealmRequestFinality> confirmed = stored->confirmedFinality();
    RealmRequestFinality next = finality;
    switch (finality.status) {
        case RealmRequestHistoryStatus::approved:
        case RealmRequestHistoryStatus::rejected: {
            const RealmDecision wanted =
                finality.status == RealmRequestHistoryStatus::approved ? RealmDecision::approve : RealmDecision::deny;
            // An approval or rejection counts only when it matches the prepared decision. A repeat
            // of a successful call ends here too, because that call marked the decision delivered
            // and cleared it. Expiry is not checked, so such an outcome can still be recorded
            // late.
            if (stored->decisionDelivery == RealmDecisionDelivery::delivered || !stored->preparedDecision ||
                stored->preparedDecision->decision != wanted) {
                return {};
            }
            if (confirmed) {
                if (confirmed->status != finality.status) {
                    return {};
                }
                // The finality confirmed first stays, with its own end time; this call then only
                // marks the decision delivered.
                next = *confirmed;
            }
            break;
        }
        case RealmRequestHistoryStatus::resolved:
            if (confirmed || now >= stored->expiresAt) {
                return {};
            }
            break;
        // Expiry is never written as a finality; it follows from expiresAt.
        case RealmRequestHistoryStatus::expired:
            return {};
    }
    RealmStoredRequest updated = *stored;
    updated.finality = std::move(next);
    // Without a prepared decision, a later approval or rejection fails the check above.
    updated.preparedDecision.reset();
    if (finality.status != RealmRequestHistoryStatus::resolved) {
        updated.decisionDelivery = RealmDecisionDelivery::delivered;
    }
    FinalizationDecision out;
    out.write = std::move(updated);
    // A null answer can accompany a write: the caller hears of a finality only from the call that
    // confirmed it.
    if (!confirmed) {
        out.answer = finality;
    }
    return out;
}

RealmStoredRequest prepareStoredDecision(const std::optional<RealmStoredRequest>& stored,
                                         schema::RealmPreparedDecision decision, const Bytes& digest, Seconds now) {
    // The order of the checks settles which error is thrown when several apply: expiry, then
    // digest, then finality.
    if (!stored || now >= stored->expiresAt) {
        throw RealmRequestError::expired();
    }
    if (stored->digest != digest) {
        throw RealmRequestError::unavailable();
    }
    if (stored->confirmedFinality()) {
        throw RealmRequestError::decided();
    }
    RealmStoredRequest updated = *stored;
    updated.preparedDecision = std::move(decision);
    return updated;
}

std::optional<RealmStoredRequest> displayRecord(const std::optional<RealmStoredRequest>& stored,
                                                const schema::RealmRequestHistoryEntry& entry, Seconds now) {
    // Unlike the other changes, this one needs the request to have expired. The id is not
    // compared, so the caller must look the record up by the entry's request id.
    if (!stored || stored->displayHistory || stored->digest != entry.request.digest ||
        stored->expiresAt != entry.request.expiresAt || now < stored->expiresAt) {
        return std::nullopt;
    }
    // Starts from an empty record, so the finality, prepared decision and publication digest are
    // not carried over. Keeping expiresAt leaves the time of pruning unchanged.
    RealmStoredRequest record;
    record.digest = stored->digest;
    record.expiresAt = stored->expiresAt;
    record.displayHistory = entry;
    return record;
}

std::vector<CancellationPacket> appendCancellation(const std::vector<CancellationPacket>& list, const Bytes& packet,
                                                   Seconds expiresAt, Seconds now) {
    std::vector<CancellationPacket> out;
    for (const CancellationPacket& entry : list) {
        // An equal packet is dropped here and added again below, so a repeat takes the new expiry
        // and the newest place instead of a second entry.
        if (now < entry.expiresAt && entry.packet != packet) {
            out.push_back(entry);
        }
    }
    out.push_back(CancellationPacket{packet, expiresAt});
    if (out.size() > maximumCancellationPackets) {
        // Cuts from the front, where the oldest entries are: eight live entries and a new packet
        // make nine, and the first goes.
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(maximumCancellationPackets));
    }
    return out;
}

bool hasUnexpiredEntry(const std::vector<CancellationPacket>& list, Seconds now) {
    return std::any_of(list.begin(), list.end(),
                       [now](const CancellationPacket& entry) { return now < entry.expiresAt; });
}

bool isPendingRequest(const RealmStoredRequest& request, Seconds now) {
    return now < request.expiresAt && !request.confirmedFinality() && !request.displayHistory;
}

asio::awaitable<SharedStoredRequests> RealmRequestIntakeStorage::sharedStoredRequests(Seconds now) {
    std::vector<schema::RealmStoredRequest> records = co_await storedRequests(now);
    auto shared = std::make_shared<std::vector<std::shared_ptr<const schema::RealmStoredRequest>>>();
    shared->reserve(records.size());
    // Moves each record out of the local list, so the shared objects are made without copying the
    // records.
    for (schema::RealmStoredRequest& record : records) {
        shared->push_back(std::make_shared<const schema::RealmStoredRequest>(std::move(record)));
    }
    co_return shared;
}

// The key in the result points into `record` or at `id`, so both must outlive the place.
std::optional<HistoryPlace> historyPlace(const RealmStoredRequest& record, const Bytes& id) {
    if (record.displayHistory) {
        const schema::RealmRequestHistoryEntry& entry = *record.displayHistory;
        return HistoryPlace{entry.endedAt.value_or(entry.request.expiresAt), &entry.request.requestID};
    }
    if (record.expiresAt <= 0) {
        return std::nullopt;
    }
    const std::optional<schema::RealmRequestFinality> finality = record.confirmedFinality();
    if (!finality) {
        return std::nullopt;
    }
    return HistoryPlace{finality->endedAt.value_or(record.expiresAt), &id};
}

bool historyBefore(const HistoryPlace& a, std::uint64_t aOrder, const HistoryPlace& b, std::uint64_t bOrder) {
    // Ends compare in descending order, while keys and row order below ascend: an end of 200 comes
    // before one of 150.
    if (a.end != b.end) return a.end > b.end;
    if (*a.key != *b.key) return *a.key < *b.key;
    return aOrder < bOrder;
}

// Needs ids[i] to be the id of listing[i], with no fewer ids than records.
SnapshotRequests snapshotRequestsOf(const std::vector<std::shared_ptr<const RealmStoredRequest>>& listing,
                                    const std::vector<Bytes>& ids, Seconds now, std::size_t count) {
    SnapshotRequests out;
    out.stored = listing.size();
    struct Candidate {
        HistoryPlace place;
        std::size_t index = 0;
    };
    std::vector<Candidate> candidates;
    for (std::size_t index = 0; index < listing.size(); ++index) {
        const RealmStoredRequest& record = *listing[index];
        const auto row = [&] { return SnapshotRequests::Row{listing[index], ids[index], index}; };
        if (!record.displayHistory) {
            if (record.expiresAt <= 0) continue;
            // Tested before the finality, so a finalized request without display history moves
            // from history to the expired set once its time passes.
            if (now >= record.expiresAt) {
                out.expired.push_back(row());
                continue;
            }
            if (!record.confirmedFinality()) {
                out.open.push_back(row());
                continue;
            }
        }
        if (const std::optional<HistoryPlace> place = historyPlace(record, ids[index])) {
            // The stored key pointers stay valid because they point into `listing` and `ids`,
            // which outlive this local list.
            candidates.push_back(Candidate{*place, index});
        }
    }
    const std::size_t kept = std::min(count, candidates.size());
    const auto before = [](const Candidate& a, const Candidate& b) {
        return historyBefore(a.place, a.index, b.place, b.index);
    };
    // Only the first `kept` candidates need sorting. The index settles ties, so equal ends and
    // keys still give a fixed order.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(),
                      before);
    out.history.reserve(kept);
    for (std::size_t index = 0; index < kept; ++index) {
        const std::size_t at = candidates[index].index;
        out.history.push_back(SnapshotRequests::Row{listing[at], ids[at], at});
    }
    // Five candidates with a count of 3 keep three rows and give false; a count of 0 gives true
    // only when there are no candidates.
    out.complete = kept == candidates.size();
    return out;
}

}  // namespace velthor::core::approval
