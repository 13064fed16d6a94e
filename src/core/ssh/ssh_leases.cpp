#include "core/ssh/ssh_leases.hpp"

#include <compare>
#include <cstring>
#include <vector>

namespace velthor::core::ssh {

namespace {

// Orders byte strings by length, then content (no library three-way vector
// comparison, which g++ 12 misreads at -O3).
std::strong_ordering compareBytes(const Bytes& a, const Bytes& b) noexcept {
    if (a.size() != b.size()) {
        return a.size() <=> b.size();
    }
    const int order = a.empty() ? 0 : std::memcmp(a.data(), b.data(), a.size());
    return order <=> 0;
}

template <class T>
std::strong_ordering compareOptional(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) {
        return a.has_value() <=> b.has_value();
    }
    if (!a) {
        return std::strong_ordering::equal;
    }
    if constexpr (std::is_same_v<T, RealmItemSource>) {
        if (auto order = a->vault <=> b->vault; order != 0) {
            return order;
        }
        return a->item <=> b->item;
    } else {
        return *a <=> *b;
    }
}

}  // namespace

bool MacRealmSSHLeases::KeyOrder::operator()(const LeaseKey& a, const LeaseKey& b) const noexcept {
    if (auto order = compareBytes(a.publicKey, b.publicKey); order != 0) {
        return order < 0;
    }
    if (auto order = compareOptional(a.bindingID, b.bindingID); order != 0) {
        return order < 0;
    }
    if (auto order = compareOptional(a.source, b.source); order != 0) {
        return order < 0;
    }
    return a.generation < b.generation;
}

MacRealmSSHLeases::~MacRealmSSHLeases() {
    for (auto& [key, lease] : leases_) {
        lease.expiration.cancel();
    }
}

void MacRealmSSHLeases::erase(Table::iterator entry) {
    entry->second.expiration.cancel();
    leases_.erase(entry);
}

template <class Predicate>
void MacRealmSSHLeases::removeWhere(Predicate matches) {
    // Collect first, remove afterwards: the table never changes while walked.
    std::vector<Table::iterator> found;
    for (auto entry = leases_.begin(); entry != leases_.end(); ++entry) {
        if (matches(entry->first)) {
            found.push_back(entry);
        }
    }
    for (const auto entry : found) {
        erase(entry);
    }
}

void MacRealmSSHLeases::invalidateAll() {
    ++version_;
    for (auto& [key, lease] : leases_) {
        lease.expiration.cancel();
    }
    leases_.clear();
}

const MacRealmSSHLeases::Lease* MacRealmSSHLeases::usable(const LeaseKey& key, TimePoint now) const {
    const auto found = leases_.find(key);
    if (found == leases_.end() || !(now < found->second.deadline)) {
        return nullptr;
    }
    return &found->second;
}

void MacRealmSSHLeases::remove(const LeaseKey& key) {
    if (const auto found = leases_.find(key); found != leases_.end()) {
        erase(found);
    }
}

void MacRealmSSHLeases::store(LeaseKey key, base::SecretBytes privateKey, TimePoint deadline,
                              platform::async::Task<void> expiration) {
    remove(key);
    leases_.emplace(std::move(key),
                    Lease{.privateKey = std::move(privateKey), .deadline = deadline, .expiration = std::move(expiration)});
}

bool MacRealmSSHLeases::expire(const LeaseKey& key, TimePoint deadline) {
    const auto found = leases_.find(key);
    if (found == leases_.end() || found->second.deadline != deadline) {
        return false;
    }
    erase(found);
    return true;
}

void MacRealmSSHLeases::retire(std::string_view bindingID) {
    removeWhere([&](const LeaseKey& key) { return key.bindingID && *key.bindingID == bindingID; });
}

void MacRealmSSHLeases::revoke(const RealmSSHSource& source) {
    removeWhere([&](const LeaseKey& key) {
        return key.source && key.source->vault == source.scope.vault && key.source->item == source.scope.item &&
               key.generation == source.generation && key.publicKey == source.identity.blob;
    });
}

}  // namespace velthor::core::ssh
