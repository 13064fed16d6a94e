#include "crypto/recent_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <random>
#include <utility>

namespace velthor::crypto::detail {
namespace {

using Table = RecentTable<12, int>;
using Key = Table::Key;

// Keys of one group agree in the first nine bytes, all that the hash reads:
// they share their home in the index. The homes of groups 0, 1 and 2 are
// neighbours, so that their runs merge and interleave there.
Key keyOf(std::uint8_t group, std::uint16_t tail) {
    Key key{};
    key[1] = group;
    key[10] = static_cast<std::uint8_t>(tail >> 8);
    key[11] = static_cast<std::uint8_t>(tail);
    return key;
}

TEST(RecentTableTest, TheLeastRecentlyUsedEntryGoesFirstAndAReplacedValueTakesNoRoom) {
    Table table(3);
    table.insert(keyOf(1, 0), 10);
    table.insert(keyOf(2, 0), 20);
    table.insert(keyOf(3, 0), 30);
    EXPECT_EQ(table.find(keyOf(1, 0)), 10);  // now the most recent
    table.insert(keyOf(3, 0), 31);           // replaced in place, and most recent
    EXPECT_EQ(table.size(), 3U);
    table.insert(keyOf(4, 0), 40);  // the oldest, key 2, makes way
    EXPECT_EQ(table.size(), 3U);
    EXPECT_EQ(table.find(keyOf(2, 0)), std::nullopt);
    EXPECT_EQ(table.find(keyOf(1, 0)), 10);
    EXPECT_EQ(table.find(keyOf(3, 0)), 31);
    EXPECT_EQ(table.find(keyOf(4, 0)), 40);

    Table none(0);
    none.insert(keyOf(1, 0), 1);
    EXPECT_EQ(none.find(keyOf(1, 0)), std::nullopt);
    EXPECT_EQ(none.size(), 0U);
}

// Random finds and insertions over keys that collide in the index (three
// groups), against a plain list kept in recency order: every answer and every
// eviction agrees, which holds only if removing an entry from the middle of a
// run of colliding keys leaves each other key reachable.
TEST(RecentTableTest, EveryAnswerMatchesAPlainRecencyListWhenKeysCollide) {
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{5}, std::size_t{16}}) {
        Table table(capacity);
        std::list<std::pair<Key, int>> reference;  // most recent first
        std::mt19937 random(static_cast<unsigned>(capacity));
        for (int step = 0; step < 20000; ++step) {
            const Key key = keyOf(static_cast<std::uint8_t>(random() % 3), static_cast<std::uint16_t>(random() % 40));
            const auto found = std::find_if(reference.begin(), reference.end(),
                                            [&](const auto& entry) { return entry.first == key; });
            if (random() % 2 == 0) {
                const std::optional<int> expected =
                    found == reference.end() ? std::nullopt : std::optional<int>(found->second);
                ASSERT_EQ(table.find(key), expected) << "capacity " << capacity << ", step " << step;
                if (found != reference.end()) reference.splice(reference.begin(), reference, found);
            } else {
                table.insert(key, step);
                if (found != reference.end()) {
                    found->second = step;
                    reference.splice(reference.begin(), reference, found);
                } else {
                    reference.emplace_front(key, step);
                    if (reference.size() > capacity) reference.pop_back();
                }
                ASSERT_EQ(table.size(), reference.size());
            }
        }
        for (const auto& [key, value] : reference) EXPECT_EQ(table.find(key), value);
    }
}

}  // namespace
}  // namespace velthor::crypto::detail
