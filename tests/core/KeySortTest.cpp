#include "core/KeySort.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace Velmora
{
namespace
{
// The order of a comparison sort that keeps equal keys in place: what the radix sort must give.
std::vector<KeyedIndex> Reference(std::vector<KeyedIndex> records)
{
    std::stable_sort(records.begin(), records.end(),
                     [](const KeyedIndex &a, const KeyedIndex &b) { return a.key < b.key; });
    return records;
}
} // namespace

// Keys that differ in one 11-bit digit only (the other digits are skipped), in every digit, in none, or
// repeat: each sorted as a stable comparison sort would, equal keys in their order, serially and threaded (the
// large inputs are split into several chunks, whose records of one digit must keep the chunks' order).
TEST(KeySort, SortsStablyWhicheverDigitsTheKeysDifferIn)
{
    struct Case
    {
        const char *name;
        uint64_t mask;  // the random bits a key may have
        uint64_t fixed; // bits every key has
        size_t count;
    };
    const Case cases[] = {
        {"lowest digit", 0x7FF, 0xABCD000000000000ull, 5000},
        {"highest digit", 0xFF80000000000000ull, 0x1234, 5000},
        {"every digit", ~uint64_t(0), 0, 5000},
        {"few distinct keys", 0x0003000000070000ull, 0, 5000},
        {"one key", 0, 0x00FF00FF00FF00FFull, 100},
        {"one record", ~uint64_t(0), 0, 1},
        {"no record", ~uint64_t(0), 0, 0},
        {"every digit, many records", ~uint64_t(0), 0, 300000},
        {"31-bit keys, many records", 0x7FFFFFFF, 0, 300000},
        {"few distinct keys, many records", 0x0000000300000801ull, 0, 300000},
    };
    std::vector<TestSupport::PoolConfig> configs = TestSupport::ThreadedConfigs;
    configs.insert(configs.begin(), TestSupport::SerialConfig);
    std::mt19937_64 random(7);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<KeyedIndex> input(c.count);
        for (size_t i = 0; i < c.count; i++) input[i] = {(random() & c.mask) | c.fixed, i};
        const std::vector<KeyedIndex> expected = Reference(input);
        for (const TestSupport::PoolConfig &config : configs)
        {
            SCOPED_TRACE(config.threads);
            TestSupport::PoolSettings scope(config);
            std::vector<KeyedIndex> records = input;
            SortByKey(records);
            ASSERT_EQ(records.size(), expected.size());
            for (size_t i = 0; i < records.size(); i++)
            {
                ASSERT_EQ(records[i].key, expected[i].key) << i;
                ASSERT_EQ(records[i].index, expected[i].index) << i;
            }
        }
    }
}
} // namespace Velmora
