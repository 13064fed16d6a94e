#pragma once
// A bounded table of the most recently used entries, least recently used first
// out, shared between threads: the key tables of p256.cpp (decompressed
// points, checked points, verified signatures).
//
// Keys are byte arrays whose first bytes are as good as random (a point's x
// coordinate, a digest); an input made to collide only costs a longer walk
// through a bounded table. The entries live in one array that grows to the
// capacity and no further, each entry linked to the next older and newer by
// index; the lookup is an open-addressing table of entry indices with linear
// probing, twice the capacity in size, so that a walk stays short. An entry
// costs its key, its value and eight bytes, with no allocation of its own: a
// table of small keys holds several times as many entries in the memory a
// list and a node-based index took, and an insertion allocates nothing once
// the array has reached the capacity.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace velthor::crypto::detail {

template <std::size_t KeySize, class Value>
class RecentTable {
public:
    using Key = std::array<std::uint8_t, KeySize>;
    static_assert(KeySize >= 1 + sizeof(std::size_t), "the hash reads eight bytes after the first");

    explicit RecentTable(std::size_t capacity)
        : capacity_(capacity), index_(std::bit_ceil(capacity < 1 ? std::size_t{2} : capacity * 2), kNone), mask_(index_.size() - 1) {
        // Room for every entry up front: the array never moves, and its pages
        // are written (and so held) only as entries arrive.
        entries_.reserve(capacity_);
    }

    std::optional<Value> find(const Key& key) {
        std::lock_guard lock(mutex_);
        const std::size_t at = position(key);
        if (index_[at] == kNone) return std::nullopt;
        const std::uint32_t entry = index_[at];
        makeNewest(entry);
        return entries_[entry].value;
    }

    // Adds the entry, or replaces the value of the one already there.
    void insert(const Key& key, Value value) {
        std::lock_guard lock(mutex_);
        if (capacity_ == 0) return;
        std::size_t at = position(key);
        if (index_[at] != kNone) {
            const std::uint32_t entry = index_[at];
            entries_[entry].value = std::move(value);
            makeNewest(entry);
            return;
        }
        std::uint32_t entry = 0;
        if (entries_.size() < capacity_) {
            entry = static_cast<std::uint32_t>(entries_.size());
            entries_.push_back(Entry{key, std::move(value), kNone, kNone});
        } else {
            // Full: the oldest entry makes way, and its place in the array
            // takes the new one.
            entry = oldest_;
            unlink(entry);
            eraseFromIndex(position(entries_[entry].key));
            entries_[entry].key = key;
            entries_[entry].value = std::move(value);
            at = position(key);  // the erasure may have moved what the walk passed
        }
        index_[at] = entry;
        linkNewest(entry);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    struct Entry {
        Key key;
        Value value;
        std::uint32_t newer;
        std::uint32_t older;
    };

    std::size_t home(const Key& key) const noexcept {
        std::size_t value = 0;
        std::memcpy(&value, key.data() + 1, sizeof value);
        return (value ^ key[0]) & mask_;
    }

    // The slot of the index that holds `key`, or the empty slot where its
    // walk ends.
    std::size_t position(const Key& key) const noexcept {
        std::size_t at = home(key);
        while (index_[at] != kNone && entries_[index_[at]].key != key) {
            at = (at + 1) & mask_;
        }
        return at;
    }

    // Empties an index slot and moves back every entry after it whose walk
    // passed through it (backward-shift deletion), so that no walk meets an
    // empty slot before its key.
    void eraseFromIndex(std::size_t hole) noexcept {
        std::size_t next = (hole + 1) & mask_;
        while (index_[next] != kNone) {
            const std::size_t start = home(entries_[index_[next]].key);
            if (((next - start) & mask_) >= ((next - hole) & mask_)) {
                index_[hole] = index_[next];
                hole = next;
            }
            next = (next + 1) & mask_;
        }
        index_[hole] = kNone;
    }

    void unlink(std::uint32_t entry) noexcept {
        Entry& e = entries_[entry];
        if (e.newer != kNone) entries_[e.newer].older = e.older; else newest_ = e.older;
        if (e.older != kNone) entries_[e.older].newer = e.newer; else oldest_ = e.newer;
        e.newer = e.older = kNone;
    }

    void linkNewest(std::uint32_t entry) noexcept {
        Entry& e = entries_[entry];
        e.newer = kNone;
        e.older = newest_;
        if (newest_ != kNone) entries_[newest_].newer = entry;
        newest_ = entry;
        if (oldest_ == kNone) oldest_ = entry;
    }

    void makeNewest(std::uint32_t entry) noexcept {
        if (newest_ == entry) return;
        unlink(entry);
        linkNewest(entry);
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> index_;  // entry indices; kNone for an empty slot
    const std::size_t mask_;
    std::uint32_t newest_ = kNone;
    std::uint32_t oldest_ = kNone;
};

}  // namespace velthor::crypto::detail
