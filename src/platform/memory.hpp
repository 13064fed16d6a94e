#pragma once
// How a long-running process keeps its resident memory close to what it uses.

#include <cstddef>
#include <cstdint>

namespace velthor::platform {

// glibc raises its mmap threshold to the size of every mapped block that is
// freed (up to 32 MiB) and its trim threshold to twice that. Once one large
// buffer has come and gone, later ones are carved from the heap: their pages
// stay resident after use and the heap's free top is no longer given back.
// Pinning both thresholds at glibc's own starting value (128 KiB) keeps every
// large buffer in a mapping of its own, unmapped when freed, and returns a
// free heap top above 128 KiB. For processes that run for days (the core);
// a short-lived program gains nothing from it.
inline constexpr std::size_t kLargeAllocationThreshold = 128 * 1024;
// Pins both thresholds; false when the allocator refused either (an allocator
// other than glibc's, such as a sanitizer's, refuses or ignores them).
bool pinAllocatorThresholds() noexcept;

// A buffer of whole pages mapped privately for its owner alone. The system
// backs a page only when it is first written, whatever the allocator's state,
// so a large receive buffer of which a datagram fills a few pages keeps only
// those resident; the mapping is returned to the system on destruction.
// Contents start as zero. Move-only.
class MappedPages {
public:
    MappedPages() noexcept = default;
    // Maps at least `size` bytes (rounded up to whole pages); throws
    // std::bad_alloc when the system refuses the mapping.
    explicit MappedPages(std::size_t size);
    ~MappedPages();
    MappedPages(MappedPages&& other) noexcept;
    MappedPages& operator=(MappedPages&& other) noexcept;
    MappedPages(const MappedPages&) = delete;
    MappedPages& operator=(const MappedPages&) = delete;

    std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// How many pages of [data, data + size) are resident now (mincore). For tests
// and diagnostics; `data` must be page-aligned. Throws std::system_error.
std::size_t residentPages(const void* data, std::size_t size);

}  // namespace velthor::platform
