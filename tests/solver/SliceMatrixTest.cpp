/*
 * Checks the rows, diagonal data and constraints that the solver assembles for a range of nodes at
 * one depth. Assembly prepares the integrator, stencils and evaluator for a signature and depth,
 * and its build() runs the code under test. The results are compared with the full system matrix,
 * direct integration, a dense model and a serial run. Constructing an Assembly sets validity flags
 * on the tree, which most tests share, so it comes before those flags are read. Point values must
 * likewise be stored in the interpolation info before a build that uses a prolonged solution. The
 * last test checks the table of overlapping parents.
 */
#include "SolverTestTrees.h"
#include "solver/RestrictConstraints.h"
#include "solver/SliceMatrix.h"
#include "system/FEMTree.SystemMatrix.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Velmora
{
namespace
{
using namespace SolverTest;

// Holds no state: the type parameter supplies Value and Degree, and the shared data comes from the
// functions below.
template <typename S> class SliceMatrixTest : public ::testing::Test
{
};
using Signatures = ::testing::Types<Signature<3>, Signature<4>, Signature<6>, Signature<7>, Signature<8>>;
TYPED_TEST_SUITE(SliceMatrixTest, Signatures);

constexpr int MaxDepth = 4;

// The samples of the screening tests; the tree holds their cells at every depth.
const std::vector<PointSample> &Samples()
{
    static const std::vector<PointSample> samples = RandomSamples(120, 3);
    return samples;
}

const Tree &TestTree()
{
    // Built on first use and then kept for all signatures, so flags written to its nodes carry
    // over from one test to the next.
    static const std::unique_ptr<Tree> tree = MakeTree(MaxDepth, 1, 0.3, 5, Samples());
    return *tree;
}

// One depth's rows, stencils and evaluator, built as the solvers build them.
template <unsigned int K> struct Assembly
{
    static constexpr unsigned int Degree = FEMSignature<K>::Degree;
    using System = FEMIntegrator::System<Pack<K, K, K>, Pack<1, 1, 1>>;
    using Base = typename System::Base;

    // Only a reference is kept, so the tree must outlive the Assembly.
    const Tree &tree;
    int depth;
    System F;
    FEMIntegrator::PointEvaluator<Pack<K, K, K>, Pack<Degree, Degree, Degree>> evaluator;
    typename Base::CCStencil ccStencil;
    typename Base::PCStencils pcStencils;

    Assembly(const Tree &t, int d) : tree(t), depth(d), F({0.25, 1.}), evaluator(MaxDepth)
    {
        // Marks the nodes for this K. On the shared tree this follows on from whatever signature
        // ran before, so each Assembly sets the flags anew.
        tree._setFEMValidityFlags(Pack<K, K, K>());
        F.depth = d;
        F.init();
        F._setCenterStencil(ccStencil);
        F.setStencils(pcStencils);
    }

    // Assembles the nodes [nBegin, nEnd). The output arrays and the matrix rows and columns count
    // from nBegin, whereas prolonged is indexed by the global node index. Each of the pointers may
    // be null when that input or output is not wanted.
    template <class Info>
    void build(int nBegin, int nEnd, FEMTreeSolver::SliceMatrix<Degree> &matrix, float *diagonalR,
               const float *prolonged, float *constraints, Info *info)
    {
        FEMTreeSolver::GetSliceMatrixAndProlongationConstraints(tree, Pack<K, K, K>(), F, matrix, diagonalR, evaluator,
                                                                depth, nBegin, nEnd, prolonged, constraints, ccStencil,
                                                                pcStencils, std::make_tuple(info));
    }
};

TYPED_TEST(SliceMatrixTest, DepthRowsEqualTheSystemMatrixWithScreening)
{
    constexpr unsigned int K = TypeParam::Value;
    const Tree &tree = TestTree();
    const std::vector<PointSample> &samples = Samples();
    TestInterpolationInfo info(tree, samples, 2.f, true);
    for (int d = 0; d <= MaxDepth; d++)
    {
        Assembly<K> assembly(tree, d);
        FEMTreeSolver::SliceMatrix<TypeParam::Degree> slice;
        const int begin = tree._sNodesBegin(d), end = tree._sNodesEnd(d);
        // The filler -7 reveals which slots the assembly leaves untouched.
        std::vector<float> D(size_t(end - begin), -7.f);
        assembly.build(begin, end, slice, D.data(), static_cast<const float *>(nullptr), static_cast<float *>(nullptr),
                       &info);
        // A separate integrator is used, so the reference does not depend on the state prepared in
        // the Assembly.
        typename Assembly<K>::System F({0.25, 1.});
        const SparseMatrix<float, int, 0> expected =
            FEMTreeSystem::systemMatrix(tree, Pack<K, K, K>(), F, d, std::make_tuple(&info));
        ASSERT_EQ(slice.rows(), expected.rows()) << d;
        for (size_t r = 0; r < slice.rows(); r++)
        {
            ASSERT_EQ(slice.rowSize(r), expected.rowSize(r)) << d << " " << r;
            for (size_t e = 0; e < slice.rowSize(r); e++)
            {
                EXPECT_EQ(slice.begin(r)[e].column, expected.begin(r)[e].column);
                // Equality is exact, so both routes have to add the same terms in the same order;
                // a reordered sum may fail here.
                EXPECT_EQ(slice.begin(r)[e].value, expected.begin(r)[e].value);
            }
            const Node *node = tree.sortedNodes.treeNodes[size_t(begin) + r];
            // A row with entries starts with its diagonal. An empty row is checked only if its
            // node is inactive or not valid; an empty row of a valid node passes without a check,
            // because its slot may have been written.
            if (slice.rowSize(r))
            {
                EXPECT_EQ(slice.begin(r)->column, int(r));
                EXPECT_EQ(D[r], ReciprocalDiagonal(slice.begin(r)->value));
            }
            else if (!(IsActiveNode(node) && (node->nodeData.flags & FEMTreeNodeData::FemValidFlag)))
            {
                EXPECT_EQ(D[r], -7.f) << "a node outside the system keeps its diagonal slot";
            }
        }
    }
}

TYPED_TEST(SliceMatrixTest, RowsMatchDirectIntegrationAndBlocksShiftTheirColumns)
{
    constexpr unsigned int K = TypeParam::Value;
    // W is the width of the neighbour window and r0 its centre: degree 1 gives W = 3 and offsets
    // -1 .. +1, degree 2 gives W = 5 and -2 .. +2.
    constexpr int W = 2 * TypeParam::Degree + 1, r0 = TypeParam::Degree;
    const Tree &tree = TestTree();
    const int d = MaxDepth - 1;
    Assembly<K> assembly(tree, d);
    const int begin = tree._sNodesBegin(d), end = tree._sNodesEnd(d);
    FEMTreeSolver::SliceMatrix<TypeParam::Degree> whole;
    // Info is deduced from the argument, so the null pointer needs a cast to a concrete pointer
    // type.
    assembly.build(begin, end, whole, static_cast<float *>(nullptr), static_cast<const float *>(nullptr),
                   static_cast<float *>(nullptr), static_cast<TestInterpolationInfo *>(nullptr));

    // Every row against the integrator, neighbours looked up in the tree.
    size_t interiorRows = 0;
    for (int i = begin; i < end; i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        const size_t row = size_t(i - begin);
        if (!tree._isValidFEMNode(Pack<K, K, K>(), node))
        {
            EXPECT_EQ(whole.rowSize(row), 0u);
            continue;
        }
        int ld, o[3];
        tree._localDepthAndOffset(node, ld, o);
        if (FEMTreeSolver::IsStencilInterior<TypeParam::Degree>(tree, node)) interiorRows++;
        // The diagonal comes first and the neighbours follow with x outermost and z innermost.
        // Entries are compared one by one, so this order is part of what is tested.
        std::vector<std::pair<int, double>> expected = {{int(row), assembly.F.sameDepthIntegral(o, o)}};
        for (int x = 0; x < W; x++)
            for (int y = 0; y < W; y++)
                for (int z = 0; z < W; z++)
                {
                    const int q[3] = {o[0] + x - r0, o[1] + y - r0, o[2] + z - r0};
                    const Node *m = FindNode(tree, d, q[0], q[1], q[2]);
                    // The node itself is already the first entry, and neighbours that are not
                    // valid have no column.
                    if (m == node || !tree._isValidFEMNode(Pack<K, K, K>(), m)) continue;
                    expected.push_back({m->nodeData.nodeIndex - begin, assembly.F.sameDepthIntegral(q, o)});
                }
        ASSERT_EQ(whole.rowSize(row), expected.size()) << i;
        for (size_t e = 0; e < expected.size(); e++)
        {
            EXPECT_EQ(whole.begin(row)[e].column, expected[e].first);
            // The tolerance scales with the diagonal, as the rows hold floats and the integrals
            // are doubles: a diagonal of 8 allows an error of 8e-5.
            EXPECT_NEAR(whole.begin(row)[e].value, expected[e].second, 1e-5 * std::fabs(expected[0].second));
        }
    }
    // Without any interior row the comparison above would say nothing about that case.
    EXPECT_GT(interiorRows, 0u);

    // Blocks of two slices: the same rows with columns relative to the block.
    const int sBegin = FEMSignature<K>::OffsetBegin(d), sEnd = FEMSignature<K>::OffsetEnd(d);
    for (int s = sBegin; s < sEnd; s += 2)
    {
        // The last block has a single slice when the slice count is odd: with slices 0 .. 8, s = 8
        // gives min(9, 8) = 8.
        const int nBegin = tree._sNodesBegin(d, s), nEnd = tree._sNodesEnd(d, std::min(s + 1, sEnd - 1));
        FEMTreeSolver::SliceMatrix<TypeParam::Degree> block;
        assembly.build(nBegin, nEnd, block, static_cast<float *>(nullptr), static_cast<const float *>(nullptr),
                       static_cast<float *>(nullptr), static_cast<TestInterpolationInfo *>(nullptr));
        ASSERT_EQ(block.rows(), size_t(nEnd - nBegin));
        for (size_t r = 0; r < block.rows(); r++)
        {
            // Row of the same node in the matrix of the whole depth.
            const size_t w = r + size_t(nBegin - begin);
            ASSERT_EQ(block.rowSize(r), whole.rowSize(w));
            for (size_t e = 0; e < block.rowSize(r); e++)
            {
                // Neighbours in slices before the block get negative columns. If the block starts
                // 40 nodes into the depth, column 35 of the whole matrix becomes -5 in the block.
                EXPECT_EQ(block.begin(r)[e].column + (nBegin - begin), whole.begin(w)[e].column);
                EXPECT_EQ(block.begin(r)[e].value, whole.begin(w)[e].value);
            }
        }
    }
}

TYPED_TEST(SliceMatrixTest, ProlongedConstraintsEqualTheCouplingToTheCoarserDepth)
{
    constexpr unsigned int K = TypeParam::Value;
    const Tree &tree = TestTree();
    const std::vector<PointSample> &samples = Samples();
    const float systemWeight = 2.f;
    // The reference applies the dense system in double precision, using the same weights and
    // samples as the assembly.
    const DenseModel<K> model(tree, {0.25, 1.}, 0, samples, systemWeight);
    TestInterpolationInfo info(tree, samples, systemWeight, true);
    std::mt19937 rng(4);
    int checked = 0;
    for (int d = 1; d <= MaxDepth; d++)
    {
        // A prolonged solution on the depth above only.
        std::vector<float> prolonged(size_t(tree.sortedNodes.size()), 0.f);
        std::vector<double> x(prolonged.size(), 0.);
        const std::vector<float> values = RandomValues(prolonged.size(), rng);
        // The same values go into the float input and the double reference. All other depths stay
        // 0, so the model's result at depth d is purely the coupling to depth d - 1.
        for (int i = tree._sNodesBegin(d - 1); i < tree._sNodesEnd(d - 1); i++)
            if (model.inModel(size_t(i))) prolonged[size_t(i)] = values[size_t(i)], x[size_t(i)] = values[size_t(i)];
        Assembly<K> assembly(tree, d);
        // Has to precede build(), which receives the same info and needs its point values for the
        // screening part of the constraints.
        FEMTreeSolver::SetPointValuesFromProlongedSolution(tree, Pack<K, K, K>(), d, assembly.evaluator,
                                                           prolonged.data(), &info);
        const std::vector<double> expected = model.apply(x);

        const int begin = tree._sNodesBegin(d), end = tree._sNodesEnd(d);
        FEMTreeSolver::SliceMatrix<TypeParam::Degree> matrix;
        // The filler -3 makes a slot that is never written show up below.
        std::vector<float> constraints(size_t(end - begin), -3.f);
        assembly.build(begin, end, matrix, static_cast<float *>(nullptr), prolonged.data(), constraints.data(), &info);
        double scale = 0;
        // The largest expected value sets the tolerance for the depth, so entries close to zero
        // are not held to a relative error of their own.
        for (int i = begin; i < end; i++) scale = std::max(scale, std::fabs(expected[size_t(i)]));
        if (scale == 0) continue; // no function at the depth above (degree-1 Dirichlet at depth 0)
        checked++;
        for (int i = begin; i < end; i++)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            if (model.inModel(size_t(i)))
            {
                EXPECT_NEAR(constraints[size_t(i - begin)], expected[size_t(i)], 2e-5 * scale) << d << " " << i;
            }
            else if (!tree._isValidFEMNode(Pack<K, K, K>(), node))
            {
                // Unlike the diagonal slot, which keeps its old content, the constraint of a node
                // that is not valid is overwritten with 0.
                EXPECT_EQ(constraints[size_t(i - begin)], 0.f);
            }
        }

        // Without a prolonged solution every constraint is 0 while the rows are still built.
        assembly.build(begin, end, matrix, static_cast<float *>(nullptr), static_cast<const float *>(nullptr),
                       constraints.data(), &info);
        // The buffer still held the coupling from the previous build and info still holds its
        // point values, so zeros here show that both are disregarded.
        for (float c : constraints) EXPECT_EQ(c, 0.f);
        EXPECT_GT(matrix.entries(), 0u);
    }
    // At most one of the four depths may be skipped, so a reference that is wrongly all zero
    // cannot pass unnoticed.
    EXPECT_GE(checked, MaxDepth - 1);
}

TYPED_TEST(SliceMatrixTest, DirichletSupportedNodesLeaveTheSystem)
{
    constexpr unsigned int K = TypeParam::Value;
    // Uses a tree of its own because the test changes node flags, which would leak into other
    // tests through the shared one.
    std::unique_ptr<Tree> tree = MakeTree(3, 1, 0.5, 21);
    const int d = 2;
    tree->_setFEMValidityFlags(Pack<K, K, K>());
    // Flag every valid node of one slice.
    const int slice = 2;
    std::vector<int> flagged;
    for (int i = tree->_sNodesBegin(d, slice); i < tree->_sNodesEnd(d, slice); i++)
    {
        Node *node = tree->sortedNodes.treeNodes[i];
        // Restricting the flags to valid nodes means that the empty rows below can only come from
        // the Dirichlet flag.
        if (!tree->_isValidFEMNode(Pack<K, K, K>(), node)) continue;
        node->nodeData.flags |= FEMTreeNodeData::DirichletSupportFlag;
        flagged.push_back(i);
    }
    ASSERT_FALSE(flagged.empty());
    // The constructor sets the validity flags again, and the Dirichlet flags set above have to
    // survive that.
    Assembly<K> assembly(*tree, d);
    const int begin = tree->_sNodesBegin(d), end = tree->_sNodesEnd(d);
    FEMTreeSolver::SliceMatrix<TypeParam::Degree> matrix;
    std::vector<float> D(size_t(end - begin), -1.f), constraints(size_t(end - begin), -1.f);
    // A nonzero solution everywhere, so a flagged node that was still treated as part of the
    // system could pick up a coupling.
    std::vector<float> prolonged(size_t(tree->sortedNodes.size()), 1.f);
    assembly.build(begin, end, matrix, D.data(), prolonged.data(), constraints.data(),
                   static_cast<TestInterpolationInfo *>(nullptr));
    for (int i : flagged)
    {
        const size_t r = size_t(i - begin);
        EXPECT_EQ(matrix.rowSize(r), 0u);
        // A flagged node gets an explicit 0 in place of the filler -1, whereas a node that is not
        // valid keeps its slot.
        EXPECT_EQ(D[r], 0.f);
        EXPECT_EQ(constraints[r], 0.f);
    }
    // Removing the rows is not enough: no remaining row may refer to a flagged node either.
    for (size_t r = 0; r < matrix.rows(); r++)
        for (auto e = matrix.begin(r); e != matrix.end(r); e++)
            for (int i : flagged) EXPECT_NE(e->column, i - begin);
    // The operand of ~ is promoted to int, so the mask is cast back to unsigned char.
    for (int i : flagged)
        tree->sortedNodes.treeNodes[i]->nodeData.flags &=
            static_cast<unsigned char>(~FEMTreeNodeData::DirichletSupportFlag);
}

TYPED_TEST(SliceMatrixTest, ResultsDoNotDependOnTheThreadCount)
{
    constexpr unsigned int K = TypeParam::Value;
    const Tree &tree = TestTree();
    const std::vector<PointSample> &samples = Samples();
    TestInterpolationInfo info(tree, samples, 1.5f, true);
    std::mt19937 rng(8);
    const std::vector<float> prolonged = RandomValues(size_t(tree.sortedNodes.size()), rng);
    const int d = MaxDepth;
    const int begin = tree._sNodesBegin(d), end = tree._sNodesEnd(d);
    // Repeats the whole sequence, point values included, under the pool settings in force at the
    // call. Both arrays are reset to 0, so slots that the assembly skips compare equal between
    // runs.
    auto run =
        [&](std::vector<float> &constraints, std::vector<float> &D, std::vector<MatrixEntry<float, int>> &entries)
    {
        Assembly<K> assembly(tree, d);
        FEMTreeSolver::SetPointValuesFromProlongedSolution(tree, Pack<K, K, K>(), d, assembly.evaluator,
                                                           prolonged.data(), &info);
        FEMTreeSolver::SliceMatrix<TypeParam::Degree> matrix;
        constraints.assign(size_t(end - begin), 0.f);
        D.assign(size_t(end - begin), 0.f);
        assembly.build(begin, end, matrix, D.data(), prolonged.data(), constraints.data(), &info);
        entries.clear();
        // Joins all rows in row order, so a run that stored entries in a different order would be
        // caught.
        for (size_t r = 0; r < matrix.rows(); r++) entries.insert(entries.end(), matrix.begin(r), matrix.end(r));
    };
    std::vector<float> c1, d1;
    std::vector<MatrixEntry<float, int>> e1;
    {
        // The block ends the serial settings before the threaded ones are applied.
        PoolSettings serial(1, ThreadPool::NONE);
        run(c1, d1, e1);
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings threaded(config.threads, config.type, config.schedule, 5);
        std::vector<float> c2, d2;
        std::vector<MatrixEntry<float, int>> e2;
        run(c2, d2, e2);
        // Exact equality again: the sums must not depend on how the work was divided among
        // threads.
        EXPECT_EQ(c1, c2);
        EXPECT_EQ(d1, d2);
        ASSERT_EQ(e1.size(), e2.size());
        for (size_t i = 0; i < e1.size(); i++)
        {
            EXPECT_EQ(e1[i].column, e2[i].column);
            EXPECT_EQ(e1[i].value, e2[i].value);
        }
    }
}
} // namespace
} // namespace Velmora

namespace Velmora
{
namespace
{
TEST(ParentOverlapTable, ListsTheParentsThatOverlapEachChild)
{
    const auto &one = FEMTreeSolver::ParentOverlapTable<1>::Get();
    // At degree 1 a child overlaps 3 parents on an axis where it is low and 2 where it is high.
    // Child 0 gives 3 * 3 * 3 = 27, child 1 gives 2 * 3 * 3 = 18 and child 7 gives 2 * 2 * 2 = 8.
    const uint32_t expectedOne[8] = {27, 18, 18, 12, 18, 12, 12, 8};
    for (unsigned int c = 0; c < 8; c++) EXPECT_EQ(one.count[c], expectedOne[c]) << c;
    // Child 7 (high on every axis) overlaps the parents at offsets 0 .. +1: window positions 13, 14, 16, 17, ...
    const uint32_t seven[8] = {13, 14, 16, 17, 22, 23, 25, 26};
    // Positions count through a window of 3 per axis whose centre is (1 * 3 + 1) * 3 + 1 = 13, so
    // offsets 0 and +1 on each axis run from 13 to 26.
    for (unsigned int e = 0; e < 8; e++) EXPECT_EQ(one.entries[7][e], seven[e]);
    const auto &two = FEMTreeSolver::ParentOverlapTable<2>::Get();
    for (unsigned int c = 0; c < 8; c++)
    {
        // At degree 2 each child overlaps 4 parents per axis, whether low or high, hence 4 * 4 * 4
        // = 64.
        EXPECT_EQ(two.count[c], 64u) << c;
        for (unsigned int e = 1; e < two.count[c]; e++) EXPECT_LT(two.entries[c][e - 1], two.entries[c][e]);
    }
    // Child 0 at degree 2: offsets -2 .. +1, so the first entry is the window corner and the last (3, 3, 3).
    EXPECT_EQ(two.entries[0][0], 0u);
    // The window is 5 wide with its centre at 2, so offset +1 is index 3 on each axis and the
    // position is 93.
    EXPECT_EQ(two.entries[0][63], uint32_t((3 * 5 + 3) * 5 + 3));
}
} // namespace
} // namespace Velmora
