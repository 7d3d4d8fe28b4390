/*
 * Checks the matrices of FEMTreeSystem::systemMatrix against entries recomputed slowly from exact
 * 1-D integrals and sums over samples. For a tree, a depth and an interpolation info, BuildMatrix
 * makes the matrix, while DirectOperator and DirectScreening give the two parts of each expected
 * entry. Rows and columns are numbered from the first sorted node of the depth, so a node's row is
 * its nodeIndex minus _sNodesBegin. Further tests cover symmetry, thread counts, known entries,
 * bad depths and samples outside the space. The tests share the trees of AssemblyTrees, so a test
 * that changes one must restore it.
 */
#include "AssemblyTestUtilities.h"
#include "system/FEMTree.SystemMatrix.h"
#include "tests/support/Matrices.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace Velmora
{
namespace
{
using AssemblyTest::AssemblyTree;
using AssemblyTest::Info;
using SystemTest::Node;
using SystemTest::Pack;
using SystemTest::Signature;
using SystemTest::Tree;
using Matrix = SparseMatrix<float, int, 0>;

template <unsigned int K> using SystemIntegrator = FEMIntegrator::System<Pack<K, K, K>, Pack<1, 1, 1>>;

// Decides which nodes take part in the system. A node that fails gets an empty row and appears as
// a column in no other row, yet its row number stays in use.
bool IsColumnNode(const Node *node)
{
    return SystemTest::IsValid(node) && !(node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag);
}

// The three interpolation infos a matrix is built with: none, exact, approximate.
std::vector<std::pair<const char *, Info *>> InfosOf(const AssemblyTree &t)
{
    // The pointers stay owned by t, and a null info means a matrix without a screening term.
    return {{"no info", nullptr}, {"exact", t.exact.get()}, {"approximate", t.approximate.get()}};
}

template <unsigned int K> Matrix BuildMatrix(const AssemblyTree &t, int depth, Info *info)
{
    // The weights 0 and 1 leave only the gradient term, which is what DirectOperator computes.
    SystemIntegrator<K> F({0., 1.});
    return FEMTreeSystem::systemMatrix(*t.tree, Pack<K, K, K>(), F, depth, std::make_tuple(info));
}

// The gradient operator between two functions of local depth d by exact 1-D integrals.
template <unsigned int K> double DirectOperator(int d, const int o1[3], const int o2[3])
{
    double value = 0;
    // The dot product of two gradients splits into one term per axis: derivatives along that axis,
    // plain values along the other two. For a degree-1 diagonal entry at depth 3, away from the
    // border, each term is 16 x 1/12 x 1/12 = 1/9, and the three add up to 1/3.
    for (int a = 0; a < 3; a++)
    {
        double term = AssemblyTest::Integral<K, 1, K, 1>(d, o1[a], d, o2[a]);
        for (int b = 0; b < 3; b++)
            if (b != a) term *= AssemblyTest::Integral<K, 0, K, 0>(d, o1[b], d, o2[b]);
        value += term;
    }
    return value;
}

// The screening term between every pair of valid functions of local depth d: over the samples of every active,
// in-space holder of the depth, weight x system value of the first function x value of the second, with the
// B-spline values computed directly.
template <unsigned int K>
std::map<std::pair<const Node *, const Node *>, double> DirectScreening(const AssemblyTree &t, const Info *info, int d)
{
    constexpr int G = FEMSignature<K>::Degree, Start = G == 2 ? -1 : 0;
    // The key is ordered as row node, then column node. A pair that is absent shares no sample,
    // and its screening term counts as zero.
    std::map<std::pair<const Node *, const Node *>, double> screening;
    if (!info) return screening;
    const Tree &tree = *t.tree;
    for (int i = tree._sNodesBegin(d); i < tree._sNodesEnd(d); i++)
    {
        const Node *holder = tree.sortedNodes.treeNodes[i];
        if (!IsActiveNode(holder) || !(holder->nodeData.flags & FEMTreeNodeData::InSpaceFlag)) continue;
        int ld, cell[3];
        tree._localDepthAndOffset(holder, ld, cell);
        std::vector<std::pair<const Node *, std::array<int, 3>>> functions;
        for (int x = 0; x <= G; x++)
            for (int y = 0; y <= G; y++)
                for (int z = 0; z <= G; z++)
                {
                    const int off[3] = {cell[0] + Start + x, cell[1] + Start + y, cell[2] + Start + z};
                    const Node *node = AssemblyTest::FindLocal(t, d, off);
                    // This filter is wider than IsColumnNode, so the map can hold pairs that have
                    // no matrix entry. They do no harm, because the row test looks up column nodes
                    // only.
                    if (SystemTest::IsValid(node)) functions.push_back({node, {off[0], off[1], off[2]}});
                }
        size_t begin, end;
        info->sampleRange(holder, begin, end);
        for (size_t s = begin; s < end; s++)
        {
            const AssemblyTest::Sample &sample = info->sample(s);
            std::vector<double> values;
            for (const auto &f : functions)
            {
                double v = 1;
                for (int a = 0; a < 3; a++)
                    v *= BSplineEvaluationData<K>::splineValue(d, f.second[a], sample.position[a], 0);
                values.push_back(v);
            }
            // Both orders of each pair are added, since systemValue is applied to the first
            // function only. Two functions at one sample therefore give four contributions,
            // counting each function with itself.
            for (size_t n = 0; n < functions.size(); n++)
                for (size_t m = 0; m < functions.size(); m++)
                    screening[{functions[n].first, functions[m].first}] +=
                        double(sample.weight) * info->systemValue(s, values[n]) * values[m];
        }
    }
    return screening;
}

template <typename T> class SystemMatrixTest : public ::testing::Test
{
};
using SystemTest::Signatures;
TYPED_TEST_SUITE(SystemMatrixTest, Signatures);

TYPED_TEST(SystemMatrixTest, RowsAreDirectIntegralsPlusTheScreeningTermInWindowOrder)
{
    constexpr unsigned int K = TypeParam::Value;
    constexpr int G = TypeParam::Degree;
    // These counters show at the end that the trees really produced each kind of row; otherwise
    // the test could pass without comparing any.
    int interiorRows = 0, borderRows = 0, screenedRows = 0;
    for (const AssemblyTree &t : AssemblyTest::AssemblyTrees())
    {
        const Tree &tree = *t.tree;
        for (const auto &[infoName, info] : InfosOf(t))
            for (int d = 0; d <= tree.maxDepth; d++)
            {
                SCOPED_TRACE(t.name + " " + infoName + " depth " + std::to_string(d));
                const Matrix matrix = BuildMatrix<K>(t, d, info);
                const auto screening = DirectScreening<K>(t, info, d);
                const int begin = tree._sNodesBegin(d);
                ASSERT_EQ(matrix.rows(), size_t(tree._sNodesSize(d)));
                for (size_t r = 0; r < matrix.rows(); r++)
                {
                    const Node *node = tree.sortedNodes.treeNodes[begin + r];
                    if (!IsColumnNode(node))
                    {
                        EXPECT_EQ(matrix.rowSize(r), 0u);
                        continue;
                    }
                    int ld, o[3];
                    tree._localDepthAndOffset(node, ld, o);
                    bool interior = true;
                    // The range only sorts rows into the two counters, and both kinds get the same
                    // checks. At depth 4 in degree 2 it runs from 3 to 12 along each axis.
                    for (int a = 0; a < 3; a++) interior = interior && o[a] >= G + 1 && o[a] <= (1 << d) - 2 * G;
                    (interior ? interiorRows : borderRows)++;

                    // Expected: the diagonal, then the valid neighbours with first axis outer.
                    std::vector<std::pair<int, double>> expected;
                    const auto valueOf = [&](const Node *m, const int off[3])
                    {
                        const auto s = screening.find({node, m});
                        return DirectOperator<K>(d, o, off) + (s == screening.end() ? 0. : s->second);
                    };
                    // The diagonal comes first in a row, outside the window order, so the loops
                    // below skip the centre.
                    expected.push_back({int(r), valueOf(node, o)});
                    // Functions further apart than G along an axis have no overlapping support, so
                    // a row holds at most 27 entries in degree 1 and 125 in degree 2.
                    for (int x = -G; x <= G; x++)
                        for (int y = -G; y <= G; y++)
                            for (int z = -G; z <= G; z++)
                            {
                                if (!x && !y && !z) continue;
                                const int off[3] = {o[0] + x, o[1] + y, o[2] + z};
                                const Node *m = AssemblyTest::FindLocal(t, d, off);
                                if (!IsColumnNode(m)) continue;
                                expected.push_back({m->nodeData.nodeIndex - begin, valueOf(m, off)});
                            }
                    if (screening.count({node, node})) screenedRows++;
                    // Errors are measured against the largest entry of the row, because small
                    // entries can come from terms that cancel. For a degree-1 face neighbour at
                    // depth 3, -1/18 and twice 1/36 add up to 0.
                    double scale = 0;
                    for (const auto &e : expected) scale = std::max(scale, std::abs(e.second));
                    // This must stop the test on a mismatch, since the loop below indexes the row
                    // by the expected size.
                    ASSERT_EQ(matrix.rowSize(r), expected.size()) << "row " << r;
                    const MatrixEntry<float, int> *entries = matrix.begin(r);
                    for (size_t e = 0; e < expected.size(); e++)
                    {
                        EXPECT_EQ(entries[e].column, expected[e].first) << "row " << r << " entry " << e;
                        EXPECT_TRUE(AssemblyTest::Close(entries[e].value, expected[e].second, scale))
                            << "row " << r << " entry " << e << ": " << entries[e].value << " vs "
                            << expected[e].second;
                    }
                }
            }
    }
    EXPECT_GT(interiorRows, 100);
    EXPECT_GT(borderRows, 100);
    EXPECT_GT(screenedRows, 100);
}

TYPED_TEST(SystemMatrixTest, IsSymmetric)
{
    constexpr unsigned int K = TypeParam::Value;
    for (const AssemblyTree &t : AssemblyTest::AssemblyTrees())
        for (const auto &[infoName, info] : InfosOf(t))
            for (int d = 0; d <= t.tree->maxDepth; d++)
            {
                SCOPED_TRACE(t.name + " " + infoName + " depth " + std::to_string(d));
                const Matrix matrix = BuildMatrix<K>(t, d, info);
                for (size_t r = 0; r < matrix.rows(); r++)
                    for (const MatrixEntry<float, int> *e = matrix.begin(r); e != matrix.end(r); ++e)
                    {
                        // Row entries follow window order and are not sorted by column, so the
                        // mirrored entry is found by a linear search of the other row.
                        const MatrixEntry<float, int> *back = matrix.begin(e->column), *last = matrix.end(e->column);
                        while (back != last && back->column != int(r)) ++back;
                        // The pattern must be symmetric too: an entry without a partner ends the
                        // test before back is read.
                        ASSERT_NE(back, last) << "row " << r << " column " << e->column;
                        EXPECT_TRUE(AssemblyTest::Close(back->value, e->value, std::abs(e->value)))
                            << "row " << r << " column " << e->column << ": " << e->value << " vs " << back->value
                            << " diagonal " << matrix.begin(r)->value;
                    }
            }
}

TYPED_TEST(SystemMatrixTest, OneThreadAndAllThreadsGiveTheSameMatrix)
{
    constexpr unsigned int K = TypeParam::Value;
    for (const AssemblyTree &t : AssemblyTest::AssemblyTrees())
        for (const auto &[infoName, info] : InfosOf(t))
            for (int d = 0; d <= t.tree->maxDepth; d++)
            {
                SCOPED_TRACE(t.name + " " + infoName + " depth " + std::to_string(d));
                Matrix serial;
                {
                    // The inner block ends the life of these settings before the threaded ones are
                    // created, while serial lives on as the reference.
                    TestSupport::PoolSettings pool(TestSupport::SerialConfig);
                    serial = BuildMatrix<K>(t, d, info);
                }
                for (const TestSupport::PoolConfig &c : TestSupport::ThreadedConfigs)
                {
                    TestSupport::PoolSettings pool(c);
                    TestSupport::ExpectSameEntries(BuildMatrix<K>(t, d, info), serial);
                }
            }
}

TEST(SystemMatrix, InteriorTrilinearRowHasTheKnownLaplacianEntries)
{
    // For the free degree-1 functions of depth 3, the gradient operator is 2^-3 times 8/3 on the diagonal, 0 to
    // the face neighbours, -1/6 to the edge neighbours and -1/12 to the corner neighbours.
    const AssemblyTree &t = AssemblyTest::AssemblyTrees()[0];
    const Matrix matrix = BuildMatrix<3>(t, 3, nullptr);
    // This node is far enough from the border for all 26 neighbours to exist. The row keeps its 27
    // entries although the six face neighbours have the value 0.
    const int o[3] = {4, 3, 5};
    const Node *node = AssemblyTest::FindLocal(t, 3, o);
    const size_t r = size_t(node->nodeData.nodeIndex - t.tree->_sNodesBegin(3));
    ASSERT_EQ(matrix.rowSize(r), 27u);
    const double byNeighbours[4] = {8. / 3, 0., -1. / 6, -1. / 12};
    for (const MatrixEntry<float, int> *e = matrix.begin(r); e != matrix.end(r); ++e)
    {
        const Node *m = t.tree->sortedNodes.treeNodes[t.tree->_sNodesBegin(3) + e->column];
        int ld, off[3], differing = 0;
        t.tree->_localDepthAndOffset(m, ld, off);
        // The number of differing axes tells the kind of neighbour: 0 itself, 1 face, 2 edge, 3
        // corner. Offset (5, 3, 4) differs in two, so -1/6 divided by 8 is expected.
        for (int a = 0; a < 3; a++) differing += off[a] != o[a];
        EXPECT_NEAR(e->value, byNeighbours[differing] / 8, 1e-7) << differing;
    }
}

TEST(SystemMatrix, DepthOutsideTheTreeThrows)
{
    const AssemblyTree &t = AssemblyTest::AssemblyTrees()[1];
    // These are the nearest depths outside the valid range on either side.
    for (const int depth : {-1, t.tree->maxDepth + 1})
    {
        try
        {
            BuildMatrix<6>(t, depth, t.exact.get());
            ADD_FAILURE() << "no exception for depth " << depth;
        }
        catch (const Exception &e)
        {
            // The message is searched for rather than compared whole, so other text may surround
            // it.
            EXPECT_NE(std::string(e.what()).find("System depth out of bounds: 0 <= " + std::to_string(depth) +
                                                 " <= " + std::to_string(t.tree->maxDepth)),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(SystemMatrix, SamplesOfHoldersOutsideTheSpaceAddNothing)
{
    AssemblyTree &t = AssemblyTest::AssemblyTrees()[0];
    Tree &tree = *t.tree;
    // Clearing this one bit leaves the other flags alone, so the same nodes stay valid and only
    // the samples should drop out.
    for (int i = 0; i < tree.sortedNodes.size(); i++)
        tree.sortedNodes.treeNodes[i]->nodeData.flags &= static_cast<unsigned char>(~FEMTreeNodeData::InSpaceFlag);
    for (int d = 0; d <= tree.maxDepth; d++)
    {
        SCOPED_TRACE(d);
        // With no holder left in space, the exact info must give the same entries as no info at
        // all.
        TestSupport::ExpectSameEntries(BuildMatrix<4>(t, d, t.exact.get()), BuildMatrix<4>(t, d, nullptr));
    }
    // The tree is shared, so the flags are set again here; otherwise later tests would find its
    // holders still out of space.
    tree._setSpaceValidityFlags();
}
} // namespace
} // namespace Velmora
