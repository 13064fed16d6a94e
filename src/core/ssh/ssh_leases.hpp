#pragma once
// The key leases of the requesting side: SSH private keys that an approver let
// this device reuse until a deadline, each kept for the key, the setup binding
// it came through and the table generation its request began under.
//
// A plain value held by its owner's actor (the realm side, RealmSSHRuntime);
// nothing here locks or suspends. The keys live only in wiping buffers in the
// memory of the core and nothing about them is logged or written anywhere.
//
// Each lease carries the handle of its own expiry task, which the owner starts;
// every way out of the table other than the task's own expiry cancels it.
// `version` only grows: invalidateAll raises it before anything else, also on
// an empty table, so a lease key carrying an older generation can never be
// found again and a request that began before the invalidation can tell.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/ssh/ssh_core_values.hpp"
#include "base/secret_bytes.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

namespace velthor::core::ssh {

// Equal when all four members are equal (an absent optional equals only an
// absent one).
struct LeaseKey {
    Bytes publicKey;                        // SSH wire form of the key blob
    std::optional<std::string> bindingID;   // the setup binding's id; absent without one
    std::optional<RealmItemSource> source;  // vault and item of the binding's key; absent exactly when bindingID is
    std::int64_t generation = 0;            // the table's version when the request began
    bool operator==(const LeaseKey&) const = default;
};

class MacRealmSSHLeases {
public:
    using TimePoint = platform::async::Clock::TimePoint;

    struct Lease {
        base::SecretBytes privateKey;  // as the approver exported it (the form "sign" accepts)
        TimePoint deadline;            // on the continuous clock; usable while now < deadline
        platform::async::Task<void> expiration;
    };

    MacRealmSSHLeases() = default;
    MacRealmSSHLeases(const MacRealmSSHLeases&) = delete;
    MacRealmSSHLeases& operator=(const MacRealmSSHLeases&) = delete;
    // Cancels every expiry task.
    ~MacRealmSSHLeases();

    std::int64_t version() const noexcept { return version_; }
    std::size_t size() const noexcept { return leases_.size(); }

    // version += 1, then every expiry task cancelled and the table emptied.
    void invalidateAll();
    // The lease under exactly `key` when `now` is strictly before its deadline.
    const Lease* usable(const LeaseKey& key, TimePoint now) const;
    // Removes the lease under `key`, if any, cancelling its expiry task.
    void remove(const LeaseKey& key);
    // Replaces whatever `key` holds (cancelling its task) with the new lease.
    void store(LeaseKey key, base::SecretBytes privateKey, TimePoint deadline,
               platform::async::Task<void> expiration);
    // For the expiry task: removes the lease only when one is stored under `key`
    // with exactly `deadline`; answers whether it did.
    bool expire(const LeaseKey& key, TimePoint deadline);
    // Removes every lease whose bindingID is present and equal to `bindingID`.
    void retire(std::string_view bindingID);
    // Removes every lease whose source is the scope's vault and item (the field
    // takes no part), whose generation is the source's and whose public key is
    // the source identity's blob.
    void revoke(const RealmSSHSource& source);

private:
    struct KeyOrder {
        bool operator()(const LeaseKey& a, const LeaseKey& b) const noexcept;
    };
    using Table = std::map<LeaseKey, Lease, KeyOrder>;

    void erase(Table::iterator entry);
    template <class Predicate>
    void removeWhere(Predicate matches);

    Table leases_;
    std::int64_t version_ = 0;
};

}  // namespace velthor::core::ssh
