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
    if (stored && now < stored->expiresAt) {
        if (stored->digest == record.digest && stored->publicationDigest == record.publicationDigest) {
            return {RealmRequestAdmission{*stored, false}, false};
        }
        return {std::nullopt, false};
    }
    return {RealmRequestAdmission{record, true}, true};
}

FinalizationDecision finalizeStoredRequest(const std::optional<RealmStoredRequest>& stored,
                                           const RealmRequestFinality& finality, const Bytes& digest, Seconds now) {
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
            if (stored->decisionDelivery == RealmDecisionDelivery::delivered || !stored->preparedDecision ||
                stored->preparedDecision->decision != wanted) {
                return {};
            }
            if (confirmed) {
                if (confirmed->status != finality.status) {
                    return {};
                }
                next = *confirmed;
            }
            break;
        }
        case RealmRequestHistoryStatus::resolved:
            if (confirmed || now >= stored->expiresAt) {
                return {};
            }
            break;
        case RealmRequestHistoryStatus::expired:
            return {};
    }
    RealmStoredRequest updated = *stored;
    updated.finality = std::move(next);
    updated.preparedDecision.reset();
    if (finality.status != RealmRequestHistoryStatus::resolved) {
        updated.decisionDelivery = RealmDecisionDelivery::delivered;
    }
    FinalizationDecision out;
    out.write = std::move(updated);
    if (!confirmed) {
        out.answer = finality;
    }
    return out;
}

RealmStoredRequest prepareStoredDecision(const std::optional<RealmStoredRequest>& stored,
                                         schema::RealmPreparedDecision decision, const Bytes& digest, Seconds now) {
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
    if (!stored || stored->displayHistory || stored->digest != entry.request.digest ||
        stored->expiresAt != entry.request.expiresAt || now < stored->expiresAt) {
        return std::nullopt;
    }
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
        if (now < entry.expiresAt && entry.packet != packet) {
            out.push_back(entry);
        }
    }
    out.push_back(CancellationPacket{packet, expiresAt});
    if (out.size() > maximumCancellationPackets) {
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
    for (schema::RealmStoredRequest& record : records) {
        shared->push_back(std::make_shared<const schema::RealmStoredRequest>(std::move(record)));
    }
    co_return shared;
}

}  // namespace velthor::core::approval
