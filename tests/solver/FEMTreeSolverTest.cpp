/*
 * Tests the colouring, the down-sampling matrix and the node count of FEMTreeSolver on small
 * complete octrees made by CompleteTree(). Two numberings are in play: positions in sortedNodes
 * cover the whole tree, while colour sets, matrix rows and matrix columns count from the first
 * node of their range or depth, so the tests add or subtract _sNodesBegin(d). The nodes' flags are
 * shared state: a test sets the validity flags for a signature before it builds a matrix, whereas
 * colouring and counting are called without that step. Expected values come from offsets, from
 * hand-computed weights or from the evaluator itself.
 */
#include "solver/FEMTreeSolver.h"

#include "tests/support/Matrices.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::ExpectSameEntries;
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;
using TestSupport::ThreadedConfigs;
using Tree = FEMTree<3, float>;
using Node = Tree::FEMTreeNode;
using ColorSets = std::vector<std::vector<size_t>>;

// A pack holds one signature per axis, here the same on the three axes. Free1 and Neumann1 lead to
// (1 + 1)^3 = 8 colour sets below and Free2 to (2 + 1)^3 = 27.
constexpr ParameterPack::Pack<3, 3, 3> Free1{};
constexpr ParameterPack::Pack<4, 4, 4> Dirichlet1{};
constexpr ParameterPack::Pack<5, 5, 5> Neumann1{};
constexpr ParameterPack::Pack<6, 6, 6> Free2{};
constexpr ParameterPack::Pack<7, 7, 7> Dirichlet2{};

// A tree two levels above the unit cube (depth offset 2), complete down to local depth `depth`, sorted.
std::unique_ptr<Tree> CompleteTree(int depth)
{
    std::unique_ptr<Tree> tree(new Tree());
    // Local depth is global depth minus 2, so the tree also has nodes outside the unit cube, such
    // as those at local offset -1 that degree 2 needs.
    tree->depthOffset = 2;
    const int globalDepth = depth + 2;
    std::function<void(Node *)> refine = [&](Node *node)
    {
        if (node->depth >= globalDepth) return;
        // A node that already has children keeps them; the recursion still goes through them to
        // complete the levels below.
        if (!node->children) node->_initChildren(tree->_nodeAllocator(0), tree->nodeInitializer);
        for (unsigned int c = 0; c < Node::ChildCount; c++) refine(node->children + c);
    };
    refine(&tree->root);
    tree->_init();
    std::vector<int> map;
    // Sorting follows the refinement, so that every node made above gets a position.
    tree->sortedNodes.set(tree->root, map);
    // The maximum and base depth are local depths, unlike globalDepth.
    tree->maxDepth = depth;
    tree->baseDepth = 0;
    return tree;
}

// The local offsets of the node at a sorted position.
std::vector<int> OffsetsAt(const Tree &tree, size_t position)
{
    int d, off[3];
    tree._localDepthAndOffset(tree.sortedNodes.treeNodes[position], d, off);
    return {off[0], off[1], off[2]};
}

// The sorted position of the node of local depth d at local offsets (x, y, z); -1 when there is none.
int PositionOf(const Tree &tree, int d, int x, int y, int z)
{
    // A linear scan of the depth, which is affordable on trees this small. The result is a
    // position in the whole tree; a row or column index needs _sNodesBegin(d) subtracted.
    for (int i = tree._sNodesBegin(d); i < tree._sNodesEnd(d); i++)
        if (OffsetsAt(tree, size_t(i)) == std::vector<int>{x, y, z}) return i;
    return -1;
}
} // namespace

// Degree 2 has three valid offsets per axis at depth 0, -1 to 1, and three colours per axis. The
// 27 valid nodes therefore fill the 27 sets with one node each.
TEST(FEMTreeMultiColor, DepthZeroValidNodesTakeOneColourEach)
{
    const std::unique_ptr<Tree> tree = CompleteTree(2);
    ColorSets sets;
    FEMTreeSolver::SetMultiColorIndices(*tree, Free2, tree->_sNodesBegin(0), tree->_sNodesEnd(0), sets);
    ASSERT_EQ(sets.size(), 27u);
    for (unsigned int c = 0; c < 27; c++)
    {
        ASSERT_EQ(sets[c].size(), 1u) << c;
        // The sets hold indices relative to the start of the range passed in, not sorted
        // positions.
        const std::vector<int> o = OffsetsAt(*tree, tree->_sNodesBegin(0) + sets[c][0]);
        EXPECT_EQ(MultiColor::Color<2>(o[0], o[1], o[2]), c);
        for (int a : o) EXPECT_TRUE(a >= -1 && a <= 1);
    }

    // The same tree coloured for degree 1 recomputes the flags: the 8 nodes at offsets 0 and 1.
    auto colourDegreeOne = [&](auto signature)
    {
        // The vector still holds the result of the previous call, so it is emptied before the 8
        // sets are requested.
        sets.clear();
        FEMTreeSolver::SetMultiColorIndices(*tree, signature, tree->_sNodesBegin(0), tree->_sNodesEnd(0), sets);
        ASSERT_EQ(sets.size(), 8u);
        for (const auto &set : sets) EXPECT_EQ(set.size(), 1u);
    };
    colourDegreeOne(Free1);
    colourDegreeOne(Neumann1);
}

TEST(FEMTreeMultiColor, InvalidAndGhostNodesAreSkippedButCounted)
{
    const std::unique_ptr<Tree> tree = CompleteTree(2);
    const int begin = tree->_sNodesBegin(2), end = tree->_sNodesEnd(2);
    // Degree-1 Dirichlet at depth 2: offsets 1..3 valid, so 27 nodes.
    ColorSets sets;
    FEMTreeSolver::SetMultiColorIndices(*tree, Dirichlet1, begin, end, sets);
    size_t total = 0;
    for (const auto &set : sets)
        for (size_t i : set)
        {
            const std::vector<int> o = OffsetsAt(*tree, begin + i);
            for (int a : o) EXPECT_TRUE(a >= 1 && a <= 3);
            total++;
        }
    EXPECT_EQ(total, 27u);

    // Make the children of one depth-1 node ghosts: they drop out of the sets, the others keep their index.
    const int parent = PositionOf(*tree, 1, 1, 1, 1);
    ASSERT_GE(parent, 0);
    // The flag is put on the parent, yet it is the children that leave the sets.
    tree->sortedNodes.treeNodes[parent]->nodeData.setGhostFlag(true);
    ColorSets withGhosts;
    FEMTreeSolver::SetMultiColorIndices(*tree, Dirichlet1, begin, end, withGhosts);
    size_t remaining = 0;
    for (unsigned int c = 0; c < 8; c++)
        for (size_t i : withGhosts[c])
        {
            EXPECT_NE(tree->sortedNodes.treeNodes[begin + i]->parent(), tree->sortedNodes.treeNodes[parent]);
            // Skipped nodes still use up their index, so a remaining node must be found under the
            // same index in the same colour as before.
            EXPECT_NE(std::find(sets[c].begin(), sets[c].end(), i), sets[c].end());
            remaining++;
        }
    // The ghost children of (1, 1, 1) are the nodes at offsets 2..3 per axis, all valid.
    EXPECT_EQ(remaining, 27u - 8u);
    tree->sortedNodes.treeNodes[parent]->nodeData.setGhostFlag(false);

    // Empty range.
    ColorSets empty;
    // With begin equal to end the call still has to size the result to 27 sets.
    FEMTreeSolver::SetMultiColorIndices(*tree, Free2, begin, begin, empty);
    ASSERT_EQ(empty.size(), 27u);
    for (const auto &set : empty) EXPECT_TRUE(set.empty());
}

TEST(FEMTreeMultiColor, SetsAreTheSameOnAnyThreadCount)
{
    const std::unique_ptr<Tree> tree = CompleteTree(3);
    ColorSets serial;
    {
        PoolSettings pool(1, ThreadPool::NONE);
        FEMTreeSolver::SetMultiColorIndices(*tree, Free2, tree->_sNodesBegin(3), tree->_sNodesEnd(3), serial);
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings pool(config.threads, config.type, config.schedule, 9);
        ColorSets threaded;
        FEMTreeSolver::SetMultiColorIndices(*tree, Free2, tree->_sNodesBegin(3), tree->_sNodesEnd(3), threaded);
        // Comparing the vectors also compares the order inside each set, so threads must not
        // reorder the indices.
        EXPECT_EQ(threaded, serial);
    }
}

TEST(FEMTreeDownSampleMatrix, DepthOneDegreeOneFreeRows)
{
    const std::unique_ptr<Tree> tree = CompleteTree(2);
    tree->_setFEMValidityFlags(Free1);
    // Fine depth 0 has no coarse depth to restrict to, so the matrix has no rows, although the
    // tree does have levels above it.
    EXPECT_EQ(FEMTreeSolver::DownSampleMatrix(*tree, Free1, 0).rows(), 0u);
    const SparseMatrix<float, int, 0> R = FEMTreeSolver::DownSampleMatrix(*tree, Free1, 1);
    // Rows exist for all sorted nodes of depth 0, including those that hold no function; these
    // rows stay empty.
    ASSERT_EQ(R.rows(), size_t(tree->_sNodesSize(0)));
    size_t validRows = 0;
    for (size_t r = 0; r < R.rows(); r++)
    {
        const std::vector<int> p = OffsetsAt(*tree, tree->_sNodesBegin(0) + r);
        // Degree-1 free functions sit at offsets 0..2^d, which is 0..1 at depth 0.
        const bool valid = p[0] >= 0 && p[0] <= 1 && p[1] >= 0 && p[1] <= 1 && p[2] >= 0 && p[2] <= 1;
        if (!valid)
        {
            EXPECT_EQ(R.rowSize(r), 0u);
            continue;
        }
        validRows++;
        // On each axis parent 0 keeps children 0 and 1, and parent 1 keeps 1 and 2, hence 2^3
        // entries.
        ASSERT_EQ(R.rowSize(r), 8u);
        for (const MatrixEntry<float, int> *e = R.begin(r); e != R.end(r); ++e)
        {
            const std::vector<int> c = OffsetsAt(*tree, tree->_sNodesBegin(1) + e->column);
            float expected = 1.f;
            for (int a = 0; a < 3; a++)
            {
                ASSERT_TRUE(c[a] == 2 * p[a] || c[a] == 2 * p[a] - 1 || c[a] == 2 * p[a] + 1);
                expected *= c[a] == 2 * p[a] ? 1.f : 0.5f;
            }
            EXPECT_EQ(e->value, expected);
        }
    }
    EXPECT_EQ(validRows, 8u);
}

TEST(FEMTreeDownSampleMatrix, InteriorEntriesAndSums)
{
    const std::unique_ptr<Tree> tree = CompleteTree(4);
    // Degree 1, fine depth 3: the coarse node at (2, 2, 2) is interior; 27 entries from 1/8 to 1.
    {
        tree->_setFEMValidityFlags(Free1);
        const SparseMatrix<float, int, 0> R = FEMTreeSolver::DownSampleMatrix(*tree, Free1, 3);
        // Rows count from the first node of depth 2. The children of this one are centred on (4,
        // 4, 4), with one step to either side per axis.
        const size_t r = size_t(PositionOf(*tree, 2, 2, 2, 2) - tree->_sNodesBegin(2));
        ASSERT_EQ(R.rowSize(r), 27u);
        double sum = 0;
        for (const MatrixEntry<float, int> *e = R.begin(r); e != R.end(r); ++e)
        {
            const std::vector<int> c = OffsetsAt(*tree, tree->_sNodesBegin(3) + e->column);
            const int distance = std::abs(c[0] - 4) + std::abs(c[1] - 4) + std::abs(c[2] - 4);
            EXPECT_EQ(e->value, 1.f / float(1 << distance));
            sum += e->value;
        }
        // Per axis the weights 1/2 + 1 + 1/2 make 2, so the row sums to 2^3. The terms are powers
        // of two and the sum is exact.
        EXPECT_EQ(sum, 8.);
    }
    // Degree 2, fine depth 4: the coarse node at (3, 4, 3) is interior; 64 entries summing to 8.
    {
        // The flags still describe Free1 here and have to be replaced before a degree-2 matrix is
        // built.
        tree->_setFEMValidityFlags(Free2);
        const SparseMatrix<float, int, 0> R = FEMTreeSolver::DownSampleMatrix(*tree, Free2, 4);
        const size_t r = size_t(PositionOf(*tree, 3, 3, 4, 3) - tree->_sNodesBegin(3));
        ASSERT_EQ(R.rowSize(r), 64u);
        std::map<float, int> counts;
        double sum = 0;
        for (const MatrixEntry<float, int> *e = R.begin(r); e != R.end(r); ++e)
        {
            counts[e->value]++;
            sum += e->value;
        }
        EXPECT_EQ(sum, 8.);
        // Each axis offers 1/4 twice and 3/4 twice; two axes at 3/4 and one at 1/4 give 9/64 in 3
        // * 8 = 24 ways.
        EXPECT_EQ(counts, (std::map<float, int>{{1.f / 64, 8}, {3.f / 64, 24}, {9.f / 64, 24}, {27.f / 64, 8}}));
    }
}

// Every entry equals the product of the three one-axis weights asked of the evaluator directly, so the
// interior stencil is used only where it gives the same values, for every signature.
template <unsigned int Sig> void CheckEntriesAgainstEvaluator(const Tree &tree, int depth)
{
    const ParameterPack::Pack<Sig, Sig, Sig> signature;
    tree._setFEMValidityFlags(signature);
    const SparseMatrix<float, int, 0> R = FEMTreeSolver::DownSampleMatrix(tree, signature, depth);
    typename BSplineEvaluationData<Sig>::UpSampleEvaluator w;
    // The evaluator is set to the coarse depth, and value() takes the parent offset first and the
    // child offset second.
    w.set(depth - 1);
    size_t entries = 0;
    for (size_t r = 0; r < R.rows(); r++)
    {
        const std::vector<int> p = OffsetsAt(tree, tree._sNodesBegin(depth - 1) + r);
        for (const MatrixEntry<float, int> *e = R.begin(r); e != R.end(r); ++e, ++entries)
        {
            const std::vector<int> c = OffsetsAt(tree, tree._sNodesBegin(depth) + e->column);
            // The product is formed in double from axis 0 to axis 2 and rounded to float once. The
            // exact comparison relies on the matrix ending up with the same rounding.
            const double expected = 1.0 * w.value(p[0], c[0]) * w.value(p[1], c[1]) * w.value(p[2], c[2]);
            ASSERT_EQ(e->value, static_cast<float>(expected)) << Sig << " row " << r;
        }
    }
    // Depth 0 of the degree-1 Dirichlet signature holds no function.
    if (Sig != 4 || depth != 1)
    {
        EXPECT_GT(entries, 0u) << Sig << " " << depth;
    }
}

TEST(FEMTreeDownSampleMatrix, EntriesMatchTheEvaluatorForEverySignature)
{
    const std::unique_ptr<Tree> tree = CompleteTree(4);
    // Fine depth 1 tests rows next to the ends of the range, while depth 4 also has interior rows
    // such as (3, 4, 3) for degree 2.
    for (int depth : {1, 4})
    {
        CheckEntriesAgainstEvaluator<3>(*tree, depth);
        CheckEntriesAgainstEvaluator<4>(*tree, depth);
        CheckEntriesAgainstEvaluator<5>(*tree, depth);
        CheckEntriesAgainstEvaluator<6>(*tree, depth);
        CheckEntriesAgainstEvaluator<7>(*tree, depth);
        CheckEntriesAgainstEvaluator<8>(*tree, depth);
    }
}

TEST(FEMTreeDownSampleMatrix, InvalidAndDirichletSupportedNodesGetNoEntries)
{
    const std::unique_ptr<Tree> tree = CompleteTree(3);
    // Degree-1 Dirichlet: coarse rows at offset 0 or 2^(d-1) are empty, children at 0 or 2^d get nothing.
    tree->_setFEMValidityFlags(Dirichlet1);
    const SparseMatrix<float, int, 0> R = FEMTreeSolver::DownSampleMatrix(*tree, Dirichlet1, 3);
    for (size_t r = 0; r < R.rows(); r++)
    {
        const std::vector<int> p = OffsetsAt(*tree, tree->_sNodesBegin(2) + r);
        const bool valid = p[0] >= 1 && p[0] <= 3 && p[1] >= 1 && p[1] <= 3 && p[2] >= 1 && p[2] <= 3;
        if (!valid)
        {
            EXPECT_EQ(R.rowSize(r), 0u);
        }
        else
        {
            EXPECT_GT(R.rowSize(r), 0u);
        }
        // The valid rows 1..3 reach children from 2 * 1 - 1 = 1 to 2 * 3 + 1 = 7, so the end
        // children 0 and 8 must not appear.
        for (const MatrixEntry<float, int> *e = R.begin(r); e != R.end(r); ++e)
            for (int a : OffsetsAt(*tree, tree->_sNodesBegin(3) + e->column)) EXPECT_TRUE(a >= 1 && a <= 7);
    }

    // A Dirichlet-supported child at or below the base depth drops out of every row.
    tree->_setFEMValidityFlags(Free1);
    // With even offsets on the three axes this child has a single parent of nonzero weight, (2, 2,
    // 2). That row therefore loses one of its 27 entries.
    const int child = PositionOf(*tree, 3, 4, 4, 4);
    tree->sortedNodes.treeNodes[child]->nodeData.flags |= FEMTreeNodeData::DirichletSupportFlag;
    const SparseMatrix<float, int, 0> S = FEMTreeSolver::DownSampleMatrix(*tree, Free1, 3);
    const int column = child - tree->_sNodesBegin(3);
    for (size_t r = 0; r < S.rows(); r++)
        for (const MatrixEntry<float, int> *e = S.begin(r); e != S.end(r); ++e) EXPECT_NE(e->column, column);
    EXPECT_EQ(S.rowSize(size_t(PositionOf(*tree, 2, 2, 2, 2) - tree->_sNodesBegin(2))), 26u);
    // Above the base depth the flag is ignored.
    tree->baseDepth = 4;
    const SparseMatrix<float, int, 0> T = FEMTreeSolver::DownSampleMatrix(*tree, Free1, 3);
    EXPECT_EQ(T.rowSize(size_t(PositionOf(*tree, 2, 2, 2, 2) - tree->_sNodesBegin(2))), 27u);
    tree->baseDepth = 0;
    // The complement is computed as int, so it is cast back to the type of the flags before the
    // bit is cleared.
    tree->sortedNodes.treeNodes[child]->nodeData.flags &=
        static_cast<unsigned char>(~FEMTreeNodeData::DirichletSupportFlag);
}

TEST(FEMTreeDownSampleMatrix, SameEntriesOnAnyThreadCount)
{
    const std::unique_ptr<Tree> tree = CompleteTree(3);
    tree->_setFEMValidityFlags(Dirichlet2);
    SparseMatrix<float, int, 0> serial;
    {
        PoolSettings pool(1, ThreadPool::NONE);
        serial = FEMTreeSolver::DownSampleMatrix(*tree, Dirichlet2, 3);
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings pool(config.threads, config.type, config.schedule, 5);
        // The validity flags were set once before the loop; the builds read them and differ just
        // in the pool settings.
        const SparseMatrix<float, int, 0> threaded = FEMTreeSolver::DownSampleMatrix(*tree, Dirichlet2, 3);
        ExpectSameEntries(threaded, serial);
    }
}

TEST(FEMTreeCountValidFEMNodes, CountsTheSolvedCoefficientsOfADepth)
{
    const std::unique_ptr<Tree> tree = CompleteTree(2);
    // Free degree 1 has offsets 0..4 at depth 2, so 5^3 = 125; Dirichlet has 1..3, so 3^3 = 27;
    // free degree 2 has -1..1 at depth 0, also 27.
    EXPECT_EQ(FEMTreeSolver::CountValidFEMNodes(*tree, Free1, 2), 125u);
    EXPECT_EQ(FEMTreeSolver::CountValidFEMNodes(*tree, Dirichlet1, 2), 27u);
    EXPECT_EQ(FEMTreeSolver::CountValidFEMNodes(*tree, Free2, 0), 27u);
    const int node = PositionOf(*tree, 2, 1, 1, 1);
    tree->sortedNodes.treeNodes[node]->nodeData.flags |= FEMTreeNodeData::DirichletSupportFlag;
    // One Dirichlet-supported node is left out of the count. The flag survives the call although
    // the signature is changed back to Free1.
    EXPECT_EQ(FEMTreeSolver::CountValidFEMNodes(*tree, Free1, 2), 124u);
    // The tree ends at local depth 2; a deeper depth counts as empty.
    EXPECT_EQ(FEMTreeSolver::CountValidFEMNodes(*tree, Free1, 5), 0u);
}
} // namespace Velmora
