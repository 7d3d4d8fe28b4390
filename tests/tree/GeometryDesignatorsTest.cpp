/*
 * Checks how an octree's nodes are labelled as interior, exterior or boundary against a triangle
 * mesh, first through the whole labelling call and then pass by pass. The whole-call tests build a
 * tree, label it, and compare the labels with plain geometry, with a reversed mesh or with a
 * serial run. The insertion tests compare the triangle pieces stored at the finest nodes with a
 * direct rasterization at the same depth. The tests of single passes start from a small refined
 * tree whose labels are set by hand, so each expected label follows from its parent or children.
 * Stored depths count from the tree's root, so the space root has stored depth 1 but local depth
 * 0.
 */
#include "TreeTestUtilities.h"
#include "tests/support/PoolSettings.h"
#include "tests/support/Thrown.h"
#include "tree/FEMTree.Initialize.h"
#include "tree/Rasterizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::ExpectThrowWith;
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;
using TestSupport::ThreadedConfigs;
using TreeTest::Box;
using TreeTest::Mesh;
using TreeTest::Node;
using TreeTest::Tree;
using Initializer = FEMTreeInitializer<3, float>;
using Designators = Initializer::GeometryNodeDesignators;
using P = Point<float, 3>;
using TriangleIndex = SimplexIndex<2, int>;

constexpr Initializer::GeometryNodeType Undecided = Initializer::UNDECIDED, Interior = Initializer::INTERIOR,
                                        Boundary = Initializer::BOUNDARY, Exterior = Initializer::EXTERIOR;

// The caller that the passes' tests hand down, and the report lines 2 and 3 that name it.
const char *const TestCaller = "void Velmora::Caller(int)";
// Gives two lines of a report, each after a line break and twelve spaces. Callers pass the
// function without return type and parameters: TestCaller is handed down as "void
// Velmora::Caller(int)", but the text looked for is "Velmora::Caller".
std::string CallerAndMessage(const std::string &function, const std::string &message)
{
    const std::string indent(12, ' ');
    return "\n" + indent + function + "\n" + indent + message;
}

// The box of the fixtures; no coordinate is near a multiple of 1/64.
const P BoxLo(0.2971f, 0.3302f, 0.2656f), BoxHi(0.7188f, 0.6419f, 0.7344f);

// The designator a node's cell must have against the box [lo, hi]: inside, outside, or crossing its surface.
Initializer::GeometryNodeType Expected(const Tree &tree, const Node *node, const P &lo, const P &hi)
{
    // At local depth d a cell spans [off / 2^d, (off + 1) / 2^d] on each axis. At depth 3, offset
    // 3 gives [0.375, 0.5], which lies inside the fixture box on all three axes, so cell (3, 3, 3)
    // is Interior. At depth 2, offset 1 gives [0.25, 0.5], which straddles the low x of 0.2971, so
    // such a cell can't be Interior.
    int d, off[3];
    tree._localDepthAndOffset(node, d, off);
    bool inside = true, outside = false;
    for (int a = 0; a < 3; a++)
    {
        const double begin = std::ldexp(double(off[a]), -d), end = std::ldexp(double(off[a] + 1), -d);
        // Being inside needs all three axes, while one separated axis is enough to be outside. A
        // cell that is neither touches the surface or crosses it.
        if (!(begin > lo[a] && end < hi[a])) inside = false;
        if (end < lo[a] || begin > hi[a]) outside = true;
    }
    return inside ? Interior : outside ? Exterior : Boundary;
}

using Labels = std::map<std::array<int, 4>, int>;

// Builds a tree refined to `baseDepth` below the space root, labels it against `mesh` and returns the labels
// by (local depth, local offsets), checking that every node below the space root has one.
Labels Label(const Mesh &mesh, unsigned int baseDepth, unsigned int regularGridDepth, unsigned int maxDepth,
             Tree *keep = nullptr, Designators *designatorsOut = nullptr)
{
    // Without `keep` the tree dies with this call, and only the returned map, which holds no node
    // pointers, outlives it. A caller that wants to look up nodes in `designatorsOut` therefore
    // has to pass its own tree as well.
    Tree local;
    Tree &tree = keep ? *keep : local;
    // The predicate accepts each node it is asked about, so only the depth limit stops the
    // refinement and the starting tree is uniform.
    Initializer::Refine(
        *tree.spaceRoot, int(baseDepth), [](int, int[3]) { return true; }, tree._nodeAllocator(0),
        tree.nodeInitializer);
    Designators designators =
        Initializer::GetGeometryNodeDesignators(tree.spaceRoot, mesh.vertices, mesh.triangles, regularGridDepth,
                                                maxDepth, tree.allocators, tree.nodeInitializer);
    // The space root is back in place.
    EXPECT_EQ(tree.spaceRoot->depth, 1);
    EXPECT_EQ(tree.spaceRoot->parent(), &tree.root);
    Labels labels;
    tree.spaceRoot->processNodes(
        [&](const Node *node)
        {
            const Initializer::GeometryNodeType *v = designators(node);
            // A non-fatal check, so a missing designator must not be dereferenced below; it goes
            // into the map as -1 instead, and the comparison of maps still shows it.
            EXPECT_TRUE(v && *v != Undecided);
            int d, off[3];
            tree._localDepthAndOffset(node, d, off);
            labels[{d, off[0], off[1], off[2]}] = v ? int(*v) : -1;
        });
    if (designatorsOut) *designatorsOut = std::move(designators);
    return labels;
}

// --- Labelling a box ---

TEST(GeometryDesignators, ClosedBoxLabelsAgreeWithTheCellsPlaceAgainstTheBox)
{
    const Mesh box = Box(BoxLo, BoxHi);
    struct Depths
    {
        unsigned int base, grid, max;
    };
    // The depths vary which of the three is deepest: the tree may start as fine as the grid,
    // coarser ({2, 3, 3}) or finer ({3, 2, 4}), and the grid may already reach the maximum depth,
    // which leaves nothing to split.
    for (const Depths depths : {Depths{2, 2, 5}, Depths{1, 1, 4}, Depths{2, 3, 3}, Depths{3, 2, 4}})
    {
        SCOPED_TRACE(std::to_string(depths.base) + " " + std::to_string(depths.grid) + " " +
                     std::to_string(depths.max));
        Tree tree;
        Designators designators;
        Label(box, depths.base, depths.grid, depths.max, &tree, &designators);
        // Indexed by the designator itself, so the four enumerators have to stay within 0 to 3.
        size_t counts[4] = {};
        tree.spaceRoot->processNodes(
            [&](const Node *node)
            {
                const Initializer::GeometryNodeType *v = designators(node);
                // Inside the lambda a failed ASSERT returns from the visit of this node only; the
                // walk and the rest of the test go on.
                ASSERT_TRUE(v);
                counts[*v]++;
                int d, off[3];
                tree._localDepthAndOffset(node, d, off);
                EXPECT_EQ(int(*v), int(Expected(tree, node, BoxLo, BoxHi)))
                    << "node " << d << " (" << off[0] << ", " << off[1] << ", " << off[2] << ")";
                // The tree reaches the maximum depth along the box and nowhere deeper.
                EXPECT_LE(d, int(depths.max));
                // Only boundary leaves are held to the maximum depth. Interior and exterior leaves
                // may stay coarse, since no triangle asks for their refinement.
                if (!node->children && *v == Boundary)
                {
                    EXPECT_EQ(d, int(depths.max));
                }
            });
        // All three labels have to occur, or the comparison above could pass on a tree that shows
        // only some of the cases.
        EXPECT_GT(counts[Interior], 0u);
        EXPECT_GT(counts[Exterior], 0u);
        EXPECT_GT(counts[Boundary], 0u);
        // Nodes outside the space root have no designator or keep 0.
        for (unsigned int c = 0; c < 7; c++)
            if (const Initializer::GeometryNodeType *v = designators(tree.root.children + c))
            {
                EXPECT_EQ(*v, Undecided);
            }
    }
}

// The orientation of the triangles decides which side counts as inside. Turning them round must
// swap the two sides, leave boundary nodes as they are and give a tree of the same shape.
TEST(GeometryDesignators, ReversedTrianglesSwapInsideAndOutside)
{
    const Labels outward = Label(Box(BoxLo, BoxHi), 2, 2, 4), inward = Label(Box(BoxLo, BoxHi, true), 2, 2, 4);
    // With equal sizes, finding each outward key in the inward map proves that both trees have the
    // same nodes; `at` throws on a key that is absent.
    ASSERT_EQ(outward.size(), inward.size());
    for (const auto &label : outward)
    {
        const int swapped = label.second == Interior ? Exterior : label.second == Exterior ? Interior : Boundary;
        EXPECT_EQ(inward.at(label.first), swapped);
    }
}

TEST(GeometryDesignators, ThreadedLabellingEqualsSerial)
{
    const Mesh box = Box(BoxLo, BoxHi);
    Labels serial;
    {
        // The braces end this pool object's life before the loop below sets up the threaded ones.
        PoolSettings pool(1, ThreadPool::NONE);
        serial = Label(box, 2, 2, 5);
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings pool(config.threads, config.type, config.schedule, 3);
        // Comparing whole maps covers the nodes as well as their labels, so a thread-dependent
        // refinement fails here just like a wrong label.
        EXPECT_EQ(Label(box, 2, 2, 5), serial);
    }
}

TEST(GeometryDesignators, EnvelopeMissingTheCubeLeavesLeavesUnknown)
{
    // A box beyond the unit cube, a box that encloses it, and an empty mesh. The enclosing box
    // fails too, although the cube lies wholly within it: labels spread from cells that the
    // surface crosses, and here there are none to start from.
    for (const Mesh &mesh : {Box(P(1.5f, 1.5f, 1.5f), P(2.5f, 2.5f, 2.5f)), Box(P(-1, -1, -1), P(2, 2, 2)), Mesh{}})
    {
        Tree tree;
        // Counted before the call, since the tree is not refined here and the space root is still
        // a leaf when the check pass reaches it.
        const size_t nodes = tree.allNodes();
        ExpectThrowWith(
            [&]
            {
                Initializer::GetGeometryNodeDesignators(tree.spaceRoot, mesh.vertices, mesh.triangles, 1, 3,
                                                        tree.allocators, tree.nodeInitializer);
            },
            // Raised by the check pass in the name of the designation.
            CallerAndMessage("Velmora::FEMTreeInitializer<3, float>::_GetGeometryNodeDesignators",
                             "Leaf node is unknown"));
        // No cell of the regular grid was crossed, so no node was created; the space root is back in place.
        EXPECT_EQ(tree.allNodes(), nodes);
        EXPECT_EQ(tree.spaceRoot->depth, 1);
        EXPECT_EQ(tree.spaceRoot->parent(), &tree.root);
    }
}

TEST(GeometryDesignators, OpenEnvelopeStillLabelsEveryNode)
{
    // Without its top face the box's inside and outside meet; every node still gets a label.
    for (int face = 0; face < 6; face++)
    {
        const Mesh open = Box(BoxLo, BoxHi, false, face);
        // The main check sits in Label, which expects a designator other than Undecided on each
        // node it visits. Which side a node falls on is left open, because an open surface does
        // not settle it; only the presence of boundary nodes is tested.
        const Labels labels = Label(open, 2, 2, 5);
        EXPECT_GT(std::count_if(labels.begin(), labels.end(), [](const auto &l) { return l.second == Boundary; }), 0);
    }
}

// --- Bad input ---

TEST(GeometryDesignators, TriangleIndicesAreCheckedBeforeAnyTriangleIsUsed)
{
    struct Case
    {
        int triangle, corner, index;
        const char *message;
    };
    // The box has 8 vertices, so 8 is the first index past the end, -1 lies just below the range,
    // and 1 << 30 is far outside it. The message must name the triangle and corner that hold the
    // bad index.
    const Case cases[] = {
        {5, 1, 8, "Triangle index out of range: triangle 5, corner 1, vertex index 8 not in [0, 8)"},
        {0, 0, -1, "Triangle index out of range: triangle 0, corner 0, vertex index -1 not in [0, 8)"},
        {11, 2, 1 << 30, "vertex index 1073741824 not in [0, 8)"},
    };
    for (const Case &c : cases)
    {
        Mesh mesh = Box(BoxLo, BoxHi);
        mesh.triangles[c.triangle][c.corner] = c.index;
        Tree tree;
        // An unchanged count after the throw shows that the indices are checked before the tree is
        // refined.
        const size_t nodes = tree.allNodes();
        ExpectThrowWith(
            [&]
            {
                Initializer::GetGeometryNodeDesignators(tree.spaceRoot, mesh.vertices, mesh.triangles, 2, 4,
                                                        tree.allocators, tree.nodeInitializer);
            },
            c.message);
        EXPECT_EQ(tree.allNodes(), nodes);
        // The insertion on its own checks them too.
        std::vector<Initializer::GeometryNodeSample> samples;
        ExpectThrowWith(
            [&]
            {
                // The scope lives inside the lambda, so its destructor runs while the exception
                // leaves and the space root is restored before the nodes are counted.
                Initializer::_RootScope scope(*tree.spaceRoot);
                Initializer::Initialize(*tree.spaceRoot, mesh.vertices, mesh.triangles, 2, 4, samples, tree.allocators,
                                        tree.nodeInitializer);
            },
            c.message);
        EXPECT_EQ(tree.allNodes(), nodes);
        EXPECT_TRUE(samples.empty());
    }
}

// The message quotes the condition that failed, with the grid depth first: "3 <= 2". Equal depths
// are allowed and are used by other tests here.
TEST(GeometryDesignators, RegularGridDepthMustNotExceedMaximumDepth)
{
    const Mesh box = Box(BoxLo, BoxHi);
    Tree tree;
    ExpectThrowWith(
        [&]
        {
            Initializer::GetGeometryNodeDesignators(tree.spaceRoot, box.vertices, box.triangles, 3, 2, tree.allocators,
                                                    tree.nodeInitializer);
        },
        "Regular grid depth cannot excceed maximum depth: 3 <= 2");
    // The space root must keep its place in the tree when the call fails, too.
    EXPECT_EQ(tree.spaceRoot->depth, 1);
}

// --- Mesh insertion ---

// The pieces per (cell, triangle) of a rasterization at the maximum depth, as areas.
using CellAreas = std::map<std::array<int, 4>, double>;

// Rounding can make the squared area of a sliver slightly negative; without the clamp the root
// would be NaN and spoil each sum it enters.
double Area(const Simplex<float, 3, 2> &t) { return std::sqrt(std::max(0.0, double(t.squaredArea()))); }

// A triangle may be cut in several steps on its way from a coarse grid to the finest cells, so its
// pieces can differ from those of one direct rasterization. What must agree is the total area per
// cell and triangle.
TEST(GeometryDesignators, InsertionSplitsTheGridCellsDownToTheMaximumDepth)
{
    const Mesh box = Box(BoxLo, BoxHi);
    const unsigned int maxDepth = 4;
    using Raster = Rasterizer<float, 3>;
    const IndexedSimplicialComplex<float, 3, 2, int> complex(box.vertices, box.triangles);
    const Raster::Grid<int, 2> direct =
        Raster::Rasterize<int, 2>(complex, maxDepth, Raster::ThreadSafety(Raster::ThreadSafety::SERIAL));
    CellAreas expected;
    // The grid is stored with x running fastest, j = x + res * (y + res * z). With res = 16, j =
    // 801 gives x = 801 % 16 = 1, y = 50 % 16 = 2 and z = 801 / 256 = 3.
    const int res = 1 << maxDepth;
    for (size_t j = 0; j < direct.size(); j++)
        for (const auto &entry : direct[j])
            expected[{int(j % res), int(j / res % res), int(j / res / res), entry.first}] += Area(entry.second);

    // Also with fewer allocators than threads.
    for (const unsigned int gridDepth : {1u, 2u, maxDepth})
        for (const size_t allocatorCount : {size_t(3), size_t(1)})
        {
            SCOPED_TRACE(std::to_string(gridDepth) + " " + std::to_string(allocatorCount));
            std::atomic<int> counter(0);
            Node root;
            // The root takes index 0 itself, since the initializer is handed over only for the
            // nodes made during the insertion.
            root.nodeData.nodeIndex = counter++;
            std::vector<Initializer::GeometryNodeSample> samples;
            PoolSettings pool(3, ThreadPool::OPEN_MP);
            Node::NodeAllocator allocators[3];
            std::vector<Node::NodeAllocator *> allocatorList;
            for (size_t a = 0; a < allocatorCount; a++) allocators[a].set(8), allocatorList.push_back(allocators + a);
            Initializer::Initialize(root, box.vertices, box.triangles, gridDepth, maxDepth, samples, allocatorList,
                                    TreeTest::CountingInitializer{&counter});
            CellAreas actual;
            std::set<const Node *> nodes;
            for (const auto &sample : samples)
            {
                ASSERT_EQ(sample.node->depth, maxDepth);
                // The insert fails on a node already seen, so each finest node may own one sample
                // at most, even when several threads add pieces to it.
                EXPECT_TRUE(nodes.insert(sample.node).second);
                EXPECT_FALSE(sample.data.empty());
                for (const auto &entry : sample.data)
                {
                    EXPECT_GT(Area(entry.second), 0);
                    // Sums the pieces, because splitting can leave several pieces of one triangle
                    // in the same cell.
                    actual[{sample.node->offset[0], sample.node->offset[1], sample.node->offset[2], entry.first}] +=
                        Area(entry.second);
                }
            }
            // Indexing `actual` creates a zero entry for an absent cell, so a lost piece shows up
            // as an area of 0. The entries added this way are all in `expected`, and the loop
            // below passes over them.
            for (const auto &cell : expected)
                EXPECT_NEAR(actual[cell.first], cell.second, 1e-6)
                    << cell.first[0] << " " << cell.first[1] << " " << cell.first[2] << " triangle " << cell.first[3];
            // A cell that only the stepwise splitting reached is accepted if its area is
            // negligible, as clipping in another order can round a sliver across a cell border.
            for (const auto &cell : actual)
                if (!expected.count(cell.first))
                {
                    EXPECT_LT(cell.second, 1e-6);
                }
            // The nodes come from the allocators, hence false; the test that passes no allocators
            // uses true. The allocators are declared after the root and so destroyed before it,
            // which is why the root lets go of its children first.
            root.cleanChildren(false);
        }
}

// With nothing left to split, the samples must hold the very pieces of the rasterization, compared
// exactly and not by area.
TEST(GeometryDesignators, GridDepthEqualToMaximumDepthKeepsTheRasterizedLists)
{
    const Mesh box = Box(BoxLo, BoxHi);
    using Raster = Rasterizer<float, 3>;
    const IndexedSimplicialComplex<float, 3, 2, int> complex(box.vertices, box.triangles);
    const Raster::Grid<int, 2> direct =
        Raster::Rasterize<int, 2>(complex, 3, Raster::ThreadSafety(Raster::ThreadSafety::SERIAL));
    std::atomic<int> counter(1);
    Node root;
    std::vector<Initializer::GeometryNodeSample> samples;
    Initializer::Initialize(root, box.vertices, box.triangles, 3, 3, samples, {},
                            TreeTest::CountingInitializer{&counter});
    // Walks the samples in step with the non-empty grid cells, which also requires the samples to
    // be in the order of the cell index.
    size_t next = 0;
    for (size_t j = 0; j < direct.size(); j++)
    {
        if (direct[j].empty()) continue;
        ASSERT_LT(next, samples.size());
        const auto &sample = samples[next++];
        EXPECT_EQ(sample.node->depth, 3);
        EXPECT_EQ(size_t(sample.node->offset[0] + 8 * (sample.node->offset[1] + 8 * sample.node->offset[2])), j);
        auto sorted = sample.data;
        // The order of triangles within a cell is left free, so the list is sorted by triangle
        // index. The stable sort keeps several pieces of one triangle in their stored order, which
        // does have to match.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        ASSERT_EQ(sorted.size(), direct[j].size());
        for (size_t i = 0; i < sorted.size(); i++)
        {
            EXPECT_EQ(sorted[i].first, direct[j][i].first);
            for (int k = 0; k < 3; k++) EXPECT_EQ(P::SquareNorm(sorted[i].second[k] - direct[j][i].second[k]), 0.f);
        }
    }
    // Catches samples left over after the last non-empty cell.
    EXPECT_EQ(next, samples.size());
    root.cleanChildren(true);
}

// --- The steps on small fixtures ---

// A space root refined to depth 2 and designators for all of its nodes, set by a function of the node.
struct Fixture
{
    Tree tree;
    Designators designators;
    Fixture()
    {
        Initializer::Refine(
            *tree.spaceRoot, 2, [](int, int[3]) { return true; }, tree._nodeAllocator(0), tree.nodeInitializer);
        // Sized by the node counter after refining, so that the nodes just made have a slot. The
        // slots start as Undecided, which the merging test relies on.
        designators = Designators(size_t(tree.nodeCounter.load()));
    }
    // Walks down from the space root, taking one bit of each coordinate per level, highest bit
    // first; x, y and z give bits 0, 1 and 2 of the child index. For (2, 2, 1, 1) the first step
    // reads bits 1, 0, 0 and takes child 1, the second reads 0, 1, 1 and takes child 6.
    // Coordinates must lie in [0, 2^depth), with depth at most 2.
    Node *node(int depth, int x, int y, int z)
    {
        Node *n = tree.spaceRoot;
        for (int d = 1; d <= depth; d++)
        {
            const int s = depth - d;
            n = n->children + (((x >> s) & 1) | (((y >> s) & 1) << 1) | (((z >> s) & 1) << 2));
        }
        return n;
    }
    // Returns a reference to write through, so the node must have a slot. Where one may be absent,
    // use the pointer lookup `designators(n)`, which gives null.
    Initializer::GeometryNodeType &operator()(int depth, int x, int y, int z)
    {
        return designators[node(depth, x, y, z)];
    }
    void setAll(Initializer::GeometryNodeType value)
    {
        tree.spaceRoot->processNodes([&](const Node *n) { designators[n] = value; });
    }
};

TEST(GeometryDesignators, MergingABoundaryNodeIntoAFrontThrows)
{
    for (const auto side : {Interior, Exterior})
    {
        Fixture f;
        f(2, 1, 1, 1) = Boundary;
        f(2, 2, 1, 1) = Exterior;
        // The same undecided node stands in both lists, as when two threads reach it from
        // different neighbours.
        std::vector<std::vector<Node *>> lists = {{f.node(2, 0, 0, 0), f.node(2, 2, 1, 1)}, {f.node(2, 0, 0, 0)}};
        std::vector<Node *> front;
        Initializer::_MergeGeometryFront(lists, f.designators, side, front, TestCaller);
        // The undecided node joins once; the labelled one is skipped.
        EXPECT_EQ(front, std::vector<Node *>{f.node(2, 0, 0, 0)});
        EXPECT_EQ(f(2, 0, 0, 0), side);
        EXPECT_EQ(f(2, 2, 1, 1), Exterior);
        // The node labelled Boundary cannot take either side, so the merge has to report it, with
        // a message that depends on the side being spread.
        lists[1].push_back(f.node(2, 1, 1, 1));
        ExpectThrowWith([&] { Initializer::_MergeGeometryFront(lists, f.designators, side, front, TestCaller); },
                        CallerAndMessage("Velmora::Caller", side == Interior ? "Interior node has geometry"
                                                                             : "Exterior node has geometry"));
    }
}

TEST(GeometryDesignators, ConsistencyPassCountsChangedLabels)
{
    struct Case
    {
        const char *name;
        // The children of node (1, 0, 0, 0), its own label, the label it must get, and whether that counts.
        std::vector<Initializer::GeometryNodeType> children;
        Initializer::GeometryNodeType before, after;
        size_t adjusted;
    };
    const auto I = Interior, E = Exterior, B = Boundary, U = Undecided;
    // Uniform children pass on their label; mixed sides, a boundary child or a partly undecided
    // set give Boundary; wholly undecided children leave the node as it was. Filling in an
    // undecided node is not counted. With one known side among undecided children, the change to
    // Boundary counts only if the node had the opposite label: Interior to Boundary gives 0 there,
    // Exterior to Boundary gives 1.
    const Case cases[] = {
        {"all exterior", {E, E, E, E, E, E, E, E}, U, E, 0},
        {"all exterior, was interior", {E, E, E, E, E, E, E, E}, I, E, 1},
        {"all interior, was boundary", {I, I, I, I, I, I, I, I}, B, I, 1},
        {"both sides", {I, I, I, I, E, E, E, E}, I, B, 1},
        {"a boundary child", {B, I, I, I, I, I, I, I}, B, B, 0},
        {"interior and undecided", {I, U, U, U, U, U, U, U}, I, B, 0},
        {"interior and undecided, was exterior", {I, U, U, U, U, U, U, U}, E, B, 1},
        {"exterior and undecided", {U, E, U, U, U, U, U, U}, E, B, 0},
        {"all undecided", {U, U, U, U, U, U, U, U}, E, E, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Every other depth-1 node is interior with interior children; the root follows from its children.
        f.setAll(Interior);
        // Left undecided so that labelling the root adds nothing to the count, which then belongs
        // to the node under test alone.
        f.designators[f.tree.spaceRoot] = Undecided;
        Node *node = f.node(1, 0, 0, 0);
        for (unsigned int k = 0; k < 8; k++) f.designators[node->children + k] = c.children[k];
        f.designators[node] = c.before;
        // The warning goes to stderr, and a pass that changes nothing countable must print nothing
        // at all.
        testing::internal::CaptureStderr();
        EXPECT_EQ(Initializer::_MakeGeometryDesignatorsConsistent(f.tree.spaceRoot, f.designators, TestCaller),
                  c.adjusted);
        const std::string warning = testing::internal::GetCapturedStderr();
        if (c.adjusted)
        {
            EXPECT_NE(warning.find("[WARNING]"), std::string::npos);
            const std::string indent(10, ' ');
            EXPECT_NE(warning.find("\n" + indent + "Velmora::Caller\n" + indent +
                                   "Adjusted designator inconsistencies: " + std::to_string(c.adjusted) + "\n"),
                      std::string::npos)
                << warning;
        }
        else
        {
            EXPECT_EQ(warning, "");
        }
        EXPECT_EQ(f.designators[node], c.after);
        const bool allInterior = c.after == Interior;
        // The other seven depth-1 nodes are Interior, so this one decides the root. It also shows
        // that children are settled before their parent: in "all exterior, was interior" a root
        // handled first would see eight interior children and become Interior.
        EXPECT_EQ(f.designators[f.tree.spaceRoot], allInterior ? Interior : Boundary);
    }
}

TEST(GeometryDesignators, InheritanceAndCheckPasses)
{
    Fixture f;
    // Children take their parent's label; then the check labels undecided parents from their children.
    f.setAll(Undecided);
    f(1, 0, 0, 0) = Exterior;
    f(1, 1, 1, 1) = Boundary;
    f(2, 3, 3, 3) = Interior;
    Initializer::_InheritGeometryDesignators(f.tree.spaceRoot, f.designators);
    // (2, 1, 1, 0) lies under (1, 0, 0, 0) and takes Exterior, and (2, 2, 2, 2) takes Boundary
    // from (1, 1, 1, 1). Its sibling (2, 3, 3, 3) keeps its own label, as only undecided nodes
    // inherit. Nothing moves upwards, so the root stays undecided.
    EXPECT_EQ(f(2, 1, 1, 0), Exterior);
    EXPECT_EQ(f(2, 2, 2, 2), Boundary);
    EXPECT_EQ(f(2, 3, 3, 3), Interior);
    EXPECT_EQ(f(2, 0, 2, 0), Undecided);
    EXPECT_EQ(f(0, 0, 0, 0), Undecided);
    ExpectThrowWith([&] { Initializer::_CheckGeometryDesignators(f.tree.spaceRoot, f.designators, TestCaller); },
                    CallerAndMessage("Velmora::Caller", "Leaf node is unknown"));

    // All leaves known: the undecided nodes above them are labelled from below.
    Fixture g;
    g.setAll(Exterior);
    g.designators[g.tree.spaceRoot] = Undecided;
    for (unsigned int c = 0; c < 8; c++) g.designators[g.tree.spaceRoot->children + c] = Undecided;
    g(2, 1, 1, 1) = Boundary;
    Initializer::_CheckGeometryDesignators(g.tree.spaceRoot, g.designators, TestCaller);
    // One boundary leaf, (2, 1, 1, 1), makes its parent (1, 0, 0, 0) Boundary and through it the
    // root, while (1, 1, 0, 0) has only exterior children.
    EXPECT_EQ(g(1, 0, 0, 0), Boundary);
    EXPECT_EQ(g(1, 1, 0, 0), Exterior);
    EXPECT_EQ(g(0, 0, 0, 0), Boundary);

    // An undecided node with interior and exterior children and no boundary child.
    Fixture h;
    h.setAll(Interior);
    h(1, 1, 1, 1) = Undecided;
    // One exterior leaf beside seven interior ones. The consistency pass would turn such a parent
    // into Boundary, but the check pass treats the missing boundary child as an error.
    h(2, 3, 3, 3) = Exterior;
    ExpectThrowWith([&] { Initializer::_CheckGeometryDesignators(h.tree.spaceRoot, h.designators, TestCaller); },
                    CallerAndMessage("Velmora::Caller", "Expected boundary between interior/exterior"));

    // An undecided node whose children have no designator.
    Fixture k;
    k.setAll(Interior);
    k(1, 0, 1, 0) = Undecided;
    // Cut off just after the last depth-1 node, so the leaves, numbered later, have no slot. This
    // replaces the whole set, so the labels have to be written again below.
    k.designators = Designators(size_t(k.node(1, 1, 1, 1)->nodeData.nodeIndex + 1));
    k.tree.spaceRoot->processNodes(
        [&](const Node *n)
        {
            if (Initializer::GeometryNodeType *v = k.designators(n)) *v = Interior;
        });
    k(1, 0, 1, 0) = Undecided;
    // Confirms that the leaves under the undecided node really lack a slot; the expected message
    // depends on it.
    ASSERT_EQ(k.designators(k.node(2, 0, 2, 0)), nullptr);
    ExpectThrowWith([&] { Initializer::_CheckGeometryDesignators(k.tree.spaceRoot, k.designators, TestCaller); },
                    CallerAndMessage("Velmora::Caller", "Children are unknown"));
}

TEST(GeometryDesignators, PullingRecomputesCoarseNodesFromTheirChildren)
{
    Fixture f;
    f.setAll(Undecided);
    // Depth-2 labels: the children of (1, 0, 0, 0) all exterior, of (1, 1, 1, 1) all interior, the others mixed.
    for (int x = 0; x < 4; x++)
        for (int y = 0; y < 4; y++)
            for (int z = 0; z < 4; z++)
                f(2, x, y, z) = (x < 2 && y < 2 && z < 2)      ? Exterior
                                : (x >= 2 && y >= 2 && z >= 2) ? Interior
                                : (x + y + z) % 2              ? Interior
                                                               : Exterior;
    // The stored depths: the space root is at depth 1, its grandchildren at 3.
    Initializer::PullGeometryNodeDesignatorsFromFiner(f.tree.spaceRoot, f.designators, 3);
    EXPECT_EQ(f(1, 0, 0, 0), Exterior);
    EXPECT_EQ(f(1, 1, 1, 1), Interior);
    // The children of (1, 1, 0, 0) alternate by the parity of x + y + z: (2, 0, 0) sums to 2 and
    // is Exterior, (3, 0, 0) sums to 3 and is Interior. Both sides meet, so the parent is
    // Boundary.
    EXPECT_EQ(f(1, 1, 0, 0), Boundary);
    EXPECT_EQ(f(0, 0, 0, 0), Boundary);

    // A depth not below the root's stored depth only checks the root.
    Fixture g;
    g.setAll(Undecided);
    g.designators[g.tree.spaceRoot] = Exterior;
    // Depth 1 is the root's own stored depth, so there is nothing to pull: the labelled root
    // passes and its undecided children are left untouched.
    Initializer::PullGeometryNodeDesignatorsFromFiner(g.tree.spaceRoot, g.designators, 1);
    EXPECT_EQ(g(1, 0, 0, 0), Undecided);
    g.designators[g.tree.spaceRoot] = Undecided;
    ExpectThrowWith([&] { Initializer::PullGeometryNodeDesignatorsFromFiner(g.tree.spaceRoot, g.designators, 0); },
                    "Should not have unknown nodes");

    // An undecided node at the pull depth, and an undecided leaf above it.
    ExpectThrowWith([&] { Initializer::PullGeometryNodeDesignatorsFromFiner(g.tree.spaceRoot, g.designators, 2); },
                    "Should not have unknown nodes");
    // A root without a designator is left alone.
    Designators none;
    // Passes if nothing is thrown, although the depth is the same as in the successful pull above
    // and the tree still has its children.
    Initializer::PullGeometryNodeDesignatorsFromFiner(g.tree.spaceRoot, none, 3);
}
} // namespace
} // namespace Velmora
