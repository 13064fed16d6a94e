#pragma once
// What the user sees of the stored requests: the snapshot's pending list and
// history, and the presentation of one freshly admitted request. (The check of
// the item selections of an approval is protocol/approval_selections.hpp.)
//
// A plain value (copies are interchangeable; each operation works on its own
// copy). Every stored token is verified before it is shown, at the time of the
// snapshot; expired requests become display records in the store, so that later
// snapshots show them from their history entry without the token.
//
// Copies share one table of the stored tokens that passed verification
// (VerifiedStoredRequests): a token verified once is not parsed and its
// signatures are not checked again by later snapshots; only the checks that
// depend on the time of the snapshot run again, so each snapshot answers
// exactly what a full verification at its time would. Copies also share what
// snapshots made of each stored record they met (StoredRequestViews), for as
// long as the store hands out that same record: a snapshot of records seen
// before does no more per record than its time checks, and builds the
// history entries it shows (at most historyLimit) and the pending requests.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/approval/core_records.hpp"
#include "identity/protocol_values.hpp"
#include "schema/presentation.hpp"
#include "schema/stored_request.hpp"

namespace velthor::core::approval {

// Stored request tokens that passed the full verification
// (VelthorIdentity::verifyRealmRequest), kept by the SHA-256 of their exact bytes
// (the request digest) together with the root key, realm and origin they were
// verified against. An entry keeps the parsed request and credential but not
// the token's bytes: a caller that finds an entry holds those exact bytes
// already (the digest is theirs), so the answer takes them from the caller and
// the digest from the key. Every check of that
// verification except those on the time depends only on these inputs, so a
// kept token answers at a later time by running the time checks alone: the
// time is a protocol integer, neither the credential nor the request was
// issued more than the clock skew after it, and the request has not expired.
// A failed verification is never kept (it runs again each time). Entries of
// expired requests are dropped by forgetExpired; at most `capacity` entries are
// kept, further tokens are verified in full each time.
class VerifiedStoredRequests {
public:
    static constexpr std::size_t capacity = 1024;

    // The verified request of `token` at `at`, or none when it does not verify.
    // The answer holds `token` itself: a caller done with its bytes moves them in.
    std::optional<identity::VerifiedRealmRequest> verify(Bytes token, const RealmDeviceConfiguration& configuration,
                                                         Seconds at);
    // The same without the token's bytes, in parts that the table and its
    // callers share: the request, the requester's credential (one for all
    // the requests of a device) and the token's digest.
    struct Verified {
        std::shared_ptr<const identity::RealmRequestInput> input;
        std::shared_ptr<const identity::RealmCredential> authority;
        Bytes digest;
        // A VerifiedRealmRequest of these parts, with an empty token.
        identity::VerifiedRealmRequest request() const { return {*input, Bytes(), *authority, digest}; }
    };
    std::optional<Verified> verifyShared(const Bytes& token, const RealmDeviceConfiguration& configuration, Seconds at);
    // Drops the entries whose request has expired by `now`.
    void forgetExpired(Seconds now);

    // How many full verifications ran, and how many tokens are kept.
    std::size_t fullVerifications() const;
    std::size_t size() const;

private:
    struct Verifier {
        std::string root;
        std::string realm;
        std::string origin;
        bool operator==(const Verifier&) const = default;
    };

    // What a verified token answers besides its bytes and digest. The
    // requester's credential is the same in every request of one device:
    // entries share it.
    struct Kept {
        std::shared_ptr<const identity::RealmRequestInput> input;
        std::shared_ptr<const identity::RealmCredential> authority;
    };
    // Entries are found by the token's SHA-256.
    using Digest = std::array<std::uint8_t, 32>;
    struct DigestHash {
        std::size_t operator()(const Digest& digest) const noexcept;
    };

    mutable std::mutex mutex_;
    Verifier verifier_;
    std::unordered_map<Digest, Kept, DigestHash> verified_;
    std::set<std::pair<Seconds, Digest>> byExpiry_;  // the entries, by their request's expiry
    // The credential of the entry kept last, which the next one shares when
    // it is equal.
    std::shared_ptr<const identity::RealmCredential> lastAuthority_;
    std::size_t fullVerifications_ = 0;
};

// What snapshots made of the stored records they met, by record: the request
// its token verified to (VerifiedStoredRequests::Verified, shared with that
// table while it keeps the token), whether that request's
// digest and expiry are the stored ones, and the record's confirmed finality.
// A record is one the store shares (snapshotRequests) and never changes:
// a write makes a new one. An entry holds its record, so that no other record
// can take its address. A snapshot asks only for the views of the rows it
// may show, so the table holds what the last snapshots needed: entries that
// neither the last snapshot nor the one before it used are dropped once the
// table holds more than twice as many entries as the last snapshot used (and
// 64 more). At most `capacity` entries are kept: further records are
// verified through VerifiedStoredRequests at each snapshot.
class StoredRequestViews {
public:
    static constexpr std::size_t capacity = 8192;

    // The verification's inputs besides the token: root key (base58), realm, origin.
    struct Verifier {
        std::string root;
        std::string realm;
        std::string origin;
        bool operator==(const Verifier&) const = default;
    };
    struct View {
        VerifiedStoredRequests::Verified verified;
        bool matches = false;  // the verified digest and expiry are the record's
        std::optional<schema::RealmRequestFinality> finality;  // the record's confirmed finality
    };

    // The view of `record` for a snapshot at `at`: null when its token does
    // not verify at `at`. `verifier` is that of `configuration`; a new one
    // drops every entry.
    std::shared_ptr<const View> view(const std::shared_ptr<const schema::RealmStoredRequest>& record,
                                     VerifiedStoredRequests& verified, const RealmDeviceConfiguration& configuration,
                                     const Verifier& verifier, Seconds at);
    // After a snapshot that asked for `used` views.
    void release(std::size_t used);

    std::size_t size() const;

private:
    struct Entry {
        std::shared_ptr<const schema::RealmStoredRequest> record;
        std::shared_ptr<const View> view;
        std::uint64_t used = 0;  // the snapshot that asked for it last
    };

    mutable std::mutex mutex_;
    std::uint64_t snapshot_ = 0;  // counts the snapshots ended (release)
    Verifier verifier_;
    std::unordered_map<const schema::RealmStoredRequest*, Entry> entries_;
};

class RealmRequestProjection {
public:
    // How one requested access is shown (display names and ids of the matching
    // item, or none of them); never fails.
    using DisplayAccess = std::function<asio::awaitable<schema::RealmPresentationAccess>(schema::RealmAccess)>;
    // How the item field of an SSH request is shown; none when it cannot be; never fails.
    using DisplayScope = std::function<asio::awaitable<std::optional<schema::RealmScope>>(schema::RealmScope)>;
    using Now = std::function<Seconds()>;

    // At most this many history entries are shown, the most recently ended first.
    static constexpr std::size_t historyLimit = 100;

    RealmRequestProjection(RealmDeviceConfiguration configuration, std::shared_ptr<RealmRequestIntakeStorage> store,
                           DisplayAccess displayAccess, DisplayScope displayScope, Now now)
        : configuration(std::move(configuration)),
          store(std::move(store)),
          displayAccess(std::move(displayAccess)),
          displayScope(std::move(displayScope)),
          now(std::move(now)),
          verified(std::make_shared<VerifiedStoredRequests>()),
          views(std::make_shared<StoredRequestViews>()) {}

    RealmDeviceConfiguration configuration;
    std::shared_ptr<RealmRequestIntakeStorage> store;
    DisplayAccess displayAccess;
    DisplayScope displayScope;
    Now now;
    // Shared by every copy; never null.
    std::shared_ptr<VerifiedStoredRequests> verified;
    std::shared_ptr<StoredRequestViews> views;

    // `roles` are those of this device's verified credential; the store is not
    // touched without the approver token. Fails only when the store's answer
    // (snapshotRequests) fails.
    asio::awaitable<schema::RealmSnapshot> snapshot(std::vector<identity::RealmRole> roles,
                                                    bool hasApproverToken) const;
    // A pending request as shown; only the record's prepared decision is read.
    asio::awaitable<schema::RealmPresentationRequest> present(identity::VerifiedRealmRequest request,
                                                              schema::RealmStoredRequest record) const;
};

// Whether a stored decision is under way for a request: a prepared deny, or a
// prepared approve of an operation without write access.
bool decisionPending(const schema::RealmStoredRequest& record, const identity::RealmOperation& operation);

// An ended request's history entry; the display closures are not called.
schema::RealmRequestHistoryEntry historyEntry(const identity::VerifiedRealmRequest& request,
                                              schema::RealmRequestHistoryStatus status, std::optional<Seconds> endedAt,
                                              const std::optional<std::vector<schema::RealmResolvedAccess>>& resolved);

// Sorts history by end (endedAt, else the request's expiry), latest first, then
// by request id bytes ascending; stable; and keeps the first `limit` entries.
void sortHistory(std::vector<schema::RealmRequestHistoryEntry>& history,
                 std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace velthor::core::approval
