/*
 * Checks how samples are spread into sparse fields over a tree: normals are splatted at a depth
 * chosen from the density, and colours are summed into the node of a sample and its ancestors.
 * Samples and their data run in parallel, and both store values already multiplied by the sample's
 * weight. The small tests compare a few samples with sums worked out by hand. The larger ones read
 * sphere samples into a new tree for each thread setting and compare with the serial run. Results
 * from different trees are matched by local depth and offsets, since node addresses differ between
 * them.
 */
#include "SampleTestUtilities.h"
#include "reconstructor/SampleAccumulator.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Velmora
{
namespace
{
using ParameterPack::Pack;
using SampleTest::Density;
using SampleTest::LocalNode;
using SampleTest::Node;
using SampleTest::Point3;
using SampleTest::Sample;
using SampleTest::Tree;
using TestSupport::ThrownReport;
using Key = Tree::DensityKey;
using LocalKey = std::array<int, 4>;
using PlainData = NodeSampleData<3, float>;
using NormalField = SparseNodeData<Point3, Pack<6, 6, 6>>;
using Stats = ProjectiveData<Point<float, 2>, float>;

const float Infinity = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Local depth and offsets name the same cell in any tree, which makes nodes of separately built
// trees comparable.
LocalKey LocalKeyOf(const Tree &tree, const Node *node)
{
    int d, off[3];
    tree._localDepthAndOffset(node, d, off);
    return {d, off[0], off[1], off[2]};
}

// The position is stored as a product with the weight. A weight of 0 or NaN would therefore
// destroy it, and tests that need such a weight set it afterwards.
Sample MakeSample(Node *node, const Point3 &position, float weight)
{
    Sample sample;
    sample.node = node;
    sample.sample = ProjectiveData<Point3, float>(position * weight, weight);
    return sample;
}

// Every node of the tree that has a value in the field, by local key.
template <typename Field>
std::map<LocalKey, typename std::remove_reference_t<decltype(std::declval<Field>().data(0))>> Entries(Tree &tree,
                                                                                                      Field &field)
{
    std::map<LocalKey, typename std::remove_reference_t<decltype(field.data(0))>> entries;
    // The walk starts at the root and not at spaceRoot, so a value stored outside the unit cube
    // would appear in the result too.
    tree.root.processNodes(
        [&](Node *node)
        {
            if (auto *value = field(node)) entries.emplace(LocalKeyOf(tree, node), *value);
        });
    return entries;
}

// Accepts the normal part of the record as it is, with the bias `bias`.
std::function<bool(PlainData, Point3 &, float &)> NormalWithBias(float bias)
{
    // The normal part of the record is the weighted sum, and it is passed on without being
    // normalized. The splatted field therefore grows with the sample's weight.
    return [bias](PlainData data, Point3 &normal, float &b)
    {
        normal = data.get<0>();
        b = bias;
        return true;
    };
}

// One sample of weight `weight` with normal `normal` at `position`, and an estimator of kernel depth 0 whose
// samplesPerNode equals the density at the position, so that the sample's density depth is exactly 0 and its
// area weight 1 / density: the bias alone chooses the splat depth.
struct OneSample
{
    Tree tree;
    Density density{0, 1.f};
    std::vector<Sample> samples;
    std::vector<PlainData> data;
    float areaWeight = 0;

    // The density is measured at the position first and then made the samplesPerNode of the same
    // estimator, so their ratio is 1. The area weight needed for the expected sums comes from the
    // same number.
    OneSample(const Point3 &position, const Point3 &normal, float weight)
    {
        density[tree.spaceRoot] = 2.f;
        Key key;
        key.set(1);
        const float c = tree._densityAt(density, tree.spaceRoot, position, key);
        density.samplesPerNode = c;
        areaWeight = 1.f / c;
        samples.push_back(MakeSample(tree.spaceRoot, position, weight));
        // The record holds the normal times the weight, matching the weighted position in the
        // sample.
        data.push_back(PlainData(normal * weight, DirectSum<float>()));
    }

    // Splatting can add nodes to the tree, so tests that need a fresh tree make a new object for
    // each run.
    NormalField splat(int minDepth, int maxDepth, float cutOff, float bias, Stats &stats)
    {
        return tree.setInterpolatedDataField(Point3(), Pack<6, 6, 6>(), samples, data, &density, minDepth, maxDepth,
                                             cutOff, stats, NormalWithBias(bias));
    }
};

} // namespace

// --- Interpolated data field ---

TEST(InterpolatedDataField, TheBiasedDensityDepthChoosesTheSplatDepth)
{
    // One setting of the depth limits, the cut-off and the bias, which here equals the depth
    // before limiting, together with the expected depth.
    struct Case
    {
        int minDepth, maxDepth;
        float cutOff, bias;
        int splatDepth; // -1: not splatted
    };
    // A fractional depth is rounded up, so 7.25 gives 8, and then limited to the given range: 9.5
    // gives 8 and 1.5 gives 2. The cut-off is applied before the lower limit: -3 with cut-off -5
    // is raised to 2, while -0.5 with cut-off 0 is dropped. A NaN depth is dropped, but a NaN
    // cut-off drops nothing, so 4.5 still gives 5.
    const Case cases[] = {
        {0, 8, 0, 7, 7},          {0, 8, 0, 7.25f, 8}, {0, 8, 0, 9.5f, 8},   {2, 8, 0, 1.5f, 2},
        {2, 8, -5, -3, 2},        {3, 8, 0, 3, 3},     {0, 8, 0, -0.5f, -1}, {0, 8, 0, Infinity, 8},
        {0, 8, 0, -Infinity, -1}, {0, 8, 0, NaN, -1},  {0, 8, NaN, 4.5f, 5},
    };
    const Point3 position(0.3f, 0.6f, 0.45f), normal(0, 0.6f, 0.8f);
    const float weight = 2;
    for (const Case &c : cases)
    {
        const std::string name = "bias " + std::to_string(c.bias) + " min " + std::to_string(c.minDepth);
        OneSample one(position, normal, weight);
        // The statistics start with other values to show that the call replaces them instead of
        // adding to them.
        Stats stats(Point<float, 2>(5, 5), 5);
        NormalField field = one.splat(c.minDepth, c.maxDepth, c.cutOff, c.bias, stats);
        // The weight counts even when the depth is below the cut-off and nothing is splatted.
        EXPECT_EQ(stats.weight, weight) << name;
        const auto entries = Entries(one.tree, field);
        if (c.splatDepth < 0)
        {
            EXPECT_TRUE(entries.empty()) << name;
            // A sample dropped for its depth enters the first sum as minus its weight and adds
            // nothing to the second.
            EXPECT_EQ(stats.data, (Point<float, 2>(-weight, 0))) << name;
            continue;
        }
        // The recorded depth is the one before rounding and limiting: bias 9.5 with weight 2 gives
        // 19, though the splat goes to depth 8.
        EXPECT_EQ(stats.data[0], weight * c.bias) << name;
        EXPECT_FLOAT_EQ(stats.data[1], weight * one.areaWeight) << name;
        // Three nodes per axis receive a share. The position is far enough from the faces that
        // none is cut off, even at depth 2, where its cell is 1, 2, 1 on a grid of four.
        ASSERT_EQ(entries.size(), 27u) << name;
        Point<double, 3> sum;
        for (const auto &entry : entries)
        {
            EXPECT_EQ(entry.first[0], c.splatDepth) << name;
            for (int a = 0; a < 3; a++) sum[a] += entry.second[a];
        }
        // The weights sum to 1: the field sums to the weighted normal times the area weight over the volume.
        const double volume = std::pow(0.125, c.splatDepth);
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(sum[a] * volume / one.areaWeight, normal[a] * weight, 1e-5) << name << " axis " << a;
    }
}

// Checks each splatted value against the quadratic weights at depth 3, for a position inside the
// cube, one close to a face and one on a corner.
TEST(InterpolatedDataField, SplatsWithQuadraticWeightsIntoTheNodesInsideTheCube)
{
    const Point3 normal(1, 0, 0);
    const Point3 positions[] = {Point3(0.3f, 0.6f, 0.45f), Point3(0.01f, 0.5f, 0.52f), Point3(1, 1, 1)};
    // Scaled by 8, the first position is in cell 2, 4, 3 and keeps all 27 nodes. The second is in
    // cell 0 of the first axis and loses the nodes at -1, which leaves 2 * 3 * 3 = 18. The corner
    // is in cell 7 on all axes and keeps 2 * 2 * 2 = 8.
    const size_t counts[] = {27, 18, 8};
    for (int i = 0; i < 3; i++)
    {
        const Point3 p = positions[i];
        OneSample one(p, normal, 1);
        Stats stats;
        // Positions on the faces belong to the cube, so the corner must not cause the
        // out-of-bounds warning.
        testing::internal::CaptureStderr();
        NormalField field = one.splat(0, 8, 0, 3, stats);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const auto entries = Entries(one.tree, field);
        EXPECT_EQ(entries.size(), counts[i]);
        // A weight of 1 stands for the area weight divided by the volume of a cell, which is 1/512
        // at depth 3.
        const double s = one.areaWeight * 512.0;
        // The splat node's offsets: a coordinate on a centre plane went to the lower child.
        int splat[3];
        // Rounding up and subtracting 1 sends a coordinate on a plane to the lower cell: 0.5 * 8 =
        // 4 gives cell 3, and 1 gives cell 7. A coordinate of 0 would give -1 and is raised to 0.
        for (int a = 0; a < 3; a++) splat[a] = std::max(0, int(std::ceil(p[a] * 8)) - 1);
        for (const auto &entry : entries)
        {
            double weight = 1;
            for (int a = 0; a < 3; a++)
            {
                // The place within the cell, from 0 to 1. It is exactly 1 for a coordinate on the
                // upper plane, where the three weights are 0, 1/2 and 1/2.
                const double t = p[a] * 8 - splat[a];
                const int e = entry.first[a + 1] - splat[a];
                ASSERT_TRUE(e >= -1 && e <= 1);
                // The three weights sum to 1 for any t; in the middle of the cell they are 1/8,
                // 3/4 and 1/8. Nodes cut off at a face take their share with them, as the others
                // are not scaled up.
                weight *= e == -1 ? (1 - t) * (1 - t) / 2 : e == 0 ? 0.5 + t - t * t : t * t / 2;
            }
            EXPECT_NEAR(entry.second[0], s * weight, 1e-5 * s);
            EXPECT_EQ(entry.second[1], 0.f);
        }
    }
}

// Samples that splat into the same entries, visited by the pass in the order of their nodes (here numbered
// backwards): each entry holds the float sum of the samples' single splats taken in sample order.
TEST(InterpolatedDataField, EveryEntrySumsTheSplatsInSampleOrder)
{
    const Point3 positions[] = {Point3(0.30f, 0.60f, 0.45f), Point3(0.31f, 0.61f, 0.44f), Point3(0.32f, 0.59f, 0.46f)};
    // The weights differ by more than seven decimal digits in total, so float addition rounds
    // differently when the order changes.
    const float weights[] = {1e4f, 1.f, 3e-4f};
    const Point3 normal(1.f, 0.3f, 0.7f);
    SampleTest::PoolScope pool(1);
    // The samples `which`, in that order, on one tree; the density depth of the first position and the bias 2.5
    // splat all three at depth 3, into the window of the same cell.
    auto splat = [&](const std::vector<int> &which)
    {
        // The object is built with the first position to fix the density, then emptied. All runs
        // thus share the same area weight and depth, whichever samples they hold.
        OneSample one(positions[0], normal, weights[0]);
        one.samples.clear();
        one.data.clear();
        one.tree.spaceRoot->_initChildren(one.tree._nodeAllocator(0), one.tree.nodeInitializer);
        Node *children = one.tree.spaceRoot->children;
        // Child 0 gets the index of child 7 and so on. Visiting nodes by index now runs against
        // the sample order, and adding in visiting order would give other bits.
        for (int c = 0; c < 4; c++) std::swap(children[c].nodeData.nodeIndex, children[7 - c].nodeData.nodeIndex);
        for (int k : which)
        {
            Node *node = children + k;
            one.samples.push_back(MakeSample(node, positions[k], weights[k]));
            one.data.push_back(PlainData(normal * weights[k], DirectSum<float>()));
        }
        Stats stats;
        NormalField field = one.splat(0, 8, 0, 2.5f, stats);
        const auto entries = Entries(one.tree, field);
        return std::map<LocalKey, Point3>(entries.begin(), entries.end());
    };
    const std::map<LocalKey, Point3> all = splat({0, 1, 2});
    std::map<LocalKey, Point3> single[3];
    // Each sample alone gives its exact float contribution to each entry, from which the expected
    // sums are built.
    for (int k = 0; k < 3; k++) single[k] = splat({k});
    ASSERT_EQ(all.size(), 27u);
    bool orderShows = false;
    for (const auto &entry : all)
    {
        EXPECT_EQ(entry.first[0], 3);
        Point3 inOrder, reversed;
        // The expected value repeats the float additions one by one, starting from zero; adding in
        // double would lose the rounding that is being tested.
        for (int k = 0; k < 3; k++) inOrder += single[k].at(entry.first);
        for (int k = 3; k-- > 0;) reversed += single[k].at(entry.first);
        for (int a = 0; a < 3; a++) EXPECT_EQ(entry.second[a], inOrder[a]) << a;
        // At least one entry has to depend on the order, otherwise the equality above would hold
        // for any order and prove nothing.
        orderShows = orderShows || !(inOrder == reversed);
    }
    EXPECT_TRUE(orderShows) << "the two orders must give different sums for the test to tell them apart";
}

TEST(InterpolatedDataField, SkipsSamplesThatCannotBeSplatted)
{
    // Weight 0, a negative weight, a NaN weight, out of the cube (with the warning), refused by the conversion.
    OneSample one(Point3(0.5f, 0.5f, 0.5f), Point3(0, 0, 1), 1);
    one.samples.clear();
    one.data.clear();
    for (const float w : {0.f, -1.f, NaN})
    {
        one.samples.push_back(MakeSample(one.tree.spaceRoot, Point3(0.5f, 0.5f, 0.5f), 1));
        // The weight is replaced after the sample is built, which leaves a valid position. The
        // weight is then the only reason to skip the sample.
        one.samples.back().sample.weight = w;
        one.data.push_back(PlainData(Point3(0, 0, 1), DirectSum<float>()));
    }
    one.samples.push_back(MakeSample(one.tree.spaceRoot, Point3(1.0001f, 0.5f, 0.5f), 1));
    one.samples.push_back(MakeSample(one.tree.spaceRoot, Point3(0.5f, -0.001f, 0.5f), 1));
    one.samples.push_back(MakeSample(one.tree.spaceRoot, Point3(0.5f, 0.5f, 0.5f), 1));
    // The records for the two positions outside have a proper normal, so only their place rules
    // them out. The third has a zero normal, which normalOf refuses.
    for (int i = 0; i < 3; i++) one.data.push_back(PlainData(Point3(0, 0, i == 2 ? 0 : 1), DirectSum<float>()));

    // Skipped samples must not refine the tree either, so the node count is kept for the
    // comparison at the end.
    const size_t nodes = one.tree.allNodes();
    Stats stats(Point<float, 2>(1, 1), 1);
    auto normalOf = [](PlainData data, Point3 &normal)
    {
        const float length = Point3::Length(data.get<0>());
        if (length == 0) return false;
        normal = data.get<0>() / length;
        return true;
    };
    testing::internal::CaptureStderr();
    // This call passes normal and bias through two functors. The constant bias 2 lies within the
    // depth limits, so the depth gives no reason to drop a sample.
    NormalField field =
        one.tree.setInterpolatedDataField(Point3(), Pack<6, 6, 6>(), one.samples, one.data, &one.density, 0, 5, 0,
                                          stats, normalOf, [](PlainData) { return 2.f; });
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Only the two samples outside the cube cause the warning; bad weights and a refused normal
    // are skipped silently.
    EXPECT_EQ(SampleTest::Occurrences(warnings, "Point sample is out of bounds"), 2u) << warnings;
    EXPECT_EQ(field.size(), 0u);
    // Skipped samples do not enter the statistics, unlike those whose depth is below the cut-off,
    // and the starting values of 1 are gone.
    EXPECT_EQ(stats.weight, 0.f);
    EXPECT_EQ(stats.data, (Point<float, 2>()));
    EXPECT_EQ(one.tree.allNodes(), nodes);
}

TEST(InterpolatedDataField, WithoutDensityTheDepthIsNaNAndNothingIsSplatted)
{
    // No density around the sample: 0 / 0 in the depth interpolation. The NaN depth is treated as below the
    // cut-off instead of reaching the integer splat depth.
    for (const float cutOff : {0.f, -Infinity, NaN})
    {
        Tree tree;
        Density empty(2, 1.f);
        std::vector<Sample> samples{MakeSample(tree.spaceRoot, Point3(0.4f, 0.4f, 0.4f), 3)};
        std::vector<PlainData> data{PlainData(Point3(0, 0, 3), DirectSum<float>())};
        Stats stats;
        NormalField field = tree.setInterpolatedDataField(Point3(), Pack<6, 6, 6>(), samples, data, &empty, 1, 6,
                                                          cutOff, stats, NormalWithBias(0));
        EXPECT_EQ(field.size(), 0u);
        // The sample itself is valid and counts with its weight 3; its missing depth is recorded
        // as minus that weight, with no area.
        EXPECT_EQ(stats.weight, 3.f);
        EXPECT_EQ(stats.data, (Point<float, 2>(-3, 0)));
        // Nine nodes are the root and its eight children, so no node was added for the splat.
        EXPECT_EQ(tree.allNodes(), 9u);
    }
}

TEST(InterpolatedDataField, AtLocalDepthZeroNothingIsAdded)
{
    OneSample one(Point3(0.5f, 0.5f, 0.5f), Point3(0, 0, 1), 1);
    Stats stats;
    // The cut-off -1 lies below the sample's depth 0, so the sample is accepted and both limits
    // put it at depth 0. The statistics show this by recording its depth and area although the
    // field stays empty.
    NormalField field = one.splat(0, 0, -1, 0, stats);
    EXPECT_EQ(field.size(), 0u);
    EXPECT_EQ(stats.weight, 1.f);
    EXPECT_EQ(stats.data[0], 0.f);
    EXPECT_FLOAT_EQ(stats.data[1], one.areaWeight);
    // The space root still hangs directly below the root: the call did not add levels above it to
    // make room for neighbours.
    EXPECT_EQ(one.tree.spaceRoot->parent(), &one.tree.root);
    EXPECT_EQ(one.tree.depthOffset, 1);
}

TEST(InterpolatedDataField, RefusesBadArguments)
{
    OneSample one(Point3(0.5f, 0.5f, 0.5f), Point3(0, 0, 1), 1);
    Stats stats;
    // Returns the message of the thrown error, or an empty string when the call goes through. The
    // other arguments are valid, so each message can be traced to the one that was changed.
    const auto call = [&](const Density *density, int minDepth, int maxDepth, const std::vector<PlainData> &data)
    {
        return ThrownReport(
            [&]
            {
                one.tree.setInterpolatedDataField(Point3(), Pack<6, 6, 6>(), one.samples, data, density, minDepth,
                                                  maxDepth, 0, stats, NormalWithBias(0));
            });
    };
    EXPECT_NE(call(nullptr, 0, 4, one.data).find("Missing density estimator"), std::string::npos);
    EXPECT_NE(call(&one.density, -1, 4, one.data).find("Bad splat depths"), std::string::npos);
    EXPECT_NE(call(&one.density, 5, 4, one.data).find("Bad splat depths"), std::string::npos);
    EXPECT_NE(call(&one.density, 0, 31, one.data).find("Bad splat depths"), std::string::npos);
    EXPECT_NE(call(&one.density, 0, 4, {}).find("Fewer sample data than samples: 0 < 1"), std::string::npos);
    // With all arguments in order the call succeeds, which shows that the refusals above do not
    // come from the common set-up.
    EXPECT_EQ(call(&one.density, 0, 4, one.data), "");
}

// The serial run first, then the threaded settings, each compared with it bit for bit.
inline std::vector<TestSupport::PoolConfig> SerialThenThreaded()
{
    std::vector<TestSupport::PoolConfig> configs = {TestSupport::SerialConfig};
    configs.insert(configs.end(), TestSupport::ThreadedConfigs.begin(), TestSupport::ThreadedConfigs.end());
    // At least four threads, even on a machine with fewer cores or where hardware_concurrency
    // returns 0. Handing out single items dynamically makes the division of the work vary from run
    // to run.
    configs.push_back({std::max(4u, std::thread::hardware_concurrency()), ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 1});
    return configs;
}

// Splatting creates nodes as well as values, so both the set of nodes and the bits of each value
// must agree with the serial run.
TEST(InterpolatedDataField, AnyThreadsGiveTheSameTreeAndFieldBits)
{
    const auto records = SampleTest::SphereSamples(4000, 21);
    std::set<LocalKey> referenceNodes;
    std::map<LocalKey, Point3> referenceField;
    Stats referenceStats;
    for (const TestSupport::PoolConfig &config : SerialThenThreaded())
    {
        const bool serial = config.threads == 1;
        TestSupport::PoolSettings pool(config);
        // Each setting starts from a new tree, because the splat adds nodes and a used tree would
        // hide differences in their creation.
        Tree tree;
        SampleTest::OrientedStream stream;
        stream.records = records;
        std::vector<Sample> samples;
        std::vector<PlainData> data;
        Reconstructor::Poisson::ReadSamplesIntoTree(tree, stream, 6, true, samples, data);
        tree.resetIndices(0xFF);
        // The estimator is returned as an owned pointer, and it is built again under each setting,
        // so differences in the density would show up here too.
        std::unique_ptr<Density> density(tree.setDensityEstimator(samples, 4, 1.5f));
        Stats stats;
        auto normalOf = [](PlainData d, Point3 &normal)
        {
            const float length = Point3::Length(d.get<0>());
            if (length == 0) return false;
            normal = d.get<0>() / length;
            return true;
        };
        NormalField field = tree.setInterpolatedDataField(Point3(), Pack<6, 6, 6>(), samples, data, density.get(), 1, 6,
                                                          0, stats, normalOf, [](PlainData) { return 0.f; });
        // Guards against a comparison of nearly empty fields: there must be more entries than
        // samples.
        EXPECT_GT(field.size(), samples.size());
        std::set<LocalKey> nodes;
        tree.spaceRoot->processNodes([&](Node *node) { nodes.insert(LocalKeyOf(tree, node)); });
        const auto entries = Entries(tree, field);
        // The serial setting comes first in the list, so the reference is filled before a threaded
        // run needs it.
        if (serial)
        {
            referenceNodes = nodes;
            referenceField = std::map<LocalKey, Point3>(entries.begin(), entries.end());
            referenceStats = stats;
            EXPECT_GT(stats.weight, 0.f);
            continue;
        }
        EXPECT_EQ(nodes, referenceNodes);
        ASSERT_EQ(entries.size(), referenceField.size());
        for (const auto &entry : entries)
        {
            const Point3 &expected = referenceField.at(entry.first);
            for (int a = 0; a < 3; a++) EXPECT_EQ(entry.second[a], expected[a]) << config.threads << " threads";
        }
        // The statistics are float sums over all samples, which would differ in the last bits if
        // they were added in an order set by the threads.
        EXPECT_EQ(stats.weight, referenceStats.weight);
        for (int a = 0; a < 2; a++) EXPECT_EQ(stats.data[a], referenceStats.data[a]);
    }
}

// --- Extrapolated data field ---

namespace
{
using Colour = DirectSum<float, Point3>;
using ColourField = SparseNodeData<ProjectiveData<Colour, float>, Pack<0, 0, 0>>;

// Sample records and their colour sums, handed to the pass through index functors.
struct ColourSamples
{
    std::vector<Sample> samples;
    std::vector<Colour> colours;
    // The colour is multiplied by the weight like the position, so dividing an entry's sum by its
    // weight gives the mean colour back.
    void add(Node *node, const Point3 &position, float weight, const Point3 &colour)
    {
        samples.push_back(MakeSample(node, position, weight));
        colours.push_back(Colour(colour * weight));
    }
    void splat(Tree &tree, ColourField &field)
    {
        tree.updateExtrapolatedDataField(
            Colour(), field, samples.size(), [&](size_t i) -> const Sample & { return samples[i]; },
            [&](size_t i) { return colours[i]; });
    }
};
} // namespace

// An entry at local depth d receives the sample times 4 to the power d, so finer nodes count more.
// At depth 3 a weight of 2 becomes 128.
TEST(ExtrapolatedDataField, AddsToTheNodeAndItsAncestorsWithGrowingFactors)
{
    Tree tree;
    SampleTest::RefineSpaceRoot(tree, 3);
    ColourSamples samples;
    samples.add(LocalNode(tree, 3, 5, 2, 6), Point3(5.5f, 2.5f, 6.5f) / 8, 2, Point3(1, 2, 3));
    ColourField field;
    samples.splat(tree, field);
    EXPECT_EQ(field.size(), 4u);
    const float factors[] = {1, 4, 16, 64};
    for (int d = 0; d <= 3; d++)
    {
        // Dropping the lowest bits of the offsets gives the ancestor: 5, 2, 6 at depth 3 becomes
        // 2, 1, 3 at depth 2 and 1, 0, 1 at depth 1.
        const auto *entry = field(LocalNode(tree, d, 5 >> (3 - d), 2 >> (3 - d), 6 >> (3 - d)));
        ASSERT_NE(entry, nullptr) << d;
        EXPECT_EQ(entry->weight, 2 * factors[d]);
        EXPECT_EQ(entry->data.get<0>(), Point3(2, 4, 6) * factors[d]);
        // The factor is in both the sum and the weight and cancels in the quotient, so all levels
        // give the sample's own colour.
        EXPECT_EQ(entry->value().get<0>(), Point3(1, 2, 3));
    }
    // The entries stop at the space root; the root above it gets none.
    EXPECT_EQ(field(&tree.root), nullptr);
}

TEST(ExtrapolatedDataField, SiblingsMeetInTheirParent)
{
    Tree tree;
    SampleTest::RefineSpaceRoot(tree, 3);
    ColourSamples samples;
    samples.add(LocalNode(tree, 3, 4, 4, 4), Point3(4.5f, 4.5f, 4.5f) / 8, 1, Point3(1, 0, 0));
    samples.add(LocalNode(tree, 3, 5, 4, 4), Point3(5.5f, 4.5f, 4.5f) / 8, 3, Point3(0, 1, 0));
    ColourField field;
    samples.splat(tree, field);
    // Two nodes at depth 3 and one shared ancestor on each of the depths 2, 1 and 0.
    EXPECT_EQ(field.size(), 5u);
    EXPECT_EQ(field(LocalNode(tree, 3, 4, 4, 4))->value().get<0>(), Point3(1, 0, 0));
    EXPECT_EQ(field(LocalNode(tree, 3, 5, 4, 4))->value().get<0>(), Point3(0, 1, 0));
    const auto *parent = field(LocalNode(tree, 2, 2, 2, 2));
    ASSERT_NE(parent, nullptr);
    // The weights 1 and 3 add up to 4, times the factor 16 of depth 2. The mean colour then has
    // the shares 1/4 and 3/4.
    EXPECT_EQ(parent->weight, 4 * 16.f);
    EXPECT_EQ(parent->value().get<0>(), Point3(0.25f, 0.75f, 0));
}

TEST(ExtrapolatedDataField, BoundsWeightlessSamplesAndGhosts)
{
    Tree tree;
    SampleTest::RefineSpaceRoot(tree, 3);
    ColourSamples samples;
    // A weightless sample is placed at its raw position sum; its entries exist with weight 0 and a zero value.
    samples.samples.push_back(MakeSample(LocalNode(tree, 3, 2, 2, 2), Point3(), 0));
    samples.samples.back().sample.data = Point3(0.3f, 0.3f, 0.3f);
    // The colour sum is not zero although the weight is, so the zero value expected below comes
    // from the missing weight and not from the input.
    samples.colours.push_back(Colour(Point3(7, 7, 7)));
    // The corners of the cube are inside; a coordinate of -0.001 is not.
    samples.add(LocalNode(tree, 3, 0, 0, 0), Point3(0, 0, 0), 1, Point3(1, 1, 1));
    samples.add(LocalNode(tree, 3, 7, 7, 7), Point3(1, 1, 1), 1, Point3(1, 1, 1));
    // This sample names the same node as the valid corner sample. Its position decides, and the
    // large colour would be visible in the shared entry.
    samples.add(LocalNode(tree, 3, 0, 0, 0), Point3(-0.001f, 0, 0), 1, Point3(5, 5, 5));
    // Below a ghost level only the ancestors above it get entries.
    Node *ghostParent = LocalNode(tree, 2, 3, 0, 0);
    // The flag sits on the node at 3, 0, 0 of depth 2, the parent of the sample's node at 6, 1, 0.
    // The children exist in memory but count as ghosts.
    ghostParent->nodeData.flags |= FEMTreeNodeData::GhostChildrenFlag;
    samples.add(LocalNode(tree, 3, 6, 1, 0), Point3(6.5f, 1.5f, 0.5f) / 8, 1, Point3(1, 0, 1));

    ColourField field;
    testing::internal::CaptureStderr();
    samples.splat(tree, field);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(SampleTest::Occurrences(warnings, "Point is out of bounds"), 1u) << warnings;

    const auto *weightless = field(LocalNode(tree, 3, 2, 2, 2));
    ASSERT_NE(weightless, nullptr);
    EXPECT_EQ(weightless->weight, 0.f);
    EXPECT_EQ(weightless->value().get<0>(), Point3());
    ASSERT_NE(field(LocalNode(tree, 3, 7, 7, 7)), nullptr);
    // The out-of-bounds sample added nothing to the corner's entry.
    EXPECT_EQ(field(LocalNode(tree, 3, 0, 0, 0))->data.get<0>(), Point3(64, 64, 64));
    EXPECT_EQ(field(LocalNode(tree, 3, 6, 1, 0)), nullptr);
    ASSERT_NE(field(ghostParent), nullptr);
    // The ghost's parent still gets the full sample with the factor 16 of its own depth.
    EXPECT_EQ(field(ghostParent)->data.get<0>(), Point3(16, 0, 16));
    // Both corner samples and the one below the ghost level reach the space root with weight 1
    // each and factor 1. The weightless sample adds 0 and the one outside nothing.
    EXPECT_EQ(field(tree.spaceRoot)->weight, 3.f);
}

// The field is set up for values of two components, but the sample brings three, which is only
// found at run time when they are added.
TEST(ExtrapolatedDataField, RunTimeDimensionMismatchThrowsAfterTheWeight)
{
    using Values = DirectSum<float, Point<float>>;
    Tree tree;
    SampleTest::RefineSpaceRoot(tree, 3);
    Node *node = LocalNode(tree, 3, 1, 1, 1);
    std::vector<Sample> samples{MakeSample(node, Point3(1.5f, 1.5f, 1.5f) / 8, 1)};
    SparseNodeData<ProjectiveData<Values, float>, Pack<0, 0, 0>> field;
    const std::string message = ThrownReport(
        [&]
        {
            tree.updateExtrapolatedDataField(
                Values(Point<float>(2)), field, 1, [&](size_t i) { return samples[i]; },
                [](size_t) { return Values(Point<float>(3)); });
        });
    EXPECT_NE(message.find("Sizes don't match: 2 != 3"), std::string::npos) << message;
    ASSERT_NE(field(node), nullptr);
    // The weight 4^3 = 64 was already added when the error was thrown, while the data still have
    // the field's two components. The entry is therefore half updated, and a caller that catches
    // the error cannot use the field further.
    EXPECT_EQ(field(node)->weight, 64.f);
    EXPECT_EQ(field(node)->data.get<0>().dim(), 2u);
}

TEST(ExtrapolatedDataField, AnyThreadsGiveTheSameSumBits)
{
    const auto records = SampleTest::SphereSamples(3000, 31);
    std::map<LocalKey, ProjectiveData<Colour, float>> reference;
    for (const TestSupport::PoolConfig &config : SerialThenThreaded())
    {
        TestSupport::PoolSettings pool(config);
        Tree tree;
        SampleTest::VectorStream<Point3, Point3, Point3> stream;
        // The position doubles as the colour, so neighbouring samples carry different values and
        // the sums are not trivial.
        for (const auto &record : records)
            stream.records.emplace_back(std::get<0>(record), std::get<1>(record), std::get<0>(record));
        std::vector<Sample> samples;
        std::vector<NodeSampleData<3, float, Point3>> data;
        Reconstructor::Poisson::ReadSamplesIntoTree(tree, stream, 5, true, samples, data, Point3());
        ColourField field;
        tree.updateExtrapolatedDataField(
            Colour(), field, samples.size(), [&](size_t i) -> const Sample & { return samples[i]; },
            [&](size_t i) { return data[i].get<1>(); });
        const auto entries = Entries(tree, field);
        // An empty reference marks the serial run. The assertion inside keeps an empty first
        // result from making a threaded run the reference.
        if (reference.empty())
        {
            reference = std::map<LocalKey, ProjectiveData<Colour, float>>(entries.begin(), entries.end());
            ASSERT_FALSE(reference.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), reference.size());
        for (const auto &entry : entries)
        {
            const ProjectiveData<Colour, float> &expected = reference.at(entry.first);
            // Many samples meet in the upper nodes, so exact equality requires an order of
            // addition that does not depend on the threads.
            EXPECT_EQ(entry.second.weight, expected.weight) << config.threads << " threads";
            for (int a = 0; a < 3; a++) EXPECT_EQ(entry.second.data.get<0>()[a], expected.data.get<0>()[a]);
        }
    }
}
} // namespace Velmora
