#include "core/approval/realm_request_projection.hpp"
#include "realm_presentation/core_log.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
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

// A pending request as shown; `pending`: decisionPending of its record.
asio::awaitable<RealmPresentationRequest> presentVerified(RealmRequestProjection projection,
                                                          VerifiedRealmRequest request, bool pending) {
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

asio::awaitable<RealmPresentationRequest> presentRequest(RealmRequestProjection projection,
                                                         VerifiedRealmRequest request, RealmStoredRequest record) {
    const bool pending = decisionPending(record, request.operation());
    co_return co_await presentVerified(std::move(projection), std::move(request), pending);
}

bool entryMatches(const RealmRequestHistoryEntry& entry, const RealmStoredRequest& stored, const std::string& realm,
                  Seconds now) {
    return entry.request.realm == realm && entry.request.digest == stored.digest &&
           entry.request.expiresAt == stored.expiresAt && now >= stored.expiresAt;
}

// The checks of a full verification that depend on its time, in its order;
// everything else it checks depends only on the token and the verifier.
bool verifiesAt(const identity::RealmRequestInput& input, const identity::RealmCredential& authority, Seconds at) {
    return identity::isRealmInteger(at) && authority.issuedAt <= at + identity::realmClockSkew &&
           input.issuedAt <= at + identity::realmClockSkew && at < input.expiresAt;
}

// One line the history may show, while the snapshot walks the stored
// requests: a display record's entry (it lives in the snapshot's listing), a
// verified request's entry to be built once it is among those shown, or the
// entry of an expired request, built to be recorded.
struct HistoryLine {
    Seconds end = 0;  // the entry's endedAt, else its request's expiry
    std::uint64_t position = 0;  // its row's place in the store's order
    const Bytes* id = nullptr;  // the request id, in storage that moves with the line or outlives it
    const RealmRequestHistoryEntry* shown = nullptr;
    std::shared_ptr<const StoredRequestViews::View> view;
    // Held apart so that a line stays a few words: the walk keeps its lines in
    // a heap and moves them at every offer.
    std::unique_ptr<RealmRequestHistoryEntry> built;

    static HistoryLine of(const RealmRequestHistoryEntry& entry) {
        HistoryLine line;
        line.end = entry.endedAt.value_or(entry.request.expiresAt);
        line.shown = &entry;
        line.id = &entry.request.requestID;
        return line;
    }
    static HistoryLine of(std::shared_ptr<const StoredRequestViews::View> view) {
        HistoryLine line;
        line.end = view->finality->endedAt.value_or(view->verified.input->expiresAt);
        line.id = &view->verified.input->requestID;
        line.view = std::move(view);
        return line;
    }
    static HistoryLine of(RealmRequestHistoryEntry&& entry) {
        HistoryLine line;
        line.end = entry.endedAt.value_or(entry.request.expiresAt);
        line.built = std::make_unique<RealmRequestHistoryEntry>(std::move(entry));
        line.id = &line.built->request.requestID;
        return line;
    }

    const Bytes& requestID() const { return *id; }
};

// The order of sortHistory: latest end first, then request id bytes
// ascending, then the order of the walk.
bool shownBefore(const HistoryLine& a, const HistoryLine& b) {
    if (a.end != b.end) return a.end > b.end;
    if (a.requestID() != b.requestID()) return a.requestID() < b.requestID();
    return a.position < b.position;
}

// The first `limit` lines in the order of sortHistory, kept while the walk
// offers every line: what a sort of all of them would keep, with no more
// than `limit` + 1 lines held at any time.
class ShownHistory {
public:
    explicit ShownHistory(std::size_t limit) : limit_(limit) {}

    // `position`: the line's place in the store's order of rows.
    void offer(HistoryLine line, std::uint64_t position) {
        line.position = position;
        if (limit_ == 0) return;
        // A full set whose last shown line comes before this one keeps it out:
        // pushing it would only pop it again.
        if (lines_.size() == limit_ && !shownBefore(line, lines_.front())) return;
        lines_.push_back(std::move(line));
        std::push_heap(lines_.begin(), lines_.end(), shownBefore);
        if (lines_.size() > limit_) {
            std::pop_heap(lines_.begin(), lines_.end(), shownBefore);  // the last of those shown
            lines_.pop_back();
        }
    }

    std::vector<RealmRequestHistoryEntry> entries() {
        std::sort_heap(lines_.begin(), lines_.end(), shownBefore);
        std::vector<RealmRequestHistoryEntry> out;
        out.reserve(lines_.size());
        for (HistoryLine& line : lines_) {
            if (line.shown) {
                out.push_back(*line.shown);
            } else if (line.built) {
                out.push_back(std::move(*line.built));
            } else {
                const schema::RealmRequestFinality& finality = *line.view->finality;
                out.push_back(historyEntry(line.view->verified.request(), finality.status, finality.endedAt,
                                           finality.resolvedAccess));
            }
        }
        return out;
    }

private:
    std::size_t limit_;
    std::vector<HistoryLine> lines_;
};

// The history lines of a store's history rows, in their order, until the
// first `limit` that are shown: whether those are the first `limit` shown lines
// of every stored request (true when the rows hold every history row, or the
// store's order of them is the lines' own order). A row without a display record
// is a request with a confirmed finality; it is shown when its token verifies
// to its digest and expiry, and its line's key is then the request id of the
// token, which is the row's id when the record was stored as it came in.
bool offerHistory(const RealmRequestProjection& projection, const SnapshotRequests& rows,
                  const StoredRequestViews::Verifier& verifier, Seconds now, ShownHistory& history,
                  std::size_t& views) {
    const RealmDeviceConfiguration& configuration = projection.configuration;
    std::size_t shown = 0;
    bool inOrder = true;
    for (const SnapshotRequests::Row& row : rows.history) {
        if (inOrder && shown == RealmRequestProjection::historyLimit) {
            return true;
        }
        const RealmStoredRequest& record = *row.record;
        if (record.displayHistory) {
            if (entryMatches(*record.displayHistory, record, configuration.realm, now)) {
                history.offer(HistoryLine::of(*record.displayHistory), row.order);
                ++shown;
            }
            continue;
        }
        ++views;
        std::shared_ptr<const StoredRequestViews::View> view =
            projection.views->view(row.record, *projection.verified, configuration, verifier, now);
        if (!view || !view->matches) {
            continue;
        }
        inOrder = inOrder && view->verified.input->requestID == row.id;
        history.offer(HistoryLine::of(std::move(view)), row.order);
        ++shown;
    }
    return rows.complete || (inOrder && shown >= RealmRequestProjection::historyLimit);
}

asio::awaitable<schema::RealmSnapshot> takeSnapshot(RealmRequestProjection projection,
                                                    std::vector<identity::RealmRole> roles, bool hasApproverToken) {
    const Seconds now = projection.now();
    const RealmDeviceConfiguration& configuration = projection.configuration;
    const StoredRequestViews::Verifier verifier{configuration.rootPublicKey.base58(), configuration.realm,
                                                configuration.origin};
    std::vector<RealmPresentationRequest> pending;
    ShownHistory history(RealmRequestProjection::historyLimit);
    // The store's rows, held until the history is built: its lines point into them.
    SnapshotRequests rows;
    std::size_t views = 0;  // asked for
    if (hasApproverToken) {
        // The first page of history rows (with room for rows that are not
        // shown) nearly always holds the shown ones; when it does not, the
        // store answers again with every history row. Nothing is recorded or
        // presented before the answer that stands.
        rows = co_await projection.store->snapshotRequests(now, 2 * RealmRequestProjection::historyLimit);
        if (!offerHistory(projection, rows, verifier, now, history, views)) {
            history = ShownHistory(RealmRequestProjection::historyLimit);
            rows = co_await projection.store->snapshotRequests(now, std::numeric_limits<std::size_t>::max());
            offerHistory(projection, rows, verifier, now, history, views);
        }
        views += rows.open.size() + rows.expired.size();
        for (const SnapshotRequests::Row& row : rows.open) {
            std::shared_ptr<const StoredRequestViews::View> view =
                projection.views->view(row.record, *projection.verified, configuration, verifier, now);
            if (!view || !view->matches) {
                continue;
            }
            pending.push_back(co_await presentVerified(projection, view->verified.request(),
                                                       decisionPending(*row.record, view->verified.input->operation)));
        }
        for (const SnapshotRequests::Row& row : rows.expired) {
            const RealmStoredRequest& record = *row.record;
            // An expired token still verifies as it did in its last valid second.
            std::shared_ptr<const StoredRequestViews::View> view = projection.views->view(
                row.record, *projection.verified, configuration, verifier, record.expiresAt - 1);
            if (!view || !view->matches) {
                continue;
            }
            const VerifiedRealmRequest request = view->verified.request();
            RealmRequestHistoryEntry entry =
                view->finality ? historyEntry(request, view->finality->status, view->finality->endedAt,
                                              view->finality->resolvedAccess)
                               : historyEntry(request, schema::RealmRequestHistoryStatus::expired, record.expiresAt,
                                              std::nullopt);
            // Shown anyway; the next snapshot tries again.
            auto recording = platform::recoverFromAsync(realm_presentation::coreLog(), "display history",
                                                        projection.store->recordDisplayHistory(entry, now));
            co_await std::move(recording);
            history.offer(HistoryLine::of(std::move(entry)), row.order);
        }
    }
    projection.verified->forgetExpired(now);
    projection.views->release(views);
    schema::RealmSnapshot snapshot;
    snapshot.enabled = true;
    snapshot.realm = configuration.realm;
    snapshot.canApprove = std::find(roles.begin(), roles.end(), identity::RealmRole::approver) != roles.end();
    snapshot.canRequest = std::find(roles.begin(), roles.end(), identity::RealmRole::requester) != roles.end();
    snapshot.hasApproverToken = hasApproverToken;
    snapshot.requests = std::move(pending);
    snapshot.history = history.entries();
    co_return snapshot;
}

}  // namespace

std::optional<VerifiedRealmRequest> VerifiedStoredRequests::verify(Bytes token,
                                                                   const RealmDeviceConfiguration& configuration,
                                                                   Seconds at) {
    std::optional<Verified> verified = verifyShared(token, configuration, at);
    if (!verified) return std::nullopt;
    return VerifiedRealmRequest{*verified->input, std::move(token), *verified->authority, std::move(verified->digest)};
}

std::optional<VerifiedStoredRequests::Verified> VerifiedStoredRequests::verifyShared(
    const Bytes& token, const RealmDeviceConfiguration& configuration, Seconds at) {
    Verifier verifier{configuration.rootPublicKey.base58(), configuration.realm, configuration.origin};
    Bytes digest = identity::realmTokenDigest(token);
    // A SHA-256 always has the key's size; anything else is verified in full
    // every time and never kept.
    Digest key{};
    const bool keyable = digest.size() == key.size();
    if (keyable) std::copy(digest.begin(), digest.end(), key.begin());
    std::optional<Verified> kept;
    {
        const std::lock_guard lock(mutex_);
        if (keyable && verifier_ == verifier) {
            if (const auto found = verified_.find(key); found != verified_.end()) {
                kept.emplace(Verified{found->second.input, found->second.authority, std::move(digest)});
            }
        }
    }
    if (kept) {
        // The time checks of the full verification, in its order; everything
        // else it checks held for these exact inputs.
        if (!verifiesAt(*kept->input, *kept->authority, at)) {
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
    auto input = std::make_shared<const identity::RealmRequestInput>(std::move(request->input));
    const std::lock_guard lock(mutex_);
    ++fullVerifications_;
    if (verifier_ != verifier) {
        verified_.clear();
        byExpiry_.clear();
        lastAuthority_.reset();
        verifier_ = std::move(verifier);
    }
    if (!lastAuthority_ || *lastAuthority_ != request->authority) {
        lastAuthority_ = std::make_shared<const identity::RealmCredential>(std::move(request->authority));
    }
    if (keyable && verified_.size() < capacity) {
        verified_.insert_or_assign(key, Kept{input, lastAuthority_});
        byExpiry_.emplace(input->expiresAt, key);
    }
    return Verified{std::move(input), lastAuthority_, std::move(request->digest)};
}

std::size_t VerifiedStoredRequests::DigestHash::operator()(const Digest& digest) const noexcept {
    // The digest is a SHA-256: any eight of its bytes are as good as a hash.
    std::size_t hash = 0;
    std::memcpy(&hash, digest.data(), sizeof(hash));
    return hash;
}

void VerifiedStoredRequests::forgetExpired(Seconds now) {
    const std::lock_guard lock(mutex_);
    for (auto entry = byExpiry_.begin(); entry != byExpiry_.end() && entry->first <= now;) {
        verified_.erase(entry->second);
        entry = byExpiry_.erase(entry);
    }
}

std::size_t VerifiedStoredRequests::fullVerifications() const {
    const std::lock_guard lock(mutex_);
    return fullVerifications_;
}

std::size_t VerifiedStoredRequests::size() const {
    const std::lock_guard lock(mutex_);
    return verified_.size();
}

std::shared_ptr<const StoredRequestViews::View> StoredRequestViews::view(
    const std::shared_ptr<const RealmStoredRequest>& record, VerifiedStoredRequests& verified,
    const RealmDeviceConfiguration& configuration, const Verifier& verifier, Seconds at) {
    std::shared_ptr<const View> found;
    {
        const std::lock_guard lock(mutex_);
        if (verifier_ != verifier) {
            entries_.clear();
            verifier_ = verifier;
        }
        if (const auto entry = entries_.find(record.get()); entry != entries_.end()) {
            found = entry->second.view;
            entry->second.used = snapshot_;
        }
    }
    if (found) {
        if (!verifiesAt(*found->verified.input, *found->verified.authority, at)) return nullptr;
        return found;
    }
    std::optional<VerifiedStoredRequests::Verified> parts = verified.verifyShared(record->token, configuration, at);
    if (!parts) {
        return nullptr;  // verified again at the next snapshot
    }
    const bool matches = parts->digest == record->digest && parts->input->expiresAt == record->expiresAt;
    auto made = std::make_shared<const View>(View{std::move(*parts), matches, record->confirmedFinality()});
    const std::lock_guard lock(mutex_);
    if (entries_.size() < capacity && verifier_ == verifier) {
        entries_.insert_or_assign(record.get(), Entry{record, made, snapshot_});
    }
    return made;
}

void StoredRequestViews::release(std::size_t used) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t ended = snapshot_++;
    if (entries_.size() <= 2 * used + 64) return;
    // Neither this snapshot nor the one before asked for them.
    std::erase_if(entries_, [ended](const auto& entry) { return entry.second.used + 1 < ended; });
}

std::size_t StoredRequestViews::size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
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
