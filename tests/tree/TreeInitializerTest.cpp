/*
 * Feeds small in-memory streams to the tree initializer and checks which nodes it creates, which
 * samples it counts and what state it leaves behind. Initialize reads a record, asks the filter,
 * walks down to the cell at the chosen depth, creating children on the way, and hands the node to
 * an accumulator whose verdict decides whether the sample counts. Meanwhile the space root acts as
 * a root of its own, so many tests end by checking that it is back under its parent. The ingestion
 * tests run the same path with the pipeline's accumulator, which merges the samples of one node
 * into one record.
 */
#include "SampleTestUtilities.h"
#include "reconstructor/SampleAccumulator.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <tuple>
#include <set>
#include <stdexcept>
#include <string>

namespace Velmora
{
namespace
{
using Reconstructor::Poisson::ReadSamplesIntoTree;
using Reconstructor::Poisson::SampleAccumulator;
using SampleTest::Initializer;
using SampleTest::Node;
using SampleTest::OrientedStream;
using SampleTest::Point3;
using SampleTest::Sample;
using SampleTest::Tree;

// Ordered comparisons with NaN are false, so a range check drops it only if it asks whether a
// value is inside, not whether it is outside.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Accepts every sample.
struct AcceptAll
{
    bool operator()(const Point3 &, const Point3 &) const { return true; }
};

// Collects the nodes it is called with; returns `accept`.
struct NodeCollector
{
    // Borrowed, not owned: copies of the collector append to the same vector, and the const call
    // operator can still add to it.
    std::vector<Node *> *nodes;
    bool accept = true;
    bool operator()(Node *node, const Point3 &, Point3 &) const
    {
        // Recorded before the verdict is returned, so the list also holds the nodes of samples
        // that are then not counted.
        nodes->push_back(node);
        return accept;
    }
};

Initializer::NodeInitializer NodeInitializerOf(Tree &tree)
{
    return Initializer::NodeInitializer(tree.nodeInitializer);
}

// The local depth and offsets of a node.
std::array<int, 4> LocalKeyOf(const Tree &tree, const Node *node)
{
    // Local values are counted from the space root: a node at global depth 4 has local depth 3,
    // since depthOffset is 1.
    int d, off[3];
    tree._localDepthAndOffset(node, d, off);
    return {d, off[0], off[1], off[2]};
}

// The space root is back in place: global depth 1, offset (1, 1, 1), child 7 of the root.
void ExpectSpaceRootRestored(const Tree &tree)
{
    // Catches a space root left detached or with its depth and offsets still zeroed, which would
    // shift all later conversions between local and global depth.
    EXPECT_EQ(tree.spaceRoot->parent(), &tree.root);
    EXPECT_EQ(tree.spaceRoot->depth, 1);
    for (int a = 0; a < 3; a++) EXPECT_EQ(tree.spaceRoot->offset[a], 1);
    EXPECT_EQ(tree.depthOffset, 1);
}
} // namespace

TEST(TreeInitializer, EmptyStreamCreatesNothingAndRewinds)
{
    Tree tree;
    OrientedStream stream;
    std::vector<Node *> nodes;
    const size_t count = Initializer::Initialize(*tree.spaceRoot, stream, Point3(), 4, tree._nodeAllocator(0),
                                                 NodeInitializerOf(tree), AcceptAll(), NodeCollector{&nodes});
    EXPECT_EQ(count, 0u);
    // The root and its eight children, one of them the space root, are there before any sample is
    // read; an empty stream adds none.
    EXPECT_EQ(tree.allNodes(), 9u);
    EXPECT_EQ(stream.resets, 1u);
    ExpectSpaceRootRestored(tree);
}

TEST(TreeInitializer, SamplesLandInTheCellThatHoldsThem)
{
    // A coordinate on a centre plane goes to the lower child: local offset ceil(2^d x) - 1, at least 0.
    struct Case
    {
        Point3 position;
        std::array<int, 3> offsets;
    };
    // At depth 3 a coordinate is scaled by 8: 0.3 gives 2.4, rounded up to 3, less one is 2. 0.125
    // gives exactly 1 and so lands in cell 0, below the plane, and 1 gives 8 and lands in the last
    // cell, 7. For 0 the formula yields -1, which is raised to 0.
    const Case cases[] = {
        {Point3(1, 1, 1), {7, 7, 7}},
        {Point3(0.5f, 0.5f, 0.5f), {3, 3, 3}},
        {Point3(0, 0, 0), {0, 0, 0}},
        {Point3(0.3f, 0.8f, 0.125f), {2, 6, 0}},
        {Point3(0.625f, 0.0625f, 1), {4, 0, 7}},
    };
    for (const Case &c : cases)
    {
        Tree tree;
        OrientedStream stream;
        stream.records.emplace_back(c.position, Point3(0, 0, 1));
        std::vector<Node *> nodes;
        EXPECT_EQ(Initializer::Initialize(*tree.spaceRoot, stream, Point3(), 3, tree._nodeAllocator(0),
                                          NodeInitializerOf(tree), AcceptAll(), NodeCollector{&nodes}),
                  1u);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(LocalKeyOf(tree, nodes[0]), (std::array<int, 4>{3, c.offsets[0], c.offsets[1], c.offsets[2]}));
        // Each of the three levels splits one node, and a split creates all eight children, not
        // just the one on the path: 9 + 24 = 33.
        EXPECT_EQ(tree.allNodes(), 9u + 3 * 8);
        ExpectSpaceRootRestored(tree);
    }
    // At the first level (0.5, 0.5, 0.5) goes to child 0, (1, 1, 1) to child 7.
    Tree tree;
    OrientedStream stream;
    stream.records.emplace_back(Point3(0.5f, 0.5f, 0.5f), Point3(0, 0, 1));
    stream.records.emplace_back(Point3(1, 1, 1), Point3(0, 0, 1));
    std::vector<Node *> nodes;
    Initializer::Initialize(*tree.spaceRoot, stream, Point3(), 1, tree._nodeAllocator(0), NodeInitializerOf(tree),
                            AcceptAll(), NodeCollector{&nodes});
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0], tree.spaceRoot->children + 0);
    EXPECT_EQ(nodes[1], tree.spaceRoot->children + 7);
}

TEST(TreeInitializer, SkipsSamplesOutsideTheUnitCube)
{
    // Each point has a single bad coordinate, and together they cover all three axes, so a check
    // that leaves out an axis or a bound lets one through.
    const Point3 outside[] = {Point3(-0.0001f, 0.5f, 0.5f), Point3(0.5f, 1.0001f, 0.5f), Point3(0.5f, 0.5f, NaN),
                              Point3(std::numeric_limits<float>::infinity(), 0.5f, 0.5f)};
    Tree tree;
    OrientedStream stream;
    for (const Point3 &p : outside) stream.records.emplace_back(p, Point3(0, 0, 1));
    std::vector<Node *> nodes;
    EXPECT_EQ(Initializer::Initialize(*tree.spaceRoot, stream, Point3(), 3, tree._nodeAllocator(0),
                                      NodeInitializerOf(tree), AcceptAll(), NodeCollector{&nodes}),
              0u);
    EXPECT_TRUE(nodes.empty());
    // The rejected points must be dropped before the walk down, or the tree would have grown.
    EXPECT_EQ(tree.allNodes(), 9u);
}

TEST(TreeInitializer, FilterAndAccumulatorDecideWhatCounts)
{
    Tree tree;
    OrientedStream stream;
    // The third normal component alternates between 0 and 1, so the filter passes records 1, 3 and
    // 5.
    for (int i = 0; i < 6; i++) stream.records.emplace_back(Point3(0.1f * i, 0.5f, 0.5f), Point3(0, 0, float(i % 2)));
    std::vector<Node *> nodes;
    // The filter sees copies: changing them does not reach the accumulator.
    auto filter = [](Point3 position, Point3 normal)
    {
        // The verdict is taken first, because the next line overwrites the component it depends
        // on.
        const bool accept = normal[2] != 0;
        position[0] = normal[2] = -1;
        return accept;
    };
    EXPECT_EQ(Initializer::Initialize(*tree.spaceRoot, stream, Point3(), 2, tree._nodeAllocator(0),
                                      NodeInitializerOf(tree), filter, NodeCollector{&nodes}),
              3u);
    EXPECT_EQ(nodes.size(), 3u);
    nodes.clear();
    // The first run rewound the stream, so the same six records are read again. The accumulator is
    // still called for the three that pass the filter, but it refuses them and the count is 0.
    EXPECT_EQ(Initializer::Initialize(*tree.spaceRoot, stream, Point3(), 2, tree._nodeAllocator(0),
                                      NodeInitializerOf(tree), filter, NodeCollector{&nodes, false}),
              0u);
    EXPECT_EQ(nodes.size(), 3u);
}

TEST(TreeInitializer, DepthFunctionChoosesTheDepthPerSample)
{
    Tree tree;
    OrientedStream stream;
    stream.records.emplace_back(Point3(0.2f, 0.2f, 0.2f), Point3(0, 0, 1));
    stream.records.emplace_back(Point3(0.7f, 0.7f, 0.7f), Point3(0, 0, 1));
    std::vector<Node *> nodes;
    // Depth 0 keeps a sample in the space root itself. The other sample goes to depth 2, where 0.7
    // times 4 is 2.8, rounded up to 3, less one: offset 2 on each axis.
    const std::function<int(const Point3 &)> depth = [](const Point3 &p) { return p[0] < 0.5f ? 0 : 2; };
    EXPECT_EQ(Initializer::Initialize(*tree.spaceRoot, stream, Point3(), depth, tree._nodeAllocator(0),
                                      NodeInitializerOf(tree), AcceptAll(), NodeCollector{&nodes}),
              2u);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0], tree.spaceRoot);
    EXPECT_EQ(LocalKeyOf(tree, nodes[1]), (std::array<int, 4>{2, 2, 2, 2}));
    ExpectSpaceRootRestored(tree);
}

TEST(TreeInitializer, AnExceptionRestoresTheRootAndRewindsTheStream)
{
    Tree tree;
    OrientedStream stream;
    stream.records.emplace_back(Point3(0.9f, 0.1f, 0.9f), Point3(0, 0, 1));
    stream.records.emplace_back(Point3(0.1f, 0.1f, 0.1f), Point3(0, 0, 1));
    size_t calls = 0;
    auto failing = [&](Node *, const Point3 &, Point3 &) -> bool
    {
        // The first sample goes through and leaves its nodes in the tree; the throw comes with the
        // second, in the middle of the run.
        if (++calls == 2) throw std::runtime_error("stop");
        return true;
    };
    EXPECT_THROW(Initializer::Initialize(*tree.spaceRoot, stream, Point3(), 3, tree._nodeAllocator(0),
                                         NodeInitializerOf(tree), AcceptAll(), failing),
                 std::runtime_error);
    // The rewind happens on the way out of the failed call too, and just once.
    EXPECT_EQ(stream.resets, 1u);
    ExpectSpaceRootRestored(tree);
    // The nodes created during the call carry their true depths and offsets.
    const Node *leaf = tree.leaf(Point3(0.9f, 0.1f, 0.9f));
    // 0.9 times 8 is 7.2 and gives offset 7; 0.1 times 8 is 0.8 and gives 0.
    EXPECT_EQ(LocalKeyOf(tree, leaf), (std::array<int, 4>{3, 7, 0, 7}));
    // One more than the local depth. A node that had kept the depth counted from the detached
    // space root would show 3 here.
    EXPECT_EQ(leaf->depth, 4);

    // Calling an empty std::function throws std::bad_function_call, so this failure comes from
    // choosing the depth, before the accumulator has a node to receive.
    const std::function<int(const Point3 &)> noDepth;
    // Sets the position directly, so the rewind counter is not touched. The call counter already
    // stands at 2, so the accumulator could not throw its own exception again.
    stream.next = 0;
    EXPECT_THROW(Initializer::Initialize(*tree.spaceRoot, stream, Point3(), noDepth, tree._nodeAllocator(0),
                                         NodeInitializerOf(tree), AcceptAll(), failing),
                 std::bad_function_call);
    ExpectSpaceRootRestored(tree);
}

TEST(TreeInitializer, RefineCompletesTheSubtreeToTheDepth)
{
    Tree tree;
    auto all = [](int, int *) { return true; };
    EXPECT_EQ(Initializer::Refine(*tree.spaceRoot, 0, all, tree._nodeAllocator(0), NodeInitializerOf(tree)), 0u);
    // Eight nodes at depth 1 and 64 at depth 2.
    EXPECT_EQ(Initializer::Refine(*tree.spaceRoot, 2, all, tree._nodeAllocator(0), NodeInitializerOf(tree)), 72u);
    // Existing children are not counted again.
    EXPECT_EQ(Initializer::Refine(*tree.spaceRoot, 2, all, tree._nodeAllocator(0), NodeInitializerOf(tree)), 0u);
    ExpectSpaceRootRestored(tree);

    // The predicate sees depths and offsets counted from the re-rooted node, and never the maximum depth.
    std::set<std::array<int, 4>> asked;
    auto lowerCorner = [&](int depth, int *offset)
    {
        // The set drops repeats, so its size counts distinct nodes that were asked about.
        asked.insert({depth, offset[0], offset[1], offset[2]});
        // Accepts just the corner node of each depth. This works because offsets start at 0 below
        // the space root; in global offsets that corner lies at 1 << depth and would not match.
        return offset[0] == 0 && offset[1] == 0 && offset[2] == 0;
    };
    // The corner nodes of depths 2 and 3 are split, eight new nodes each; the splits above them
    // already exist.
    EXPECT_EQ(Initializer::Refine(*tree.spaceRoot, 4, lowerCorner, tree._nodeAllocator(0), NodeInitializerOf(tree)),
              16u);
    // The space root, then eight nodes at each of depths 1 to 3. Depth 2 already holds 64 nodes,
    // but a refused node is not descended into, so just the corner's children are asked about
    // there.
    EXPECT_EQ(asked.size(), 1u + 8 + 8 + 8);
    for (const auto &key : asked) EXPECT_LT(key[0], 4);
    EXPECT_TRUE(asked.count({3, 0, 0, 0}));
}

TEST(FEMTree, ResetIndicesNumbersTheWholeTreeInPreOrder)
{
    Tree tree;
    std::mt19937 rng(7);
    TreeTest::RefineRandomly(*tree.spaceRoot, 5, 2, 0.3, rng, tree._nodeAllocator(0), tree.nodeInitializer);
    // Taken before the renumbering, so the expected order does not depend on the indices under
    // test.
    const std::vector<Node *> nodes = TreeTest::PreOrder(tree.root);
    for (Node *node : nodes) node->nodeData.flags = FEMTreeNodeData::GhostChildrenFlag | FEMTreeNodeData::MarkFlag;
    // The argument is a mask of the flags to keep: 0xFF leaves both flags set, while the narrower
    // mask below clears MarkFlag.
    tree.resetIndices(0xFF);
    for (size_t i = 0; i < nodes.size(); i++)
    {
        EXPECT_EQ(nodes[i]->nodeData.nodeIndex, static_cast<int>(i));
        EXPECT_EQ(nodes[i]->nodeData.flags, FEMTreeNodeData::GhostChildrenFlag | FEMTreeNodeData::MarkFlag);
    }
    EXPECT_EQ(tree.root.nodeData.nodeIndex, 0);
    EXPECT_EQ(tree.root.children[0].nodeData.nodeIndex, 1);
    // The counter ends one past the last index, so nodes created afterwards continue the
    // numbering.
    EXPECT_EQ(tree.nodeCounter, static_cast<int>(nodes.size()));
    tree.resetIndices(FEMTreeNodeData::GhostChildrenFlag);
    for (Node *node : nodes) EXPECT_EQ(node->nodeData.flags, FEMTreeNodeData::GhostChildrenFlag);
}

// --- Sample ingestion with the pipeline's accumulator ---

TEST(SampleIngestion, MergesTheSamplesOfOneNodeIntoOneRecord)
{
    for (const bool confidence : {false, true})
    {
        Tree tree;
        OrientedStream stream;
        // Two samples in one cell of depth 2, one elsewhere; normals of length 2, 0.001 and 3.
        stream.records.emplace_back(Point3(0.1f, 0.1f, 0.1f), Point3(0, 0, 2));
        // Placed between the two samples that share a cell, so merging has to find the earlier
        // record again. Records come in the order in which their nodes first occur, which makes
        // this one the second.
        stream.records.emplace_back(Point3(0.7f, 0.7f, 0.7f), Point3(0, 0.003f, 0));
        stream.records.emplace_back(Point3(0.2f, 0.15f, 0.05f), Point3(0, 0.001f, 0));
        std::vector<Sample> samples;
        std::vector<NodeSampleData<3, float>> data;
        EXPECT_EQ(ReadSamplesIntoTree(tree, stream, 2, confidence, samples, data), 3u);
        ASSERT_EQ(samples.size(), 2u);
        ASSERT_EQ(data.size(), 2u);
        EXPECT_EQ(stream.resets, 1u);
        // With confidence a sample weighs the length of its normal, without it 1. The shared cell
        // thus weighs 2.001 or 2, and its mean x is about 0.10005 or 0.15.
        const float w0 = confidence ? 2 : 1, w1 = confidence ? 0.003f : 1, w2 = confidence ? 0.001f : 1;
        EXPECT_EQ(LocalKeyOf(tree, samples[0].node), (std::array<int, 4>{2, 0, 0, 0}));
        EXPECT_FLOAT_EQ(samples[0].sample.weight, w0 + w2);
        // The record holds weighted sums; value() gives the weighted mean position.
        const Point3 mean = samples[0].sample.value();
        EXPECT_FLOAT_EQ(mean[0], (0.1f * w0 + 0.2f * w2) / (w0 + w2));
        EXPECT_FLOAT_EQ(mean[1], (0.1f * w0 + 0.15f * w2) / (w0 + w2));
        // The sum of the weighted unit normals.
        const Point3 normal = data[0].get<0>();
        // The two normals point along different axes, so each component shows the share of one
        // sample: (0, 0.001, 2) with confidence and (0, 1, 1) without.
        EXPECT_FLOAT_EQ(normal[1], w2);
        EXPECT_FLOAT_EQ(normal[2], w0);
        EXPECT_FLOAT_EQ(samples[1].sample.weight, w1);
        EXPECT_FLOAT_EQ(data[1].get<0>()[1], w1);
    }
}

TEST(SampleIngestion, DropsZeroAndNonFiniteNormalsAndPointsOutsideTheCube)
{
    Tree tree;
    OrientedStream stream;
    const float big = 1e30f;
    stream.records.emplace_back(Point3(0.5f, 0.5f, 0.5f), Point3(0, 0, 0));
    stream.records.emplace_back(Point3(0.5f, 0.5f, 0.5f), Point3(big, big, big));
    stream.records.emplace_back(Point3(0.5f, 0.5f, 0.5f), Point3(NaN, 0, 1));
    stream.records.emplace_back(Point3(1.0001f, 0.5f, 0.5f), Point3(0, 0, 1));
    stream.records.emplace_back(Point3(NaN, 0.5f, 0.5f), Point3(0, 0, 1));
    std::vector<Sample> samples;
    std::vector<NodeSampleData<3, float>> data;
    // A normal whose square overflows a float is long, not infinite: only it is kept, weighing its length.
    EXPECT_EQ(ReadSamplesIntoTree(tree, stream, 4, true, samples, data), 1u);
    ASSERT_EQ(samples.size(), 1u);
    ASSERT_EQ(data.size(), 1u);
    // About 1.7e30, well within a float, although the squares of the components are not.
    const float length = std::sqrt(3.f) * big;
    EXPECT_FLOAT_EQ(samples[0].sample.weight, length);
    // The unit normal times its length gives back the normal that was read.
    for (int d = 0; d < 3; d++) EXPECT_FLOAT_EQ(data[0].get<0>()[d], big);
    ExpectSpaceRootRestored(tree);
}

TEST(SampleIngestion, AddsExtraDataWithTheSampleWeight)
{
    // Colours.
    {
        Tree tree;
        SampleTest::VectorStream<Point3, Point3, Point3> stream;
        stream.records.emplace_back(Point3(0.1f, 0.1f, 0.1f), Point3(0, 0, 2), Point3(1, 2, 3));
        stream.records.emplace_back(Point3(0.12f, 0.1f, 0.1f), Point3(0, 0, 1), Point3(3, 2, 1));
        std::vector<Sample> samples;
        std::vector<NodeSampleData<3, float, Point3>> data;
        EXPECT_EQ(ReadSamplesIntoTree(tree, stream, 3, true, samples, data, Point3()), 2u);
        ASSERT_EQ(data.size(), 1u);
        // Weights 2 and 1: 2 * (1, 2, 3) + (3, 2, 1) = (5, 6, 7). The sum is kept, not divided by
        // the weight.
        EXPECT_EQ(data[0].get<1>().get<0>(), Point3(5, 6, 7));
        EXPECT_EQ(data[0].get<0>(), Point3(0, 0, 3));
    }
    // Values of run-time dimension; another dimension throws.
    {
        Tree tree;
        SampleTest::VectorStream<Point3, Point3, Point<float>> stream;
        Point<float> a(2), b(2), c(3);
        a[0] = 1, a[1] = 2, b[0] = 10, b[1] = 20;
        stream.records.emplace_back(Point3(0.1f, 0.1f, 0.1f), Point3(0, 0, 1), a);
        stream.records.emplace_back(Point3(0.11f, 0.1f, 0.1f), Point3(0, 0, 1), b);
        std::vector<Sample> samples;
        std::vector<NodeSampleData<3, float, Point<float>>> data;
        // The last argument is the pattern for the extra value and sets its dimension, 2.
        // Confidence is off, so both values are added with weight 1.
        EXPECT_EQ(ReadSamplesIntoTree(tree, stream, 3, false, samples, data, Point<float>(2)), 2u);
        ASSERT_EQ(data.size(), 1u);
        const Point<float> &sum = data[0].get<1>().get<0>();
        ASSERT_EQ(sum.dim(), 2u);
        EXPECT_EQ(sum[0], 11.f);
        EXPECT_EQ(sum[1], 22.f);

        // 0.11 times 8 is still below 1, so this record falls into the same cell, and its three
        // components meet a sum of two.
        stream.records.emplace_back(Point3(0.1f, 0.11f, 0.1f), Point3(0, 0, 1), c);
        std::string message;
        try
        {
            ReadSamplesIntoTree(tree, stream, 3, false, samples, data, Point<float>(2));
        }
        catch (const Exception &e)
        {
            message = e.what();
        }
        EXPECT_NE(message.find("Dimensions don't match: "), std::string::npos) << message;
        ExpectSpaceRootRestored(tree);
        // One rewind from the call that succeeded and one from the call that threw.
        EXPECT_EQ(stream.resets, 2u);
    }
}

// The records of the pipeline's accumulator, as the initializer builds them and as giving every sample to it
// when read (in stream order, each from a walk down from the root) builds them.
struct IngestedRecords
{
    Tree tree;
    std::vector<Sample> samples;
    std::vector<NodeSampleData<3, float>> data;
    std::vector<int> nodeToSample;
    size_t count = 0;
    // Declared last because it is built from the vectors above and fills them during ingestion. It
    // refers to this object's members, so a copy of the struct would keep writing into the
    // original.
    SampleAccumulator<3, float> accumulator{true, nodeToSample, samples, data};
};

// The children taken from the space root down to a node (deep offsets do not fit the node's offset type).
std::vector<int> PathOf(const Tree &tree, const Node *node)
{
    std::vector<int> path;
    // The pointer difference to the parent's children is the child number, 0 to 7. The walk goes
    // upwards, so each number is put in front; the space root has an empty path. The node must lie
    // at or below the space root, or the loop runs past the top.
    for (; node != tree.spaceRoot; node = node->parent())
        path.insert(path.begin(), static_cast<int>(node - node->parent()->children));
    return path;
}

void IngestStream(IngestedRecords &out, const std::vector<std::tuple<Point3, Point3>> &records,
                  const std::function<int(const Point3 &)> &depth)
{
    OrientedStream stream;
    stream.records = records;
    // The accumulator is the struct's own member, so its results can be read from out afterwards.
    out.count = Initializer::Initialize(*out.tree.spaceRoot, stream, Point3(), depth, out.tree._nodeAllocator(0),
                                        NodeInitializerOf(out.tree), Reconstructor::Poisson::SampleFilter<3, float>(),
                                        out.accumulator);
}

void IngestOneByOne(IngestedRecords &out, const std::vector<std::tuple<Point3, Point3>> &records,
                    const std::function<int(const Point3 &)> &depth)
{
    // Puts the space root in the detached state that Initialize also works in, and restores it at
    // the end of the scope; _FindNode counts its depths from there.
    Initializer::_RootScope scope(*out.tree.spaceRoot);
    for (const auto &record : records)
    {
        // Copies, since the accumulator takes the data by mutable reference and the caller's
        // records are used for further runs.
        Point3 position = std::get<0>(record), normal = std::get<1>(record);
        Node *node = Initializer::_FindNode(*out.tree.spaceRoot, position, depth(position), out.tree._nodeAllocator(0),
                                            NodeInitializerOf(out.tree));
        // The node is null for a position outside the cube. The sample filter is not applied on
        // this path, so the two paths agree only for records whose normals the filter would pass.
        if (node && out.accumulator(node, position, normal)) out.count++;
    }
}

TEST(SampleIngestion, InterleavedSamplesGiveTheRecordsOfStreamOrder)
{
    // Samples of a few cells arrive interleaved with scattered ones; some lie on cell planes (which go to the
    // lower child), some outside the cube. Depths 21 and 22 are the last whose path fits a 64-bit key and the
    // first that does not.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uniform(0, 1);
    const Point3 anchors[] = {Point3(0.5f, 0.5f, 0.5f), Point3(0.25f, 0.75f, 0.375f), Point3(0.1f, 0.2f, 0.3f),
                              Point3(0.9f, 0.9f, 0.1f), Point3(0.7f, 0.3f, 0.6f), Point3(0.45f, 0.5f, 0.55f)};
    std::vector<std::tuple<Point3, Point3>> records;
    for (int i = 0; i < 3000; i++)
    {
        // The third component is at least 0.1, so no normal is zero and the filter has none to
        // drop.
        const Point3 normal(uniform(rng) - 0.5f, uniform(rng) - 0.5f, 2 * uniform(rng) + 0.1f);
        // Two of three records go to the six anchors, about 330 to each, and the other thousand
        // are scattered.
        if (i % 3)
            records.emplace_back(anchors[rng() % (sizeof(anchors) / sizeof(anchors[0]))], normal);
        else
            records.emplace_back(Point3(uniform(rng), uniform(rng), uniform(rng)), normal);
    }
    records.emplace_back(Point3(1.5f, 0.5f, 0.5f), Point3(0, 0, 1));
    records.emplace_back(Point3(0.5f, NaN, 0.5f), Point3(0, 0, 1));
    // Shuffled after the two outside points were added, so these can turn up anywhere among the
    // others.
    std::shuffle(records.begin(), records.end(), rng);

    struct Case
    {
        const char *name;
        std::function<int(const Point3 &)> depth;
    };
    // A level of the path takes 3 bits: 21 levels need 63 and fit, 22 need 66 and do not. The last
    // case mixes both kinds in one run and also puts records on nodes that have deeper samples
    // below them, such as the space root itself.
    const Case cases[] = {
        {"depth 6", [](const Point3 &) { return 6; }},
        {"depth 21", [](const Point3 &) { return 21; }},
        {"depth 22", [](const Point3 &) { return 22; }},
        {"depths 0, 3, 21 and 22 by position",
         [](const Point3 &p) { return p[0] < 0.3f ? 0 : p[0] < 0.5f ? 3 : p[0] < 0.8f ? 21 : 22; }},
    };
    // The records are summed by node on the pool's threads: any thread count gives the same.
    std::vector<TestSupport::PoolConfig> configs = TestSupport::ThreadedConfigs;
    configs.insert(configs.begin(), TestSupport::SerialConfig);
    for (const TestSupport::PoolConfig &config : configs)
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(config.threads);
            IngestedRecords streamed, reference;
            {
                // The settings hold for the streamed run alone; the reference is built after this
                // scope has ended.
                TestSupport::PoolSettings pool(config);
                IngestStream(streamed, records, c.depth);
            }
            IngestOneByOne(reference, records, c.depth);
            EXPECT_EQ(streamed.count, reference.count);
            // Siblings created by the splits count too, so this shows that both ways split the
            // same number of nodes.
            EXPECT_EQ(streamed.tree.allNodes(), reference.tree.allNodes());
            ExpectSpaceRootRestored(streamed.tree);
            ASSERT_EQ(streamed.samples.size(), reference.samples.size());
            ASSERT_EQ(streamed.data.size(), reference.data.size());
            for (size_t i = 0; i < streamed.samples.size(); i++)
            {
                // Same node, and sums added in the same order: equal to the last bit.
                EXPECT_EQ(PathOf(streamed.tree, streamed.samples[i].node),
                          PathOf(reference.tree, reference.samples[i].node))
                    << "record " << i;
                EXPECT_EQ(streamed.samples[i].sample.data, reference.samples[i].sample.data) << "record " << i;
                EXPECT_EQ(streamed.samples[i].sample.weight, reference.samples[i].sample.weight) << "record " << i;
                EXPECT_EQ(streamed.data[i].get<0>(), reference.data[i].get<0>()) << "record " << i;
            }
        }
}

TEST(SampleIngestion, AStreamBecomesOneRecordPerOccupiedNodeWithDenseIndices)
{
    constexpr int Depth = 5;
    Tree tree;
    OrientedStream stream;
    // The radius stays between 0.295 and 0.305 around the centre, so every sample lies inside the
    // cube and all 5000 are counted.
    stream.records = SampleTest::SphereSamples(5000, 11);
    std::vector<Sample> samples;
    std::vector<NodeSampleData<3, float>> data;
    EXPECT_EQ(ReadSamplesIntoTree(tree, stream, Depth, false, samples, data), 5000u);
    ASSERT_EQ(samples.size(), data.size());

    std::set<Node *> recordNodes;
    float weights = 0;
    for (size_t i = 0; i < samples.size(); i++)
    {
        const Sample &sample = samples[i];
        // The insertion fails for a node seen before, which would mean two records for one node.
        EXPECT_TRUE(recordNodes.insert(sample.node).second);
        EXPECT_EQ(tree._localDepth(sample.node), Depth);
        EXPECT_EQ(sample.node->children, nullptr);
        // A cell is convex, so the mean of the samples in it lies in the same cell, and looking it
        // up leads back to the record's node.
        EXPECT_EQ(tree.leaf(sample.sample.value()), sample.node);
        weights += sample.sample.weight;
        // confidence off: each sample adds its unit normal.
        EXPECT_LE(Point3::Length(data[i].get<0>()), sample.sample.weight * 1.0001f);
    }
    // Every weight is 1, and whole numbers of this size are exact in a float, so the sum can be
    // compared without a tolerance.
    EXPECT_EQ(weights, 5000.f);
    // Every sample's leaf has a record.
    for (const auto &record : stream.records) EXPECT_TRUE(recordNodes.count(tree.leaf(std::get<0>(record))));

    tree.resetIndices(0xFF);
    std::vector<int> indices;
    // Gathers the indices in the order of the walk; they match 0, 1, 2 and so on only if the
    // numbering follows that order without gaps.
    tree.root.processNodes([&](Node *node) { indices.push_back(node->nodeData.nodeIndex); });
    for (size_t i = 0; i < indices.size(); i++) EXPECT_EQ(indices[i], static_cast<int>(i));
    EXPECT_EQ(tree.nodeCounter, static_cast<int>(tree.allNodes()));
}
} // namespace Velmora
