/*
 * Pins the allocator's thresholds, owns page mappings and counts resident pages. Mapping and
 * counting share one rounding to whole pages, and MappedPages keeps the rounded length because
 * release() must unmap exactly what was mapped.
 */
#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace velthor::platform {

namespace {

std::size_t pageSize() noexcept {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Rounds up to a multiple of the page size: with 4096-byte pages, 1 gives 4096 and 4097 gives
// 8192. The check comes first because the addition could wrap to a tiny length.
std::size_t wholePages(std::size_t size) {
    const std::size_t page = pageSize();
    if (size > SIZE_MAX - (page - 1)) throw std::bad_alloc();
    return (size + page - 1) / page * page;
}

}  // namespace

bool pinAllocatorThresholds() noexcept {
    // Setting either parameter ends glibc's dynamic adjustment of both; each
    // is set so that neither is left to a value raised before this call.
    const int threshold = static_cast<int>(kLargeAllocationThreshold);
    const bool mapped = ::mallopt(M_MMAP_THRESHOLD, threshold) == 1;
    const bool trimmed = ::mallopt(M_TRIM_THRESHOLD, threshold) == 1;
    return mapped && trimmed;
}

MappedPages::MappedPages(std::size_t size) {
    // mmap rejects a length of zero, so an empty buffer stays null.
    if (size == 0) return;
    const std::size_t length = wholePages(size);
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(mapped);
    size_ = length;
}

MappedPages::~MappedPages() { release(); }

MappedPages::MappedPages(MappedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedPages& MappedPages::operator=(MappedPages&& other) noexcept {
    // On self-assignment, release() would unmap the very pages being kept.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void MappedPages::release() noexcept {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
        // Cleared so that a second release() does nothing.
        data_ = nullptr;
        size_ = 0;
    }
}

std::size_t residentPages(const void* data, std::size_t size) {
    // mincore writes one byte per page, a partly covered last page included: 10000 bytes need
    // three entries.
    const std::size_t pages = wholePages(size) / pageSize();
    std::vector<unsigned char> states(pages);
    if (::mincore(const_cast<void*>(data), size, states.data()) != 0) {
        throw std::system_error(errno, std::generic_category(), "mincore");
    }
    std::size_t resident = 0;
    // Only the lowest bit tells residency; the others are reserved.
    for (const unsigned char state : states) resident += state & 1U;
    return resident;
}

}  // namespace velthor::platform
