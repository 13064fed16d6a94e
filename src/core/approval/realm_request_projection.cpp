#include "core/approval/realm_request_projection.hpp"
#include "realm_presentation/core_log.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "identity/approval_request.hpp"
#include "identity/frame.hpp"
#include "base/base64.hpp"
#include "schema/failures.hpp"

namespace velthor::core::approval {

using identity::RealmOperation;
using identity::VerifiedRealmRequest;
using schema::RealmPresentationAccess;
using schema::RealmPresentationRequest;
using schema::RealmRequestHistoryEntry;
using schema::RealmStoredRequest;

namespace {

constexpr std::string_view accessOperation = "access";
constexpr std::string_view sshOperation = "ssh_sign";

// The fields every presented form shares.
RealmPresentationRequest build(const VerifiedRealmRequest& request, std::vector<RealmPresentationAccess> access,
                               bool decisionPendingValue, std::optional<schema::RealmScope> displayScope) {
    const RealmOperation& operation = request.operation();
    const auto* ssh = operation.asSSHSign();
    return RealmPresentationRequest::make(
        std::move(access), ssh != nullptr && ssh->allowExport, request.context(), decisionPendingValue, request.digest,
        std::move(displayScope), request.expiresAt(), std::string(ssh != nullptr ? sshOperation : accessOperation),
        request.input.realm, request.input.requestID, base::encodeBase64URL(request.authority.devicePublicKey),
        operation.sshScope());
}

asio::awaitable<RealmPresentationRequest> presentRequest(RealmRequestProjection projection,
                                                         VerifiedRealmRequest request, RealmStoredRequest record) {
    const bool pending = decisionPending(record, request.operation());
    std::vector<RealmPresentationAccess> access;
    std::optional<schema::RealmScope> displayScope;
    if (const auto* accesses = request.operation().asAccess()) {
        for (const schema::RealmAccess& item : accesses->accesses) {
            access.push_back(co_await projection.displayAccess(item));
        }
    } else {
        displayScope = co_await projection.displayScope(request.operation().asSSHSign()->scope);
    }
    co_return build(request, std::move(access), pending, std::move(displayScope));
}

bool entryMatches(const RealmRequestHistoryEntry& entry, const RealmStoredRequest& stored, const std::string& realm,
                  Seconds now) {
    return entry.request.realm == realm && entry.request.digest == stored.digest &&
           entry.request.expiresAt == stored.expiresAt && now >= stored.expiresAt;
}

asio::awaitable<schema::RealmSnapshot> takeSnapshot(RealmRequestProjection projection,
                                                    std::vector<identity::RealmRole> roles, bool hasApproverToken) {
    const Seconds now = projection.now();
    std::vector<RealmStoredRequest> stored;
    if (hasApproverToken) {
        stored = co_await projection.store->storedRequests(now);
    }
    const RealmDeviceConfiguration& configuration = projection.configuration;
    std::vector<RealmPresentationRequest> pending;
    std::vector<RealmRequestHistoryEntry> history;
    history.reserve(stored.size());
    // The stored list is this snapshot's own: what it shows is moved out of it.
    for (RealmStoredRequest& record : stored) {
        if (record.displayHistory) {
            if (entryMatches(*record.displayHistory, record, configuration.realm, now)) {
                history.push_back(std::move(*record.displayHistory));
            }
            continue;
        }
        if (record.expiresAt <= 0) {
            continue;
        }
        // An expired token still verifies as it did in its last valid second.
        // Nothing below reads the stored token again: it goes into the answer.
        const std::optional<VerifiedRealmRequest> request =
            projection.verified->verify(std::move(record.token), configuration, std::min(record.expiresAt - 1, now));
        if (!request || request->digest != record.digest || request->expiresAt() != record.expiresAt) {
            continue;
        }
        const std::optional<schema::RealmRequestFinality> finality = record.confirmedFinality();
        if (!finality && now < record.expiresAt) {
            pending.push_back(co_await presentRequest(projection, *request, record));
            continue;
        }
        RealmRequestHistoryEntry entry =
            finality
                ? historyEntry(*request, finality->status, finality->endedAt, finality->resolvedAccess)
                : historyEntry(*request, schema::RealmRequestHistoryStatus::expired, record.expiresAt, std::nullopt);
        if (now < record.expiresAt) {
            history.push_back(std::move(entry));
            continue;
        }
        history.push_back(entry);
        // Shown anyway; the next snapshot tries again.
        auto recording = platform::recoverFromAsync(realm_presentation::coreLog(), "display history",
                                                    projection.store->recordDisplayHistory(std::move(entry), now));
        co_await std::move(recording);
    }
    projection.verified->forgetExpired(now);
    sortHistory(history, RealmRequestProjection::historyLimit);
    schema::RealmSnapshot snapshot;
    snapshot.enabled = true;
    snapshot.realm = configuration.realm;
    snapshot.canApprove = std::find(roles.begin(), roles.end(), identity::RealmRole::approver) != roles.end();
    snapshot.canRequest = std::find(roles.begin(), roles.end(), identity::RealmRole::requester) != roles.end();
    snapshot.hasApproverToken = hasApproverToken;
    snapshot.requests = std::move(pending);
    snapshot.history = std::move(history);
    co_return snapshot;
}

}  // namespace

std::optional<VerifiedRealmRequest> VerifiedStoredRequests::verify(Bytes token,
                                                                   const RealmDeviceConfiguration& configuration,
                                                                   Seconds at) {
    Verifier verifier{configuration.rootPublicKey.base58(), configuration.realm, configuration.origin};
    Bytes digest = identity::realmTokenDigest(token);
    // A SHA-256 always has the key's size; anything else is verified in full
    // every time and never kept.
    Digest key{};
    const bool keyable = digest.size() == key.size();
    if (keyable) std::copy(digest.begin(), digest.end(), key.begin());
    std::optional<VerifiedRealmRequest> kept;
    {
        const std::lock_guard lock(mutex_);
        if (keyable && verifier_ == verifier) {
            if (const auto found = verified_.find(key); found != verified_.end()) {
                kept.emplace(VerifiedRealmRequest{found->second.input, std::move(token), *found->second.authority,
                                                  std::move(digest)});
            }
        }
    }
    if (kept) {
        // The time checks of the full verification, in its order; everything
        // else it checks held for these exact inputs.
        const identity::RealmRequestInput& input = kept->input;
        if (!identity::isRealmInteger(at) || kept->authority.issuedAt > at + identity::realmClockSkew ||
            input.issuedAt > at + identity::realmClockSkew || at >= input.expiresAt) {
            return std::nullopt;
        }
        return kept;
    }
    std::optional<VerifiedRealmRequest> request;
    try {
        request = identity::VelthorIdentity::verifyRealmRequest(token, configuration.rootPublicKey, configuration.realm,
                                                                configuration.origin, at);
    } catch (const std::exception&) {
        const std::lock_guard lock(mutex_);
        ++fullVerifications_;
        return std::nullopt;
    }
    const std::lock_guard lock(mutex_);
    ++fullVerifications_;
    if (verifier_ != verifier) {
        verified_.clear();
        lastAuthority_.reset();
        verifier_ = std::move(verifier);
    }
    if (keyable && verified_.size() < capacity) {
        if (!lastAuthority_ || *lastAuthority_ != request->authority) {
            lastAuthority_ = std::make_shared<const identity::RealmCredential>(request->authority);
        }
        verified_.insert_or_assign(key, Kept{request->input, lastAuthority_});
    }
    return request;
}

std::size_t VerifiedStoredRequests::DigestHash::operator()(const Digest& digest) const noexcept {
    // The digest is a SHA-256: any eight of its bytes are as good as a hash.
    std::size_t hash = 0;
    std::memcpy(&hash, digest.data(), sizeof(hash));
    return hash;
}

void VerifiedStoredRequests::forgetExpired(Seconds now) {
    const std::lock_guard lock(mutex_);
    std::erase_if(verified_, [now](const auto& entry) { return now >= entry.second.input.expiresAt; });
}

std::size_t VerifiedStoredRequests::fullVerifications() const {
    const std::lock_guard lock(mutex_);
    return fullVerifications_;
}

std::size_t VerifiedStoredRequests::size() const {
    const std::lock_guard lock(mutex_);
    return verified_.size();
}

asio::awaitable<schema::RealmSnapshot> RealmRequestProjection::snapshot(std::vector<identity::RealmRole> roles,
                                                                        bool hasApproverToken) const {
    return takeSnapshot(*this, std::move(roles), hasApproverToken);
}

asio::awaitable<RealmPresentationRequest> RealmRequestProjection::present(VerifiedRealmRequest request,
                                                                          RealmStoredRequest record) const {
    return presentRequest(*this, std::move(request), std::move(record));
}

bool decisionPending(const RealmStoredRequest& record, const RealmOperation& operation) {
    if (!record.preparedDecision) {
        return false;
    }
    return record.preparedDecision->decision == schema::RealmDecision::deny || !operation.containsWriteAccess();
}

RealmRequestHistoryEntry historyEntry(const VerifiedRealmRequest& request, schema::RealmRequestHistoryStatus status,
                                      std::optional<Seconds> endedAt,
                                      const std::optional<std::vector<schema::RealmResolvedAccess>>& resolved) {
    std::vector<RealmPresentationAccess> access;
    if (const auto* accesses = request.operation().asAccess()) {
        for (const schema::RealmAccess& item : accesses->accesses) {
            RealmPresentationAccess shown;
            shown.access = item;
            if (resolved) {
                const auto match = std::find_if(resolved->begin(), resolved->end(), [&](const auto& candidate) {
                    return candidate.permission == item.permission && candidate.requestedItem == item.item &&
                           candidate.requestedVault == item.vault;
                });
                if (match != resolved->end()) {
                    shown.vaultID = match->vault;
                    shown.itemID = match->item;
                }
            }
            access.push_back(std::move(shown));
        }
    }
    RealmRequestHistoryEntry entry;
    entry.request = build(request, std::move(access), false, std::nullopt);
    entry.status = status;
    entry.endedAt = endedAt;
    return entry;
}

void sortHistory(std::vector<RealmRequestHistoryEntry>& history, std::size_t limit) {
    // The entries are large records: their positions are sorted, with the
    // position as the last key (which makes any sort stable), and the first
    // `limit` are moved into place once.
    const auto key = [&](std::size_t index) {
        const RealmRequestHistoryEntry& entry = history[index];
        return entry.endedAt.value_or(entry.request.expiresAt);
    };
    const auto before = [&](std::size_t a, std::size_t b) {
        if (key(a) != key(b)) {
            return key(a) > key(b);
        }
        if (history[a].request.requestID != history[b].request.requestID) {
            return history[a].request.requestID < history[b].request.requestID;
        }
        return a < b;
    };
    std::vector<std::size_t> order(history.size());
    for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
    const std::size_t kept = std::min(limit, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), before);
    std::vector<RealmRequestHistoryEntry> sorted;
    sorted.reserve(kept);
    for (std::size_t index = 0; index < kept; ++index) sorted.push_back(std::move(history[order[index]]));
    history = std::move(sorted);
}

}  // namespace velthor::core::approval
