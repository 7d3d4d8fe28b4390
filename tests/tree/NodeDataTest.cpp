#include "SampleTestUtilities.h"
#include "tests/support/Thrown.h"
#include "tree/Atomic.h"
#include "tree/NodeData.h"
#include "tree/ProjectiveData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace Velmora
{
namespace
{
using ParameterPack::Pack;
using SampleTest::Node;
using SampleTest::Point3;
using SampleTest::Tree;
using TestSupport::ThrownReport;
using Designator = SampleTest::Initializer::GeometryNodeType;

// Free-standing nodes with the node indices 0 .. n - 1.
struct IndexedNodes
{
    std::vector<Node> nodes;
    explicit IndexedNodes(size_t n) : nodes(n)
    {
        for (size_t i = 0; i < n; i++) nodes[i].nodeData.nodeIndex = static_cast<int>(i);
    }
    Node *operator[](size_t i) { return &nodes[i]; }
};

} // namespace

TEST(DenseNodeData, InitDenseNodeDataHoldsOneZeroPerSortedNode)
{
    Tree tree;
    const auto empty = tree.initDenseNodeData(Pack<3, 3, 3>());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.data(), nullptr);
    const DenseNodeData<float, Pack<3, 3, 3>> emptyCopy(empty);
    EXPECT_EQ(emptyCopy.size(), 0u);
    EXPECT_EQ(emptyCopy.data(), nullptr);

    SampleTest::RefineSpaceRoot(tree, 2);
    std::vector<int> map;
    tree.sortedNodes.set(tree.root, map);
    auto values = tree.initDenseNodeData(Pack<6, 6, 6>());
    ASSERT_EQ(values.size(), static_cast<size_t>(tree.sortedNodes.size()));
    for (size_t i = 0; i < values.size(); i++) EXPECT_EQ(values[i], 0.f);
    values[3] = 7.f;
    const DenseNodeData<float, Pack<6, 6, 6>> copy(values);
    EXPECT_NE(copy.data(), values.data());
    EXPECT_EQ(copy[3], 7.f);
    DenseNodeData<float, Pack<6, 6, 6>> moved(std::move(values));
    EXPECT_EQ(moved[3], 7.f);
    EXPECT_EQ(values.size(), 0u);
}

TEST(DenseNodeData, LooksUpOnlyNodesInsideTheArray)
{
    IndexedNodes nodes(5);
    DenseNodeData<float, Pack<3, 3, 3>> data(4);
    data[nodes[2]] = 2.5f;
    EXPECT_EQ(data(nodes[2]), &data.data(2));
    EXPECT_EQ(*data(nodes[2]), 2.5f);
    EXPECT_EQ(data.index(nodes[3]), 3);
    // Index equal to the size, a ghost index and a null node.
    EXPECT_EQ(data(nodes[4]), nullptr);
    EXPECT_EQ(data.index(nodes[4]), -1);
    nodes[1]->nodeData.nodeIndex = -1;
    EXPECT_EQ(data(nodes[1]), nullptr);
    EXPECT_EQ(data.index(nodes[1]), -1);
    EXPECT_EQ(data(static_cast<const Node *>(nullptr)), nullptr);
    // Through the common base.
    _SparseOrDenseNodeData<float, Pack<3, 3, 3>> &base = data;
    EXPECT_EQ(base.size(), 4u);
    EXPECT_EQ(base(nodes[2]), &data.data(2));
}

TEST(DenseNodeData, RemapCopiesTheValuesOfValidOldIndices)
{
    DenseNodeData<Designator, Pack<0, 0, 0>> designators(3);
    designators[0] = Designator::INTERIOR;
    designators[1] = Designator::BOUNDARY;
    designators[2] = Designator::EXTERIOR;
    const int map[] = {2, -1, 0, 7, 1};
    designators._remapIndices(map, 5);
    ASSERT_EQ(designators.size(), 5u);
    const Designator expected[] = {Designator::EXTERIOR, Designator::UNDECIDED, Designator::INTERIOR,
                                   Designator::UNDECIDED, Designator::BOUNDARY};
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(designators[i], expected[i]) << i;
    designators._remapIndices(map, 0);
    EXPECT_EQ(designators.size(), 0u);
    EXPECT_EQ(designators.data(), nullptr);
}

TEST(SparseNodeData, GivesEachNodeOneValue)
{
    IndexedNodes nodes(12);
    SparseNodeData<Point3, Pack<6, 6, 6>> field;
    EXPECT_EQ(field(nodes[10]), nullptr);
    EXPECT_EQ(field.index(nodes[10]), -1);

    Point3 &value = field[nodes[10]];
    EXPECT_EQ(value, Point3());
    EXPECT_EQ(&field[nodes[10]], &value);
    EXPECT_EQ(field.size(), 1u);
    ASSERT_EQ(field.indices.size(), 11u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(field.indices[i], -1);
    EXPECT_EQ(field.index(nodes[10]), 0);
    EXPECT_EQ(field(nodes[10]), &value);
    EXPECT_EQ(&field.data(0), &value);

    // A later insertion with another default keeps the first value; new nodes get their default.
    EXPECT_EQ(&field._insert(nodes[10], Point3(1, 2, 3)), &value);
    EXPECT_EQ(field._insert(nodes[4], Point3(1, 2, 3)), Point3(1, 2, 3));
    EXPECT_EQ(field.index(nodes[4]), 1);

    // Nodes beyond the map, with a negative index, or null have no value.
    EXPECT_EQ(field(nodes[11]), nullptr);
    EXPECT_EQ(field.index(nodes[11]), -1);
    nodes[4]->nodeData.nodeIndex = -1;
    EXPECT_EQ(field(nodes[4]), nullptr);
    EXPECT_EQ(field.index(nodes[4]), -1);
    EXPECT_EQ(field(static_cast<const Node *>(nullptr)), nullptr);

    SparseNodeData<Point3, Pack<6, 6, 6>> moved(std::move(field));
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved(nodes[10]), &value);
    EXPECT_EQ(field.size(), 0u);
    EXPECT_EQ(field(nodes[10]), nullptr);
}

TEST(SparseNodeData, RemapChangesTheKeysNotTheValues)
{
    IndexedNodes nodes(4);
    SparseNodeData<float, Pack<0, 0, 0>> data;
    data[nodes[0]] = 10.f;
    data[nodes[3]] = 13.f;
    const float *old0 = data(nodes[0]);
    const int map[] = {3, -1, 0};
    data._remapIndices(map, 3);
    EXPECT_EQ(data.indices.size(), 3u);
    ASSERT_NE(data(nodes[0]), nullptr);
    EXPECT_EQ(*data(nodes[0]), 13.f);
    EXPECT_EQ(data(nodes[1]), nullptr);
    ASSERT_NE(data(nodes[2]), nullptr);
    EXPECT_EQ(*data(nodes[2]), 10.f);
    EXPECT_EQ(data(nodes[2]), old0);
    EXPECT_EQ(data(nodes[3]), nullptr);
    EXPECT_EQ(data.size(), 2u);
}

// The re-keyed map ends at the last node that has a value, wherever that lies among the chunks its search is
// split into (none, the first or last index of a chunk, the very last node), on one thread and on several.
TEST(SparseNodeData, RemapEndsTheMapAtTheLastNodeWithAValue)
{
    constexpr size_t NodeCount = 300000;
    const long long lastValued[] = {-1, 0, 65535, 65536, 150000, NodeCount - 1};
    IndexedNodes nodes(NodeCount);
    // The new order reverses the old one, so the last valued new index is the old index NodeCount - 1 - last.
    std::vector<int> map(NodeCount);
    for (size_t i = 0; i < NodeCount; i++) map[i] = static_cast<int>(NodeCount - 1 - i);
    for (unsigned int threads : {1u, 8u})
        for (const long long last : lastValued)
        {
            SCOPED_TRACE(last);
            SampleTest::PoolScope pool(threads);
            SparseNodeData<float, Pack<0, 0, 0>> data;
            // Values at old indices whose new indices are 0, 7 and `last`.
            for (const long long newIndex : {0LL, 7LL, last})
                if (newIndex >= 0 && newIndex <= last)
                    data[nodes[NodeCount - 1 - static_cast<size_t>(newIndex)]] = static_cast<float>(newIndex);
            data._remapIndices(map.data(), NodeCount);
            EXPECT_EQ(data.indices.size(), static_cast<uint64_t>(last + 1));
            for (const long long newIndex : {0LL, 7LL, last})
                if (newIndex >= 0 && newIndex <= last)
                {
                    ASSERT_NE(data(nodes[static_cast<size_t>(newIndex)]), nullptr);
                    EXPECT_EQ(*data(nodes[static_cast<size_t>(newIndex)]), static_cast<float>(newIndex));
                }
        }
}

TEST(SparseNodeData, ConcurrentInsertionsAgreeOnOneValuePerNode)
{
    constexpr size_t NodeCount = 2048, Rounds = 16;
    IndexedNodes nodes(NodeCount);
    SparseNodeData<float, Pack<6, 6, 6>> data;
    SampleTest::PoolScope pool(8);
    // Every round visits the nodes in its own order (odd multipliers permute 2^k nodes); each visit adds 1.
    ThreadPool::ParallelFor(0, NodeCount * Rounds,
                            [&](unsigned int, size_t i)
                            {
                                const size_t round = i / NodeCount;
                                const size_t node = (i % NodeCount) * (2 * round + 1) % NodeCount;
                                Atomic<float>::Add(data[nodes[node]], 1.f);
                            });
    ASSERT_EQ(data.size(), NodeCount);
    std::vector<bool> seen(NodeCount, false);
    for (size_t n = 0; n < NodeCount; n++)
    {
        const int index = data.index(nodes[n]);
        ASSERT_GE(index, 0);
        EXPECT_FALSE(seen[static_cast<size_t>(index)]);
        seen[static_cast<size_t>(index)] = true;
        EXPECT_EQ(data.data(static_cast<size_t>(index)), float(Rounds));
    }
}

// Values created with provisional numbers from several threads, over values held before: every node gets one
// value, the numbers the threads were given lead to the positions the index map publishes, the new values are
// dense after the old ones and hold the default; on one thread they are numbered as plain inserts would be.
TEST(SparseNodeData, ProvisionalInsertionsAreNumberedDensely)
{
    constexpr size_t NodeCount = 2048, Rounds = 8, Held = 6;
    using Data = SparseNodeData<float, Pack<6, 6, 6>>;
    for (const unsigned int threads : SampleTest::ThreadCounts())
    {
        SCOPED_TRACE(threads);
        SampleTest::PoolScope pool(threads);
        IndexedNodes nodes(NodeCount);
        Data data, plain;
        // Held before the pass: every 400th node, with value 7.
        for (size_t n = 0; n < NodeCount; n += 400) data._insert(nodes[n], 7.f);
        ASSERT_EQ(data.size(), Held);
        Data::_Provisional pass;
        data._beginProvisional(pass, ThreadPool::ThreadCount);
        // Every round visits the nodes in its own order; each visit notes the number it was given.
        std::vector<int> numbers(NodeCount * Rounds);
        ThreadPool::ParallelFor(0, NodeCount * Rounds,
                                [&](unsigned int thread, size_t i)
                                {
                                    const size_t round = i / NodeCount;
                                    const size_t node = (i % NodeCount) * (2 * round + 1) % NodeCount;
                                    numbers[i] = data._insertProvisional(nodes[node], thread, pass);
                                });
        data._numberProvisional(pass, 3.f);
        ASSERT_EQ(data.size(), NodeCount);
        std::vector<bool> seen(NodeCount, false);
        for (size_t i = 0; i < NodeCount * Rounds; i++)
        {
            const size_t round = i / NodeCount;
            const size_t node = (i % NodeCount) * (2 * round + 1) % NodeCount;
            ASSERT_EQ(static_cast<int>(pass.position(numbers[i])), data.index(nodes[node])) << i;
        }
        for (size_t n = 0; n < NodeCount; n++)
        {
            const int index = data.index(nodes[n]);
            ASSERT_GE(index, 0);
            EXPECT_FALSE(seen[static_cast<size_t>(index)]);
            seen[static_cast<size_t>(index)] = true;
            const bool held = n % 400 == 0;
            EXPECT_EQ(index < static_cast<int>(Held), held) << n;
            EXPECT_EQ(data.data(static_cast<size_t>(index)), held ? 7.f : 3.f) << n;
        }
        if (threads != 1) continue;
        // One thread: the positions plain inserts in the same order give.
        for (size_t n = 0; n < NodeCount; n += 400) plain._insert(nodes[n], 7.f);
        for (size_t i = 0; i < NodeCount * Rounds; i++)
            plain._insert(nodes[(i % NodeCount) * (2 * (i / NodeCount) + 1) % NodeCount], 3.f);
        for (size_t n = 0; n < NodeCount; n++) EXPECT_EQ(data.index(nodes[n]), plain.index(nodes[n])) << n;
    }
}

// A value whose copy fails while `Failing` is set, as an allocation or a copy may fail in the array's growth.
struct Fragile
{
    static inline bool Failing = false;
    float v = 0;
    Fragile() = default;
    explicit Fragile(float value) : v(value) {}
    Fragile(const Fragile &other) = default;
    Fragile &operator=(const Fragile &other)
    {
        if (Failing) throw std::runtime_error("copy failed");
        v = other.v;
        return *this;
    }
};

// A growth of the values that throws leaves the data as it was: nothing counted, the node without a value, and
// the next value numbered where it would have been.
TEST(SparseNodeData, FailedGrowthCountsNoValue)
{
    using Data = SparseNodeData<Fragile, Pack<0, 0, 0>>;
    struct Case
    {
        const char *name;
        std::function<void(Data &, IndexedNodes &, size_t)> create; // a value for node n
    };
    const Case cases[] = {
        {"insert", [](Data &data, IndexedNodes &nodes, size_t n) { data._insert(nodes[n], Fragile(2.f)); }},
        {"append",
         [](Data &data, IndexedNodes &nodes, size_t n)
         { data._appendInOrder(1, n + 1, [&](size_t) { return nodes[n]; }); }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        IndexedNodes nodes(64);
        Data data;
        // Grown one element at a time while small, so that the next value needs a growth.
        for (size_t n = 0; n < 5; n++) c.create(data, nodes, n);
        ASSERT_EQ(data.size(), 5u);
        ASSERT_EQ(data.values.size(), 5u);
        Fragile::Failing = true;
        EXPECT_THROW(c.create(data, nodes, 9), std::runtime_error);
        Fragile::Failing = false;
        EXPECT_EQ(data.size(), 5u);
        EXPECT_EQ(data.values.size(), 5u);
        EXPECT_EQ(data.index(nodes[9]), -1);
        c.create(data, nodes, 9);
        EXPECT_EQ(data.size(), 6u);
        EXPECT_EQ(data.index(nodes[9]), 5);
    }
}

// Values created by a numbered pass and by appending hold their own default, whether the array held their
// element before (filled by an earlier growth with another default) or grew for it; values held before keep theirs.
TEST(SparseNodeData, NewValuesHoldTheirDefaultOverSpareElements)
{
    constexpr size_t NodeCount = 400, Held = 40, Numbered = 100;
    using Data = SparseNodeData<float, Pack<0, 0, 0>>;
    for (const unsigned int threads : SampleTest::ThreadCounts())
    {
        SCOPED_TRACE(threads);
        SampleTest::PoolScope pool(threads);
        IndexedNodes nodes(NodeCount);
        Data data;
        for (size_t n = 0; n < Held; n++) data._insert(nodes[n], 7.f);
        // Growth in steps of an eighth leaves spare elements holding 7.
        ASSERT_GT(data.values.size(), Held);
        Data::_Provisional pass;
        data._beginProvisional(pass, ThreadPool::ThreadCount);
        ThreadPool::ParallelFor(Held, Held + Numbered, [&](unsigned int thread, size_t n)
                                { data._insertProvisional(nodes[n], thread, pass); });
        data._numberProvisional(pass, 3.f);
        data._insert(nodes[Held + Numbered], 5.f);
        const size_t appended = NodeCount - Held - Numbered - 1;
        data._appendInOrder(appended, NodeCount, [&](size_t i) { return nodes[Held + Numbered + 1 + i]; });
        ASSERT_EQ(data.size(), NodeCount);
        for (size_t n = 0; n < NodeCount; n++)
        {
            const float expected = n < Held ? 7.f : n < Held + Numbered ? 3.f : n == Held + Numbered ? 5.f : 0.f;
            ASSERT_NE(data(nodes[n]), nullptr) << n;
            EXPECT_EQ(*data(nodes[n]), expected) << n;
        }
    }
}

TEST(ProjectiveData, ValueDividesByTheWeightOrGivesAZeroRecord)
{
    const ProjectiveData<Point<float, 2>, float> weighted(Point<float, 2>(3, 6), 2);
    EXPECT_EQ(weighted.value(), (Point<float, 2>(1.5f, 3)));
    EXPECT_EQ((weighted * 2.f).weight, 4.f);
    EXPECT_EQ((weighted + weighted).value(), weighted.value());

    Point<float> values(3);
    values[0] = 1, values[1] = 2, values[2] = 3;
    const ProjectiveData<DirectSum<float, Point<float>>, float> unweighted{DirectSum<float, Point<float>>(values), 0};
    const Point<float> zero = unweighted.value().get<0>();
    ASSERT_EQ(zero.dim(), 3u);
    for (unsigned int i = 0; i < 3; i++) EXPECT_EQ(zero[i], 0.f);

    // A NaN weight is not 0: the data is divided by it.
    const ProjectiveData<Point<float, 2>, float> nan(Point<float, 2>(1, 1), std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(nan.value()[0]));
}

TEST(Atomic, ConcurrentAdditionsAreNotLost)
{
    constexpr size_t Count = 100000;
    float sum = 0;
    Point3 point;
    ProjectiveData<DirectSum<float, Point3>, float> record;
    SampleTest::PoolScope pool(8);
    ThreadPool::ParallelFor(0, Count,
                            [&](unsigned int, size_t)
                            {
                                Atomic<float>::Add(sum, 1.f);
                                Atomic<Point3>::Add(point, Point3(1, 2, 3));
                                Atomic<ProjectiveData<DirectSum<float, Point3>, float>>::Add(
                                    record, ProjectiveData<DirectSum<float, Point3>, float>(
                                                DirectSum<float, Point3>(Point3(0, 1, 0)), 0.5f));
                            });
    EXPECT_EQ(sum, float(Count));
    EXPECT_EQ(point, Point3(Count, 2 * Count, 3 * Count));
    EXPECT_EQ(record.weight, 0.5f * Count);
    EXPECT_EQ(record.data.get<0>(), Point3(0, Count, 0));
}

TEST(Atomic, RunTimeDimensionMismatchThrowsAfterTheWeight)
{
    using Record = ProjectiveData<DirectSum<float, Point<float>>, float>;
    Record dest{DirectSum<float, Point<float>>(Point<float>(2)), 1};
    const Record added{DirectSum<float, Point<float>>(Point<float>(3)), 4};
    const std::string message = ThrownReport([&] { Atomic<Record>::Add(dest, added); });
    EXPECT_NE(message.find("Sizes don't match: 2 != 3"), std::string::npos) << message;
    EXPECT_EQ(dest.weight, 5.f);
    EXPECT_EQ(dest.data.get<0>().dim(), 2u);
}
} // namespace Velmora
