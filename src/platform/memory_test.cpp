#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/testing/in_child.hpp"

namespace velthor::platform {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Keeps the compiler from dropping a block that is written and freed unread.
void escape(void* data) { asm volatile("" : : "r"(data) : "memory"); }

TEST(MappedPages, OnlyWrittenPagesAreResidentAndTheMappingIsWholePagesOfZeros) {
    MappedPages buffer(1024 * 1024);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.size(), std::size_t{1024 * 1024});
    EXPECT_EQ(residentPages(buffer.data(), buffer.size()), 0U);

    buffer.data()[3 * kPage + 17] = 0x5a;
    EXPECT_EQ(residentPages(buffer.data(), buffer.size()), 1U);
    EXPECT_EQ(buffer.data()[3 * kPage + 16], 0);
    EXPECT_EQ(buffer.data()[3 * kPage + 17], 0x5a);

    // A size between pages is rounded up to whole pages.
    const MappedPages odd(kPage + 1);
    EXPECT_EQ(odd.size(), 2 * kPage);
    EXPECT_FALSE(MappedPages(0));
}

TEST(MappedPages, MovingHandsTheMappingOverAndLeavesTheSourceEmpty) {
    MappedPages first(kPage);
    std::uint8_t* const data = first.data();
    data[0] = 1;
    MappedPages second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
    EXPECT_EQ(second.data(), data);
    MappedPages third(kPage);
    third = std::move(second);
    EXPECT_EQ(third.data(), data);
    EXPECT_EQ(third.data()[0], 1);
}

// In a child: the thresholds stay pinned for the rest of the process. The
// allocator first sees a large block freed (which raises glibc's own
// thresholds), then a 1 MiB buffer filled and freed; the next 1 MiB buffer must
// not come back with those pages still resident.
TEST(AllocatorThresholds, ALargeBufferFreedLeavesNoResidentPagesToTheNext) {
    testing::expectSucceedsInChild([] {
        pinAllocatorThresholds();
        void* large = std::malloc(4 * 1024 * 1024);
        if (large == nullptr) return 10;
        std::memset(large, 1, 4 * 1024 * 1024);
        escape(large);
        std::free(large);

        constexpr std::size_t size = 1024 * 1024;
        void* used = std::malloc(size);
        if (used == nullptr) return 11;
        std::memset(used, 1, size);
        escape(used);
        std::free(used);

        auto* next = static_cast<std::uint8_t*>(std::malloc(size));
        if (next == nullptr) return 12;
        escape(next);
        // The whole pages inside the block; the first may hold the
        // allocator's own header.
        const auto address = reinterpret_cast<std::uintptr_t>(next);
        const std::uintptr_t start = (address + 2 * kPage - 1) / kPage * kPage;
        const std::size_t resident = residentPages(reinterpret_cast<void*>(start), 128 * kPage);
        std::free(next);
        return resident == 0 ? 0 : 13;
    });
}

}  // namespace
}  // namespace velthor::platform
