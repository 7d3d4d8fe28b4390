#include "SampleTestUtilities.h"
#include "reconstructor/SampleAccumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace Velmora
{
namespace
{
using SampleTest::Density;
using SampleTest::LocalNode;
using SampleTest::Node;
using SampleTest::Point3;
using SampleTest::Sample;
using SampleTest::Tree;
using Key = Tree::DensityKey;
using LocalKey = std::array<int, 4>;

// The three quadratic B-spline weights at t in [0, 1] of the cells -1, 0, +1.
void Quadratic(double t, double b[3])
{
    b[0] = (1 - t) * (1 - t) / 2;
    b[1] = 0.5 + t - t * t;
    b[2] = t * t / 2;
}

LocalKey LocalKeyOf(const Tree &tree, const Node *node)
{
    int d, off[3];
    tree._localDepthAndOffset(node, d, off);
    return {d, off[0], off[1], off[2]};
}

// Sets `value` at the nodes of depth d in the 3x3x3 block around local offsets (x, y, z) that exist.
void SetAround(Tree &tree, Density &density, int d, int x, int y, int z, float value)
{
    for (int dx = -1; dx <= 1; dx++)
        for (int dy = -1; dy <= 1; dy++)
            for (int dz = -1; dz <= 1; dz++)
                if (Node *node = LocalNode(tree, d, x + dx, y + dy, z + dz)) density[node] = value;
}

// The lower corner and the centre of the cell of depth d at local offsets (x, y, z).
Point3 Corner(int d, int x, int y, int z) { return Point3(x, y, z) / float(1 << d); }
Point3 Centre(int d, int x, int y, int z) { return Point3(x + 0.5f, y + 0.5f, z + 0.5f) / float(1 << d); }

// A tree complete to local depth 5 below the space root, and a key for it.
struct CompleteTree
{
    Tree tree;
    Key key;
    CompleteTree()
    {
        SampleTest::RefineSpaceRoot(tree, 5);
        key.set(tree.depthOffset + 5);
    }
    Node *node(int d, int x, int y, int z) { return LocalNode(tree, d, x, y, z); }
};

// Samples read into a tree at `depth`, renumbered as the pipeline does.
struct SampledTree
{
    Tree tree;
    std::vector<Sample> samples;
    std::vector<NodeSampleData<3, float>> data;
    SampledTree(const std::vector<std::tuple<Point3, Point3>> &records, int depth, bool confidence)
    {
        SampleTest::OrientedStream stream;
        stream.records = records;
        Reconstructor::Poisson::ReadSamplesIntoTree(tree, stream, depth, confidence, samples, data);
        tree.resetIndices(0xFF);
    }
};
} // namespace

// --- Splat scale ---

TEST(DensityEstimator, SplatScaleIsTheMeanOverTheLatticeOfTheWindowProcedure)
{
    // The lattice mean of 1 / V, V formed from the 27 weight products and the shifted window sums.
    double sum = 0;
    for (int i = 0; i < 10; i++)
        for (int j = 0; j < 10; j++)
            for (int k = 0; k < 10; k++)
            {
                const double p[3] = {0.05 + 0.1 * i, 0.05 + 0.1 * j, 0.05 + 0.1 * k};
                double b[3][3];
                for (int a = 0; a < 3; a++) Quadratic(p[a], b[a]);
                double S[3][3][3], T[3][3][3] = {};
                for (int x = 0; x < 3; x++)
                    for (int y = 0; y < 3; y++)
                        for (int z = 0; z < 3; z++) S[x][y][z] = b[0][x] * b[1][y] * b[2][z];
                for (int sj = -2; sj <= 2; sj++)
                    for (int sk = -2; sk <= 2; sk++)
                        for (int x = 0; x < 3; x++)
                            for (int y = 0; y < 3; y++)
                                for (int z = 0; z < 3; z++)
                                    if (y + sj >= 0 && y + sj < 3 && z + sk >= 0 && z + sk < 3)
                                        T[x][y + sj][z + sk] += S[x][y][z];
                double V = 0;
                for (int x = 0; x < 3; x++)
                    for (int y = 0; y < 3; y++)
                        for (int z = 0; z < 3; z++) V += T[x][y][z] * S[x][y][z];
                sum += 1 / V;
            }
    const float K = Tree::_splatNormalization();
    EXPECT_NEAR(K, sum / 1000, 1e-6);
    EXPECT_NEAR(K, 1.8247, 1e-4);
}

// --- Building the estimator ---

TEST(DensityEstimator, OneCentredSampleAtKernelDepthZeroSplatsOnlyAtTheSpaceRoot)
{
    SampledTree sampled({{Point3(0.5f, 0.5f, 0.5f), Point3(0, 0, 1)}}, 3, false);
    const size_t nodes = sampled.tree.allNodes();
    std::unique_ptr<Density> density(sampled.tree.setDensityEstimator(sampled.samples, 0, 1.f));
    EXPECT_EQ(density->kernelDepth, 0);
    EXPECT_EQ(density->coDimension, 1);
    EXPECT_EQ(density->samplesPerNode, 1.f);
    ASSERT_EQ(density->size(), 1u);
    const float *value = (*density)(sampled.tree.spaceRoot);
    ASSERT_NE(value, nullptr);
    EXPECT_NEAR(*value, 0.76979, 1e-5);
    EXPECT_FLOAT_EQ(*value, Tree::_splatNormalization() * 0.421875f);
    // Its neighbours lie outside the space root's cube: no node is created.
    EXPECT_EQ(sampled.tree.allNodes(), nodes);
    EXPECT_EQ(sampled.tree.spaceRoot->parent(), &sampled.tree.root);
    EXPECT_EQ(sampled.tree.depthOffset, 1);
}

TEST(DensityEstimator, KernelDepthIsCutToTheTreeAndWeightlessSamplesAddNothing)
{
    SampledTree sampled(SampleTest::SphereSamples(200, 3), 3, false);
    const std::pair<int, int> cases[] = {{10, 3}, {3, 3}, {1, 1}, {0, 0}, {-2, 0}};
    for (const auto &c : cases)
    {
        std::unique_ptr<Density> density(sampled.tree.setDensityEstimator(sampled.samples, c.first, 2.f));
        EXPECT_EQ(density->kernelDepth, c.second) << c.first;
        EXPECT_GT(density->size(), 0u);
    }
    for (Sample &sample : sampled.samples) sample.sample.weight = 0;
    std::unique_ptr<Density> empty(sampled.tree.setDensityEstimator(sampled.samples, 3, 2.f));
    EXPECT_EQ(empty->size(), 0u);
}

TEST(DensityEstimator, EmptySplatRangeThrowsAndRestoresTheSpaceRoot)
{
    SampledTree sampled(SampleTest::SphereSamples(50, 4), 3, false);
    Density density(3, 1.f);
    std::string message;
    try
    {
        sampled.tree.updateDensityEstimator(density, sampled.samples, 3, 1);
    }
    catch (const Exception &e)
    {
        message = e.what();
    }
    EXPECT_NE(message.find("Minimum splat depth exceeds maximum splat depth"), std::string::npos) << message;
    EXPECT_EQ(sampled.tree.spaceRoot->parent(), &sampled.tree.root);
    EXPECT_EQ(sampled.tree.spaceRoot->depth, 1);
    EXPECT_EQ(sampled.tree.depthOffset, 1);
}

TEST(DensityEstimator, EachDepthHoldsTheSplatsOfThatDepthOnly)
{
    constexpr int KernelDepth = 3;
    const auto records = SampleTest::SphereSamples(3000, 5);
    std::map<LocalKey, float> previous;
    for (const unsigned int threads : SampleTest::ThreadCounts())
    {
        SampleTest::PoolScope pool(threads);
        SampledTree sampled(records, 5, true);
        Tree &tree = sampled.tree;

        // Direct computation: the subtree sums of every node above the records, splatted into the 27 cells.
        std::map<LocalKey, std::pair<double, Point<double, 3>>> subtree;
        for (const Sample &sample : sampled.samples)
            for (const Node *node = sample.node; node != tree.spaceRoot->parent(); node = node->parent())
            {
                auto &sum = subtree[LocalKeyOf(tree, node)];
                sum.first += sample.sample.weight;
                for (int a = 0; a < 3; a++) sum.second[a] += sample.sample.data[a];
            }
        const double K = Tree::_splatNormalization();
        std::map<LocalKey, double> expected;
        for (const auto &entry : subtree)
        {
            const LocalKey &key = entry.first;
            if (key[0] > KernelDepth) continue;
            const double res = 1 << key[0];
            double b[3][3];
            for (int a = 0; a < 3; a++) Quadratic(entry.second.second[a] / entry.second.first * res - key[a + 1], b[a]);
            for (int dx = 0; dx < 3; dx++)
                for (int dy = 0; dy < 3; dy++)
                    for (int dz = 0; dz < 3; dz++)
                    {
                        const LocalKey cell{key[0], key[1] + dx - 1, key[2] + dy - 1, key[3] + dz - 1};
                        if (cell[1] < 0 || cell[2] < 0 || cell[3] < 0 || cell[1] >= res || cell[2] >= res ||
                            cell[3] >= res)
                            continue;
                        expected[cell] += K * entry.second.first * b[0][dx] * b[1][dy] * b[2][dz];
                    }
        }

        std::unique_ptr<Density> density(tree.setDensityEstimator(sampled.samples, KernelDepth, 4.f));
        ASSERT_EQ(density->size(), expected.size());
        std::map<LocalKey, float> values;
        for (const auto &entry : expected)
        {
            const LocalKey &key = entry.first;
            Node *node = LocalNode(tree, key[0], key[1], key[2], key[3]);
            ASSERT_NE(node, nullptr);
            const float *value = (*density)(node);
            ASSERT_NE(value, nullptr);
            EXPECT_NEAR(*value, entry.second, 1e-4 * (1 + entry.second));
            values[key] = *value;
        }
        // Threaded and serial estimators agree exactly: the subtree sums are gathered on the threads, the splats
        // made in the order of one walk whatever the split.
        if (!previous.empty())
        {
            EXPECT_EQ(values, previous);
        }
        previous = values;
    }
}

// --- Density at a point ---

TEST(DensityAtPoint, WeightsTheWindowWithQuadraticBSplines)
{
    CompleteTree complete;
    Tree &tree = complete.tree;
    Node *node = complete.node(3, 3, 4, 2);
    struct Case
    {
        Point3 position;
        std::array<int, 3> neighbour; // relative offset of the one node with value 1
        double expected;
    };
    const Case cases[] = {
        {Centre(3, 3, 4, 2), {0, 0, 0}, 0.421875},
        {Centre(3, 3, 4, 2), {-1, 0, 0}, 0.125 * 0.5625},
        {Centre(3, 3, 4, 2), {1, -1, 0}, 0.125 * 0.125 * 0.75},
        {Centre(3, 3, 4, 2), {1, -1, 1}, 0.125 * 0.125 * 0.125},
        // On the lower boundary on x: 0.5, 0.5, 0; on the upper boundary: 0, 0.5, 0.5.
        {Point3(3.f / 8, 4.5f / 8, 2.5f / 8), {0, 0, 0}, 0.5 * 0.5625},
        {Point3(3.f / 8, 4.5f / 8, 2.5f / 8), {-1, 0, 0}, 0.5 * 0.5625},
        {Point3(3.f / 8, 4.5f / 8, 2.5f / 8), {1, 0, 0}, 0},
        {Point3(4.f / 8, 4.5f / 8, 2.5f / 8), {-1, 0, 0}, 0},
        {Point3(4.f / 8, 4.5f / 8, 2.5f / 8), {1, 0, 0}, 0.5 * 0.5625},
    };
    for (const Case &c : cases)
    {
        Density density(5, 1.f);
        density[complete.node(3, 3 + c.neighbour[0], 4 + c.neighbour[1], 2 + c.neighbour[2])] = 1.f;
        EXPECT_FLOAT_EQ(tree._densityAt(density, node, c.position, complete.key), float(c.expected));
    }
    // The 27 weights sum to 1.
    Density all(5, 1.f);
    SetAround(tree, all, 3, 3, 4, 2, 1.f);
    EXPECT_FLOAT_EQ(tree._densityAt(all, node, Point3(0.41f, 0.6f, 0.3f), complete.key), 1.f);
    // In the corner cell of the cube the missing neighbours add nothing, and nothing is renormalised.
    Density corner(5, 1.f);
    SetAround(tree, corner, 3, 0, 0, 0, 1.f);
    EXPECT_FLOAT_EQ(tree._densityAt(corner, complete.node(3, 0, 0, 0), Centre(3, 0, 0, 0), complete.key),
                    0.875f * 0.875f * 0.875f);
    EXPECT_EQ(tree._densityAt(Density(5, 1.f), node, Centre(3, 3, 4, 2), complete.key), 0.f);
}

// --- Sample depth and weight ---

TEST(SampleDepth, KnownDepthsAndWeights)
{
    CompleteTree complete;
    Tree &tree = complete.tree;
    struct Case
    {
        const char *name;
        float samplesPerNode;
        float densityAtDepth5; // around (5; 10, 12, 14), read at its lower corner
        float densityAtDepth4; // around its parent (4; 5, 6, 7), the same corner; 0 for none
        float depth;
        float weight;
    };
    const float w5 = 1.f / (32 * 32), w4 = 1.f / (16 * 16);
    const Case cases[] = {
        {"four times samplesPerNode gives one level more", 2.f, 8.f, 0.f, 6.f, w5 / 8},
        {"samplesPerNode gives the node's depth", 2.f, 2.f, 0.f, 5.f, w5 / 2},
        {"16 samples per node of 1 give two levels more", 1.f, 16.f, 0.f, 7.f, w5 / 16},
        {"interpolated between the depths in the log", 2.f, 1.f, 4.f, 4.5f, w4 / 4},
    };
    for (const Case &c : cases)
    {
        Density density(5, c.samplesPerNode);
        SetAround(tree, density, 5, 10, 12, 14, c.densityAtDepth5);
        if (c.densityAtDepth4 > 0) SetAround(tree, density, 4, 5, 6, 7, c.densityAtDepth4);
        const Point<float, 2> result =
            tree._sampleDepthAndWeight(density, complete.node(5, 10, 12, 14), Corner(5, 10, 12, 14), complete.key);
        EXPECT_FLOAT_EQ(result[0], c.depth) << c.name;
        EXPECT_FLOAT_EQ(result[1], c.weight) << c.name;
    }
}

TEST(SampleDepth, StartsAtTheKernelDepthAndClimbsAtMostToTheSpaceRoot)
{
    CompleteTree complete;
    Tree &tree = complete.tree;
    const Point3 p(0.3f, 0.61f, 0.77f);
    Node *leaf = tree.leaf(p);
    ASSERT_EQ(tree._localDepth(leaf), 5);
    // Densities that grow towards the root but stay below samplesPerNode everywhere.
    Density density(3, 1000.f);
    for (int d = 0; d <= 5; d++)
    {
        const int res = 1 << d;
        SetAround(tree, density, d, int(p[0] * res), int(p[1] * res), int(p[2] * res), float(10 * (6 - d)));
    }
    const Node *ancestor = leaf;
    while (tree._localDepth(ancestor) > 3) ancestor = ancestor->parent();
    const Point<float, 2> fromLeaf = tree._sampleDepthAndWeight(density, leaf, p, complete.key);
    const Point<float, 2> fromAncestor = tree._sampleDepthAndWeight(density, ancestor, p, complete.key);
    EXPECT_EQ(fromLeaf, fromAncestor);
    // The climb ends at the space root: extrapolated from the densities of local depths 1 and 0.
    const float c0 = tree._densityAt(density, tree.spaceRoot, p, complete.key);
    const float c1 = tree._densityAt(density, tree.leaf(p)->parent()->parent()->parent()->parent(), p, complete.key);
    EXPECT_FLOAT_EQ(fromLeaf[0], std::log(c0 / 1000.f) / std::log(c0 / c1));
    EXPECT_FLOAT_EQ(fromLeaf[1], 1.f / c0);
    // The same inside a local-tree scope, where the space root is the root at depth 0.
    {
        Tree::_LocalTreeScope scope(tree);
        Key key;
        key.set(5);
        EXPECT_EQ(tree._sampleDepthAndWeight(density, leaf, p, key), fromLeaf);
    }
    EXPECT_EQ(tree._sampleDepthAndWeight(density, leaf, p, complete.key), fromLeaf);
}

TEST(SampleDepth, DensitiesWithoutAFiniteDepth)
{
    CompleteTree complete;
    Tree &tree = complete.tree;
    const Point3 centre(0.5f, 0.5f, 0.5f);
    // Kernel depth 0 and a positive density below samplesPerNode: log(c / c) = 0, the depth is -infinity.
    Density low(0, 10.f);
    low[tree.spaceRoot] = 1.f;
    const float depth = tree._sampleDepthAndWeight(low, tree.leaf(centre), centre, complete.key)[0];
    EXPECT_TRUE(std::isinf(depth) && depth < 0) << depth;
    // No density at all, or a NaN density: a NaN depth.
    Density none(3, 10.f);
    EXPECT_TRUE(std::isnan(tree._sampleDepthAndWeight(none, tree.leaf(centre), centre, complete.key)[0]));
    Density nan(3, 10.f);
    SetAround(tree, nan, 3, 4, 4, 4, std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(tree._sampleDepthAndWeight(nan, tree.leaf(centre), centre, complete.key)[0]));
}
} // namespace Velmora
