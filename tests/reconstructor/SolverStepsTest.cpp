#include "reconstructor/SolverSteps.h"

#include "tests/support/PoolSettings.h"
#include "tests/support/Thrown.h"
#include "tests/support/TreeBuilders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::CoveringNode;
using TestSupport::ExpectThrowWith;
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;
using TestSupport::SerialConfig;
using TestSupport::ThreadedConfigs;
using Tree = FEMTree<3, float>;
using Node = FEMTreeNode<3>;
using P = Point<float, 3>;
using Steps = Reconstructor::Poisson::SolverSteps<float, 3>;
using ColourSteps = Reconstructor::Poisson::SolverSteps<float, 3, Point<float, 3>>;
using ValueSteps = Reconstructor::Poisson::SolverSteps<float, 3, Point<float>>;
using Designators = Steps::GeometryNodeDesignators;
using NormalField = SparseNodeData<P, ParameterPack::Pack<6, 6, 6>>;
using Initializer = FEMTreeInitializer<3, float>;
constexpr Initializer::GeometryNodeType Interior = Initializer::INTERIOR, Boundary = Initializer::BOUNDARY,
                                        Exterior = Initializer::EXTERIOR;
constexpr unsigned char Mark = FEMTreeNodeData::MarkFlag;

std::vector<PoolConfig> AllConfigs()
{
    std::vector<PoolConfig> configs = {SerialConfig};
    configs.insert(configs.end(), std::begin(ThreadedConfigs), std::end(ThreadedConfigs));
    return configs;
}

// --- Normal field ---

TEST(SolverSteps, SampleNormalIsTheUnitNormalOrNothing)
{
    struct Case
    {
        P normal;
        bool accepted;
        P unit;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {P(0, 0, 0), false, P(9, 9, 9)},
        {P(0, 0, 2), true, P(0, 0, 1)},
        {P(-3, 4, 0), true, P(-0.6f, 0.8f, 0)},
        {P(1e-15f, 0, 0), true, P(1, 0, 0)},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.normal);
        P out(9, 9, 9);
        EXPECT_EQ(Steps::sampleNormal(Steps::SampleData(c.normal, DirectSum<float>()), out), c.accepted);
        for (unsigned int a = 0; a < 3; a++) EXPECT_FLOAT_EQ(out[a], c.unit[a]);
        // The extra data plays no part.
        P colourOut(9, 9, 9), valueOut(9, 9, 9);
        Point<float> value(2);
        value[0] = 100;
        EXPECT_EQ(ColourSteps::sampleNormal(
                      ColourSteps::SampleData(c.normal, DirectSum<float, Point<float, 3>>(P(5, 5, 5))), colourOut),
                  c.accepted);
        EXPECT_EQ(
            ValueSteps::sampleNormal(ValueSteps::SampleData(c.normal, DirectSum<float, Point<float>>(value)), valueOut),
            c.accepted);
        EXPECT_EQ(colourOut, out);
        EXPECT_EQ(valueOut, out);
    }
    // A NaN length is not 0: the normal is written as NaN.
    P out;
    EXPECT_TRUE(Steps::sampleNormal(Steps::SampleData(P(nan, 0, 1), DirectSum<float>()), out));
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[2]));
    EXPECT_EQ(Steps::sampleScalar(Steps::SampleData(P(1, 2, 3), DirectSum<float>())), 0.f);
}

TEST(SolverSteps, NegateNormalFieldFlipsEveryVector)
{
    for (const PoolConfig &config : AllConfigs())
    {
        SCOPED_TRACE(config.threads);
        PoolSettings settings(config.threads, config.type, config.schedule, 7);
        Tree tree;
        NormalField field;
        std::vector<P> values;
        int count = 0;
        tree.root.processNodes(
            [&](Node *node)
            {
                const P v(float(count), -2.f * count, count == 3 ? 0.f : 1.f);
                field[node] = v;
                values.push_back(v);
                count++;
            });
        ASSERT_EQ(field.size(), 9u);
        Steps::negateNormalField(field);
        for (size_t i = 0; i < values.size(); i++) EXPECT_EQ(field.data(i), -values[i]);
    }
}

TEST(SolverSteps, NegatedSingleNormalPointsAlongMinusZ)
{
    Tree tree;
    NormalField field;
    field[tree.spaceRoot] = P(0, 0, 1);
    Steps::negateNormalField(field);
    EXPECT_EQ(*field(tree.spaceRoot), P(0, 0, -1));
}

TEST(SolverSteps, PointDepthAndWeightReport)
{
    struct Case
    {
        ProjectiveData<Point<float, 2>, float> statistics;
        size_t count;
        std::string expected;
    };
    const Case cases[] = {
        {{Point<float, 2>(10, 2), 4}, 10, "Point depth / Point weight / Estimated measure: 2.5 / 0.5 / 5\n"},
        {{Point<float, 2>(3, 7), 0}, 12, "Point depth / Point weight / Estimated measure: 0 / 0 / 0\n"},
        {{Point<float, 2>(7.5f, 0.1f), 1}, 3, "Point depth / Point weight / Estimated measure: 7.5 / 0.1 / 0.3\n"},
    };
    for (const Case &c : cases)
    {
        std::ostringstream stream;
        Steps::printPointDepthAndWeight(stream, c.statistics, c.count);
        EXPECT_EQ(stream.str(), c.expected);
    }
}

// --- Envelope erosion ---

// A tree below the space root: complete down to stored depth `fullDepth`, refined at random below it down to
// `maxDepth`; every leaf interior or exterior at random, the nodes above consistent with their leaves; some
// nodes carrying normals (a few of them zero, which do not count); MarkFlag set at random.
struct ErosionFixture
{
    Tree tree;
    NormalField normals;
    Designators designators;
    std::vector<Node *> nodes;

    ErosionFixture(unsigned int seed, int maxDepth, int fullDepth, double refine, int normalCount)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> uniform(0, 1);
        std::function<void(Node &)> grow = [&](Node &node)
        {
            if (int(node.depth) >= maxDepth) return;
            if (int(node.depth) < fullDepth || uniform(rng) < refine)
            {
                node._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
                for (unsigned int c = 0; c < Node::ChildCount; c++) grow(node.children[c]);
            }
        };
        grow(*tree.spaceRoot);
        tree.resetIndices(0xFF);
        tree.spaceRoot->processNodes([&](Node *node) { nodes.push_back(node); });

        designators = Designators(size_t(tree.nodeCounter.load()));
        for (Node *node : nodes)
        {
            if (!node->children) designators[node] = uniform(rng) < 0.4 ? Interior : Exterior;
            if (uniform(rng) < 0.3) node->nodeData.flags |= Mark;
        }
        Pull(tree.spaceRoot, designators);
        for (int i = 0; i < normalCount; i++)
        {
            Node *node = nodes[size_t(uniform(rng) * nodes.size())];
            normals[node] = i % 5 == 4 ? P(0, 0, 0) : P(float(uniform(rng)), 1, 0);
        }
    }

    // Children first, then the node from its children; leaves keep theirs.
    static void Pull(const Node *node, Designators &d)
    {
        if (!node->children) return;
        unsigned int interior = 0, exterior = 0;
        for (unsigned int c = 0; c < Node::ChildCount; c++)
        {
            Pull(node->children + c, d);
            interior += d[node->children + c] == Interior;
            exterior += d[node->children + c] == Exterior;
        }
        d[node] = interior == Node::ChildCount ? Interior : exterior == Node::ChildCount ? Exterior : Boundary;
    }
};

const Node *AncestorAt(const Node *node, unsigned int depth)
{
    while (node->depth > depth && node->parent()) node = node->parent();
    return node;
}

struct ErosionResult
{
    std::vector<Initializer::GeometryNodeType> designators;
    std::set<const Node *> marked;
};

// The erosion by brute force on the fixture's original state: every node at or below `baseDepth` with a
// normal of non-zero length, every cell of its 3x3x3 neighbourhood (the deepest node covering it), and that
// node's ancestor at `baseDepth` (or the node itself when shallower) is flagged; flagged base subtrees become
// interior and everything is pulled up again.
ErosionResult ExpectedErosion(ErosionFixture &f, unsigned int baseDepth)
{
    std::set<const Node *> flagged;
    for (const Node *node : f.nodes)
    {
        const P *v = f.normals(node);
        // Only nodes of the base subtrees count; with base depth 0 there are none.
        if (!v || baseDepth == 0 || node->depth < baseDepth || P::SquareNorm(*v) == 0) continue;
        for (int i = -1; i <= 1; i++)
            for (int j = -1; j <= 1; j++)
                for (int k = -1; k <= 1; k++)
                {
                    const int offset[] = {node->offset[0] + i, node->offset[1] + j, node->offset[2] + k};
                    if (const Node *m = CoveringNode(f.tree.root, node->depth, offset))
                        flagged.insert(AncestorAt(m, baseDepth));
                }
    }
    ErosionResult result;
    Designators d(f.designators);
    for (const Node *node : f.nodes)
        if (node->depth == baseDepth && flagged.count(node))
            node->processNodes([&](const Node *n) { d[n] = Interior; });
    ErosionFixture::Pull(f.tree.spaceRoot, d);
    result.designators.assign(d.data(), d.data() + d.size());
    // Marks: the flagged nodes; every other node of the base subtrees is cleared, the rest keeps its mark.
    f.tree.root.processNodes(
        [&](const Node *node)
        {
            const bool inBaseSubtree =
                node->depth >= baseDepth && AncestorAt(node, 1) == f.tree.spaceRoot && baseDepth >= 1;
            if (flagged.count(node) || (!inBaseSubtree && (node->nodeData.flags & Mark))) result.marked.insert(node);
        });
    return result;
}

ErosionResult Erode(ErosionFixture &f, unsigned int baseDepth)
{
    Steps::erodeDesignators(f.tree, f.normals, f.designators, baseDepth);
    ErosionResult result;
    result.designators.assign(f.designators.data(), f.designators.data() + f.designators.size());
    f.tree.root.processNodes(
        [&](const Node *node)
        {
            if (node->nodeData.flags & Mark) result.marked.insert(node);
        });
    return result;
}

TEST(SolverSteps, ErosionMatchesBruteForceOnRandomTrees)
{
    struct Case
    {
        unsigned int seed;
        int maxDepth, fullDepth;
        double refine;
        int normals;
        unsigned int baseDepth;
    };
    // Stored depths: the space root is at depth 1.
    const Case cases[] = {
        {1, 6, 4, 0.3, 12, 3}, // complete one level below the base depth, as in the reconstruction
        {2, 6, 4, 0.5, 40, 3}, {3, 5, 2, 0.4, 20, 2}, // base nodes that are leaves or barely refined
        {4, 5, 3, 0.3, 1, 2},                         // a single normal
        {5, 5, 3, 0.3, 0, 3},                         // no normals: nothing flagged, designators recomputed
        {6, 4, 2, 0.5, 6, 1},                         // the space root is the only base node
        {7, 5, 3, 0.5, 6, 5},                         // base nodes only where the tree is deep
        {8, 5, 3, 0.5, 6, 0},                         // no base nodes
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << " base depth " << c.baseDepth);
        ErosionFixture reference(c.seed, c.maxDepth, c.fullDepth, c.refine, c.normals);
        const ErosionResult expected = ExpectedErosion(reference, c.baseDepth);
        for (const PoolConfig &config : AllConfigs())
        {
            SCOPED_TRACE(config.threads);
            PoolSettings settings(config.threads, config.type, config.schedule, 2);
            ErosionFixture f(c.seed, c.maxDepth, c.fullDepth, c.refine, c.normals);
            // Node pointers differ between fixtures: compare marks by node index.
            const ErosionResult actual = Erode(f, c.baseDepth);
            EXPECT_EQ(actual.designators, expected.designators);
            std::set<int> expectedMarks, actualMarks;
            for (const Node *node : expected.marked) expectedMarks.insert(node->nodeData.nodeIndex);
            for (const Node *node : actual.marked) actualMarks.insert(node->nodeData.nodeIndex);
            EXPECT_EQ(actualMarks, expectedMarks);
        }
    }
}

// The node of local depth `depth` and local offsets `offset` below the space root.
Node *LocalNode(Tree &tree, int depth, int x, int y, int z)
{
    Node *node = tree.spaceRoot;
    for (int d = depth - 1; d >= 0; d--)
        node = node->children + (((x >> d) & 1) | (((y >> d) & 1) << 1) | (((z >> d) & 1) << 2));
    return node;
}

TEST(SolverSteps, ErosionMovesTheBlocksAroundASampleToTheInterior)
{
    // Complete to local depth 3, every leaf exterior; base depth 3 (stored): 64 blocks of local depth 2. A normal
    // on the leaf at local (3, 3, 3), in the upper corner of block (1, 1, 1), reaches into the 8 blocks (1..2)^3.
    ErosionFixture f(1, 4, 4, 0, 0);
    for (Node *node : f.nodes) f.designators[node] = Exterior;
    f.normals[LocalNode(f.tree, 3, 3, 3, 3)] = P(0, 0, 1);
    Steps::erodeDesignators(f.tree, f.normals, f.designators, 3);
    for (int x = 0; x < 4; x++)
        for (int y = 0; y < 4; y++)
            for (int z = 0; z < 4; z++)
            {
                const bool flagged = x >= 1 && x <= 2 && y >= 1 && y <= 2 && z >= 1 && z <= 2;
                Node *block = LocalNode(f.tree, 2, x, y, z);
                EXPECT_EQ(f.designators[block], flagged ? Interior : Exterior) << x << y << z;
                EXPECT_EQ((block->nodeData.flags & Mark) != 0, flagged) << x << y << z;
                for (unsigned int c = 0; c < Node::ChildCount; c++)
                {
                    EXPECT_EQ(f.designators[block->children + c], flagged ? Interior : Exterior);
                    EXPECT_EQ(block->children[c].nodeData.flags & Mark, 0);
                }
            }
    // Above the base depth: the eight blocks meet in the centre, so each local depth-1 cell has one interior child.
    for (unsigned int c = 0; c < Node::ChildCount; c++)
        EXPECT_EQ(f.designators[f.tree.spaceRoot->children + c], Boundary);
    EXPECT_EQ(f.designators[f.tree.spaceRoot], Boundary);
}

TEST(SolverSteps, ErosionOfAnExteriorBlockHoldingASample)
{
    // Base depth 2 (stored): the eight children of the space root. Leaves of one child exterior, all others
    // interior; a normal deep inside that exterior child turns it interior, so the space root becomes interior.
    ErosionFixture f(1, 4, 4, 0, 0);
    Node *exteriorBlock = f.tree.spaceRoot->children + 5;
    for (Node *node : f.nodes) f.designators[node] = Interior;
    exteriorBlock->processNodes([&](Node *node) { f.designators[node] = Exterior; });
    ErosionFixture::Pull(f.tree.spaceRoot, f.designators);
    ASSERT_EQ(f.designators[f.tree.spaceRoot], Boundary);
    // The leaf at local (7, 3, 7) of depth 3; its neighbours reach only into interior blocks besides its own.
    f.normals[exteriorBlock->children[7].children + 7] = P(1, 0, 0);
    Steps::erodeDesignators(f.tree, f.normals, f.designators, 2);
    exteriorBlock->processNodes([&](Node *node) { EXPECT_EQ(f.designators[node], Interior); });
    EXPECT_EQ(f.designators[f.tree.spaceRoot], Interior);
}

TEST(SolverSteps, ErosionStopsAtAnUndecidedLeaf)
{
    ErosionFixture f(1, 4, 4, 0, 0);
    for (Node *node : f.nodes) f.designators[node] = Exterior;
    f.normals[LocalNode(f.tree, 3, 0, 0, 0)] = P(0, 0, 1);
    // Far from the normal: not moved to the interior, so still undecided when the designators are pulled.
    f.designators[LocalNode(f.tree, 3, 7, 7, 7)] = Initializer::UNDECIDED;
    ExpectThrowWith([&] { Steps::erodeDesignators(f.tree, f.normals, f.designators, 3); },
                    "Should not have unknown nodes");

    // With base depth 0 there are no base nodes; only the space root is checked.
    ErosionFixture g(1, 3, 3, 0, 0);
    for (Node *node : g.nodes) g.designators[node] = Exterior;
    g.normals[g.tree.spaceRoot->children] = P(0, 0, 1);
    Steps::erodeDesignators(g.tree, g.normals, g.designators, 0);
    for (Node *node : g.nodes) EXPECT_EQ(g.designators[node], Exterior);
    g.designators[g.tree.spaceRoot] = Initializer::UNDECIDED;
    ExpectThrowWith([&] { Steps::erodeDesignators(g.tree, g.normals, g.designators, 0); },
                    "Should not have unknown nodes");
}

TEST(SolverSteps, ErosionCountsNaNNormalsButNotZeroOnes)
{
    ErosionFixture f(1, 4, 4, 0, 0);
    for (Node *node : f.nodes) f.designators[node] = Exterior;
    f.normals[LocalNode(f.tree, 3, 0, 0, 0)] = P(0, 0, 0);
    f.normals[LocalNode(f.tree, 3, 7, 7, 7)] = P(std::numeric_limits<float>::quiet_NaN(), 0, 0);
    Steps::erodeDesignators(f.tree, f.normals, f.designators, 3);
    EXPECT_EQ(f.designators[LocalNode(f.tree, 2, 0, 0, 0)], Exterior);
    EXPECT_EQ(f.designators[LocalNode(f.tree, 2, 3, 3, 3)], Interior);
}

// --- Extra-data field ---

template <typename Data> using DataField = SparseNodeData<ProjectiveData<Data, float>, ParameterPack::Pack<0, 0, 0>>;

TEST(SolverSteps, ScaleAuxDataWeighsEachDepthByThePullFactor)
{
    Tree tree;
    Node *space = tree.spaceRoot;
    space->_initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    space->children[2]._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    Node *depth2 = space->children[2].children + 6;

    using Colour = DirectSum<float, Point<float, 3>>;
    DataField<Colour> colours;
    colours[space] = ProjectiveData<Colour, float>(Colour(P(2, 4, 6)), 2);
    colours[space->children + 2] = ProjectiveData<Colour, float>(Colour(P(1, 1, 1)), 0.5f);
    colours[depth2] = ProjectiveData<Colour, float>(Colour(P(3, 0, 0)), 3);
    colours[&tree.root] = ProjectiveData<Colour, float>(Colour(P(8, 8, 8)), 4);
    ColourSteps::scaleAuxDataField(tree, colours, 32.f);
    EXPECT_EQ(colours(space)->weight, 2.f);
    EXPECT_EQ(colours(space)->data.get<0>(), P(2, 4, 6));
    EXPECT_EQ(colours(space->children + 2)->weight, 16.f);
    EXPECT_EQ(colours(space->children + 2)->data.get<0>(), P(32, 32, 32));
    EXPECT_EQ(colours(depth2)->weight, 3072.f);
    EXPECT_EQ(colours(depth2)->data.get<0>(), P(3072, 0, 0));
    EXPECT_EQ(colours(depth2)->value().get<0>(), P(1, 0, 0));
    // The root lies one level above the unit cube: 1 / 32.
    EXPECT_EQ(colours(&tree.root)->weight, 0.125f);
    EXPECT_EQ(colours(&tree.root)->data.get<0>(), P(0.25f, 0.25f, 0.25f));

    // Run-time-dimension values, from a node down: only its children and their subtrees.
    using Values = DirectSum<float, Point<float>>;
    DataField<Values> values;
    Point<float> v(2);
    v[0] = 1;
    v[1] = -2;
    values[space] = ProjectiveData<Values, float>(Values(v), 1);
    values[depth2] = ProjectiveData<Values, float>(Values(v), 1);
    ValueSteps::scaleAuxData(space, values, 3.f, tree.depthOffset);
    EXPECT_EQ(values(space)->weight, 1.f);
    EXPECT_EQ(values(depth2)->weight, 9.f);
    ASSERT_EQ(values(depth2)->data.get<0>().dim(), 2u);
    EXPECT_EQ(values(depth2)->data.get<0>()[0], 9.f);
    EXPECT_EQ(values(depth2)->data.get<0>()[1], -18.f);
    EXPECT_EQ(values.size(), 2u);
}

// --- Iso-value ---

// A linear function of the point, plus the depth of the node it is evaluated from; notes which node each thread
// number was handed and refuses thread numbers outside the pool.
struct LinearEvaluator
{
    std::vector<std::vector<const Node *>> nodesByThread;
    LinearEvaluator() : nodesByThread(std::max(1u, ThreadPool::ThreadCount)) {}
    float values(const P &p, int thread, const Node *node)
    {
        if (thread < 0 || size_t(thread) >= nodesByThread.size()) throw std::runtime_error("bad thread");
        nodesByThread[size_t(thread)].push_back(node);
        return p[0] + 2 * p[1] + 3 * p[2] + float(node->depth);
    }
};

NodeAndPointSample<3, float> Record(Node *node, const P &mean, float weight)
{
    NodeAndPointSample<3, float> record;
    record.node = node;
    record.sample = ProjectiveData<P, float>(mean * weight, weight);
    return record;
}

TEST(SolverSteps, IsoValueIsTheWeightedMeanOverTheRecords)
{
    Tree tree;
    tree.spaceRoot->_initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    Node *children = tree.spaceRoot->children;
    // Later children first in the sorted order, so that the order in which the values are found differs from the
    // record order in which they are summed.
    for (int c = 0; c < 8; c++) children[c].nodeData.nodeIndex = 100 - c;
    Node *child = children + 7;
    std::vector<NodeAndPointSample<3, float>> samples = {
        Record(child, P(0.75f, 0.75f, 0.75f), 2),                                    // 4.5 + 2
        Record(nullptr, P(0.25f, 0.25f, 0.5f), 1),                                   // 3 + 2, from the leaf at p
        Record(child, P(0.9f, 0.9f, 0.9f), 0),                                       // no weight
        Record(child, P(0.9f, 0.9f, 0.9f), -1),                                      // negative weight
        Record(child, P(0.9f, 0.9f, 0.9f), std::numeric_limits<float>::quiet_NaN()), // not a weight
    };
    // Weights over twelve orders of magnitude: sums in another order round differently.
    for (int i = 0; i < 200; i++)
        samples.push_back(
            Record(children + i % 8, P(0.5f + i / 1000.f, 0.6f, 0.7f), std::ldexp(0.7f + i % 3, (i * 7) % 40 - 20)));
    double value = 0, weight = 0, valueByNode = 0;
    for (size_t i = 0; i < samples.size(); i++)
    {
        const float w = samples[i].sample.weight;
        if (!(w > 0)) continue;
        const P p = samples[i].sample.data / w;
        weight += w;
        value += double((p[0] + 2 * p[1] + 3 * p[2] + 2.f) * w);
    }
    // The same sum in the sorted order: by node, the record without a node last.
    for (int c = 8; c-- > -1;)
        for (size_t i = 0; i < samples.size(); i++)
        {
            const float w = samples[i].sample.weight;
            if (samples[i].node != (c >= 0 ? children + c : nullptr) || !(w > 0)) continue;
            const P p = samples[i].sample.data / w;
            valueByNode += double((p[0] + 2 * p[1] + 3 * p[2] + 2.f) * w);
        }
    ASSERT_NE(valueByNode, value) << "the orders must give different sums for the test to tell them apart";
    for (const PoolConfig &config : AllConfigs())
    {
        SCOPED_TRACE(config.threads);
        PoolSettings settings(config.threads, config.type, config.schedule, 4);
        LinearEvaluator evaluator;
        double valueTotal = -1, weightTotal = -1;
        const float iso = Steps::isoValue(tree, evaluator, samples, valueTotal, weightTotal);
        // One thread sums in record order exactly; more threads add their partial sums in thread order, and the
        // weights span more bits than a double holds, so their total rounds by the split too.
        if (config.threads == 1)
        {
            EXPECT_EQ(valueTotal, value);
            EXPECT_EQ(weightTotal, weight);
        }
        else
        {
            EXPECT_NEAR(valueTotal, value, 1e-9 * value);
            EXPECT_NEAR(weightTotal, weight, 1e-9 * weight);
        }
        EXPECT_FLOAT_EQ(iso, float(value / weight));
        size_t calls = 0;
        for (const auto &nodes : evaluator.nodesByThread)
            for (const Node *node : nodes)
            {
                calls++;
                // Every record is evaluated from its node; the one without a node from the leaf at its
                // position, child 0.
                EXPECT_TRUE(node >= children && node < children + 8) << node;
            }
        EXPECT_EQ(calls, samples.size() - 3);
    }
}

TEST(SolverSteps, IsoValueOfNoWeightIsNotANumber)
{
    Tree tree;
    LinearEvaluator evaluator;
    double valueTotal = -1, weightTotal = -1;
    std::vector<NodeAndPointSample<3, float>> samples;
    EXPECT_TRUE(std::isnan(Steps::isoValue(tree, evaluator, samples, valueTotal, weightTotal)));
    EXPECT_EQ(valueTotal, 0.0);
    EXPECT_EQ(weightTotal, 0.0);
    samples.push_back(Record(tree.spaceRoot, P(0.5f, 0.5f, 0.5f), 0));
    EXPECT_TRUE(std::isnan(Steps::isoValue(tree, evaluator, samples, valueTotal, weightTotal)));
}
} // namespace
} // namespace Velmora
