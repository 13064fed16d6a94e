/*
 * Exercises SecretBytes and constantTimeEqual through their visible effects: content, sizes, and
 * zeros where old bytes must be gone. The wiping tests start from nonzero patterns, so a surviving
 * byte cannot pass for a wiped one. The adopt test goes further and inspects the source vector's
 * own memory afterwards.
 */
#include "base/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace velthor::base {
namespace {

// Yields 1, 2, 3 and so on. Sizes up to 255 contain no zero, so a zero found later was wiped or
// zero-filled; a 256th byte would wrap to 0.
std::vector<std::uint8_t> counting(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    return bytes;
}

TEST(SecretBytes, GrowingKeepsContentAndZeroFillsAndShrinkingThenGrowingNeverResurrectsBytes) {
    auto original = counting(40);
    SecretBytes secret{std::span<const std::uint8_t>(original)};
    secret.resize(1000);  // moves into a larger allocation
    ASSERT_EQ(secret.size(), 1000U);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), secret.begin()));
    for (std::size_t i = original.size(); i < secret.size(); ++i) ASSERT_EQ(secret[i], 0) << i;

    secret.resize(10);  // within capacity: the tail must be wiped, not kept
    // The capacity is still 1000, so bytes 10 to 39 come from the same memory that held the
    // original content.
    secret.resize(40);
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 10, secret.begin()));
    for (std::size_t i = 10; i < 40; ++i) ASSERT_EQ(secret[i], 0) << i;

    // Appending starts at the size, 40, not at the end of the capacity.
    secret.append(original);
    EXPECT_EQ(secret.size(), 80U);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), secret.begin() + 40));
}

TEST(SecretBytes, MoveLeavesTheSourceEmptyAndCloneIsIndependent) {
    SecretBytes source(std::string_view("key material"));
    SecretBytes moved(std::move(source));
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(moved.view(), "key material");

    SecretBytes assigned(std::string_view("old"));
    // The target already holds content, so the assignment has to wipe and release that before
    // taking over the new buffer.
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned.view(), "key material");

    SecretBytes copy = assigned.clone();
    EXPECT_NE(copy.data(), assigned.data());
    copy[0] = 'K';
    // The clone's 12 bytes fill its capacity, so this append also moves it to a new block; the
    // original must not notice.
    copy.append(std::array<std::uint8_t, 1>{'!'});
    EXPECT_EQ(assigned.view(), "key material");
    EXPECT_EQ(copy.view(), "Key material!");
}

TEST(SecretBytes, AdoptWipesTheSourceVector) {
    // 64 bytes once, now 32: the old tail still sits in the capacity.
    std::vector<std::uint8_t> source = counting(64);
    source.resize(32);
    const std::vector<std::uint8_t> expected = source;
    // Address and capacity are noted before adopt so that the same memory can be examined after
    // it.
    const std::uint8_t* buffer = source.data();
    const std::size_t capacity = source.capacity();
    SecretBytes secret = SecretBytes::adopt(source);
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), secret.begin(), secret.end()));
    // The source keeps its buffer (clear() does not free), so the wipe can be seen.
    ASSERT_EQ(source.data(), buffer);
    // Together with the address check this must hold before the loop, which reads through the old
    // pointer up to the old capacity.
    ASSERT_EQ(source.capacity(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) {
        ASSERT_EQ(buffer[i], 0) << "byte " << i << " of the source buffer survived";
    }
}

TEST(SecretBytes, ConstantTimeEqualComparesLengthAndContent) {
    const std::array<std::uint8_t, 3> abc{'a', 'b', 'c'};
    const std::array<std::uint8_t, 2> ab{'a', 'b'};
    const std::array<std::uint8_t, 3> abd{'a', 'b', 'd'};
    EXPECT_TRUE(constantTimeEqual(abc, abc));
    EXPECT_FALSE(constantTimeEqual(abc, ab));  // a prefix is not equal
    EXPECT_FALSE(constantTimeEqual(ab, abc));
    EXPECT_FALSE(constantTimeEqual(abc, abd));
    // Two empty spans count as equal, even though they have no data pointer.
    EXPECT_TRUE(constantTimeEqual({}, {}));
    EXPECT_FALSE(SecretBytes(std::string_view("ab")) == SecretBytes(std::string_view("abc")));
    EXPECT_TRUE(SecretBytes(std::string_view("abc")) == SecretBytes(std::string_view("abc")));
}

}  // namespace
}  // namespace velthor::base
