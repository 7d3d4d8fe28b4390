#include "core/RankedIndexMap.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace Velmora
{
// Every key, and keys past the end, must read what a flat table holds, whatever the pattern of keys with a
// position (none, all, word edges, sparse, dense) and whether the map was built serially or threaded.
TEST(RankedIndexMap, ReadsWhatAFlatTableHolds)
{
    struct Case
    {
        const char *name;
        size_t keys;
        double share; // of keys with a position; 0 and 1 exactly none and all
        bool edges;   // only keys 63 and 64 of every 128
    };
    const Case cases[] = {
        {"no keys", 0, 0.5, false},        {"one key", 1, 1., false},
        {"a word, none set", 64, 0., false}, {"a word and one, all set", 65, 1., false},
        {"word edges", 1000, 0., true},      {"sparse", 200003, 0.07, false},
        {"dense", 200003, 0.9, false},
    };
    std::vector<TestSupport::PoolConfig> configs = TestSupport::ThreadedConfigs;
    configs.insert(configs.begin(), TestSupport::SerialConfig);
    std::mt19937_64 random(11);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<int> flat(c.keys, -1);
        size_t count = 0;
        std::bernoulli_distribution has(c.share);
        for (size_t k = 0; k < c.keys; k++)
            if (c.edges ? (k % 128 == 63 || k % 128 == 64) : has(random))
            {
                flat[k] = static_cast<int>(random() % 1000000);
                count++;
            }
        for (const TestSupport::PoolConfig &config : configs)
        {
            SCOPED_TRACE(config.threads);
            TestSupport::PoolSettings scope(config);
            const RankedIndexMap map = RankedIndexMap::Build(c.keys, [&](size_t k) { return flat[k]; });
            ASSERT_EQ(map.size(), c.keys);
            EXPECT_EQ(map.count(), count);
            for (size_t k = 0; k < c.keys; k++) ASSERT_EQ(map[k], flat[k]) << k;
            for (size_t k = c.keys; k < c.keys + 130; k++) ASSERT_EQ(map[k], -1) << k;
        }
    }
}
} // namespace Velmora
