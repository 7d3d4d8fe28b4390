/*
 * Checks the constraint vectors assembled from a vector field and from point samples against
 * slower, direct computations. RandomField fills a field, FEMConstraints runs the assembly on it,
 * and the reference functions redo the sums from exact integrals, direct integrator calls or
 * spline values. The references also add up the absolute values of their terms, and that scale
 * sets the tolerance where terms cancel. Other tests compare two assemblies exactly, across field
 * storage types and thread settings. Vectors of constraints are indexed by sorted node index
 * throughout, so a tree must be sorted and flagged before use.
 */
#include "AssemblyTestUtilities.h"
#include "system/FEMTree.Constraints.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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
using Vector = Point<float, 3>;

// Calling a field with a node gives a pointer that is null where the node holds no vector; the
// index operator is used here to store one.
template <unsigned int N> using Field = SparseNodeData<Vector, Pack<N, N, N>>;

// The normal-field constraint of the pipeline: component c pairs the derivative along axis c of the solution
// function with the field function.
template <unsigned int K, unsigned int N> struct FieldIntegrator
{
    FEMIntegrator::Constraint<Pack<K, K, K>, Pack<1, 1, 1>, Pack<N, N, N>, Pack<0, 0, 0>, 3> F;
    // The second index is a set of derivative bits, 4 for x, 2 for y and 1 for z, and the third
    // index 0 leaves the field function underived. Component 0 thus takes the x-derivative,
    // component 1 the y-derivative and component 2 the z-derivative.
    FieldIntegrator() { F.weights[0][4][0] = F.weights[1][2][0] = F.weights[2][1][0] = 1; }
};

// Random vectors on about a third of the in-space nodes (of one local depth, or of all for onlyDepth -1), and a few
// exact zero vectors.
template <unsigned int N> std::unique_ptr<Field<N>> RandomField(const AssemblyTree &t, int onlyDepth, unsigned int seed)
{
    auto field = std::make_unique<Field<N>>();
    // A fixed seed makes the field repeatable for a given tree and depth, so a failure can be run
    // again.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-1.f, 1.f), choice(0.f, 1.f);
    const Tree &tree = *t.tree;
    for (int i = 0; i < tree.sortedNodes.size(); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        const int d = tree._localDepth(node);
        // Nodes are skipped before anything is drawn, so they do not advance the generator. A
        // negative local depth marks the nodes above the unit cube's own root cell.
        if (d < 0 || (onlyDepth >= 0 && d != onlyDepth) || !tree._isValidSpaceNode(node)) continue;
        // One draw decides the node's fate: below 0.05 it gets a stored zero vector, from 0.05 to
        // 0.35 a random one, and otherwise no entry. A stored zero is kept apart from a missing
        // entry so that both paths are run.
        const float c = choice(rng);
        if (c < 0.05f)
            (*field)[node] = Vector();
        else if (c < 0.35f)
            (*field)[node] = Vector(value(rng), value(rng), value(rng));
    }
    return field;
}

// Runs the field assembly from a zero vector, so entry i is the whole constraint of sorted node i.
// The coefficient type stays a template parameter, which lets sparse, dense and base-class fields
// go through the same call.
template <unsigned int K, class Coefficients>
std::vector<float> FEMConstraints(const AssemblyTree &t, const Coefficients &field, int maxDepth)
{
    constexpr unsigned int N = Signature<K>::Normal;
    FieldIntegrator<K, N> integrator;
    std::vector<float> constraints(size_t(t.tree->sortedNodes.size()), 0.f);
    FEMTreeSystem::_addFEMConstraints(*t.tree, Pack<K, K, K>(), Pack<N, N, N>(), integrator.F, field,
                                      constraints.data(), maxDepth);
    return constraints;
}

// The active test comes first and guards the read of the flags. All bits given must be set: a node
// with just one of two wanted bits fails.
bool HasFlags(const Node *node, unsigned char flags)
{
    return IsActiveNode(node) && (node->nodeData.flags & flags) == flags;
}
// Needs both bits, since a node with the Dirichlet bit alone is not a row of the system. For the
// rows found here the tests expect a constraint of exactly 0.
bool IsDirichletRow(const Node *node)
{
    return HasFlags(node, FEMTreeNodeData::FemValidFlag | FEMTreeNodeData::DirichletSupportFlag);
}

// The field values of one local depth on a grid of local offsets -2 .. 2^d + 1: active field-valid nodes only.
struct FieldGrid
{
    // The width adds two offsets on either side of the 2^d cells: depth 2 gives width 8 for
    // offsets -2 to 5.
    int depth, width;
    // Pointers into the field, so the field must outlive the grid. Null means that there is no
    // usable node at that offset or that the node holds no vector.
    std::vector<const Vector *> values;
    std::vector<const Node *> nodes;

    template <class FieldType>
    FieldGrid(const Tree &tree, const FieldType &field, int d) : depth(d), width((1 << d) + 4)
    {
        values.assign(size_t(width) * width * width, nullptr);
        nodes.assign(values.size(), nullptr);
        // Walks only the slice of the sorted nodes that belongs to depth d, so the nodes must
        // already be sorted.
        for (int i = tree._sNodesBegin(d); i < tree._sNodesEnd(d); i++)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            if (!HasFlags(node, FEMTreeNodeData::DataFemValidFlag)) continue;
            int ld, off[3];
            tree._localDepthAndOffset(node, ld, off);
            const size_t k = index(off);
            nodes[k] = node;
            // This may store null for a node without a vector; forEach then passes over it,
            // although the node itself is recorded.
            values[k] = field(node);
        }
    }
    // The bounds test for index, which does none of its own. For depth 2 it accepts -2 to 5 on
    // each axis.
    bool inside(const int off[3]) const
    {
        for (int a = 0; a < 3; a++)
            if (off[a] < -2 || off[a] >= width - 2) return false;
        return true;
    }
    // Shifts each offset by 2 to start at 0, with the last axis running fastest. With width 8,
    // offsets (0, -2, 1) give (2 * 8 + 0) * 8 + 3 = 131.
    size_t index(const int off[3]) const
    {
        return (size_t(off[0] + 2) * width + size_t(off[1] + 2)) * width + size_t(off[2] + 2);
    }
    // Calls f(offsets, node, value) for the valued grid entries with offsets in [lo, hi] per axis.
    template <typename F> void forEach(const int lo[3], const int hi[3], const F &f) const
    {
        // The box may reach past the grid, since OverlapRange gives loose bounds; offsets outside
        // are dropped before the arrays are read.
        int off[3];
        for (off[0] = lo[0]; off[0] <= hi[0]; off[0]++)
            for (off[1] = lo[1]; off[1] <= hi[1]; off[1]++)
                for (off[2] = lo[2]; off[2] <= hi[2]; off[2]++)
                    if (inside(off) && values[index(off)]) f(off, nodes[index(off)], *values[index(off)]);
    }
};

// The exact integral of the gradient of the solution function (d, o) against the field function (e, m).
template <unsigned int K, unsigned int N> Point<double, 3> ExactIntegral(int d, const int o[3], int e, const int m[3])
{
    Point<double, 3> value;
    for (int c = 0; c < 3; c++)
    {
        // Tensor-product functions split the 3-D integral into three 1-D ones. For component 1
        // that is value along x, derivative along y, value along z, so one axis without overlap
        // makes the component 0.
        double product = 1;
        for (int a = 0; a < 3; a++)
            product *= a == c ? AssemblyTest::Integral<K, 1, N, 0>(d, o[a], e, m[a])
                              : AssemblyTest::Integral<K, 0, N, 0>(d, o[a], e, m[a]);
        value[c] = product;
    }
    return value;
}

// The field offsets at depth e that can meet the support of a degree-G function (d, o): a superset.
template <unsigned int G> void OverlapRange(int d, const int o[3], int e, int lo[3], int hi[3])
{
    // Each axis is bounded on its own. Too wide a range costs only time, because pairs that do not
    // overlap integrate to 0, whereas too narrow a range would lose terms.
    for (int a = 0; a < 3; a++)
        if (e >= d)
        {
            // One cell at depth d spans s cells at depth e. For degree 2, d = 2, o = 3 and e = 3,
            // s is 2 and the range is 3 to 10.
            const int s = 1 << (e - d);
            lo[a] = (o[a] - 1) * s - 1;
            hi[a] = (o[a] + int(G)) * s;
        }
        else
        {
            // Here s cells at depth d make up one at depth e. For degree 2, d = 3, o = 5 and e =
            // 1, s is 4 and the range is -1 to 2.
            const int s = 1 << (d - e);
            // Integer division rounds toward zero and would turn -1 / 4 into 0, so a negative
            // numerator is sent to -1 before the margin of 2 is taken off.
            lo[a] = (o[a] - 1 >= 0 ? (o[a] - 1) / s : -1) - 2;
            hi[a] = (o[a] + int(G)) / s + 1;
        }
}

// The constraints of a complete tree by exact integration of every pair of a solution node and a field node of
// local depths up to D. The coarser field nodes enter either exactly (`exactCoarse`: the prolongation of the
// solution signature is the field's own) or as the pipeline forms them: their coefficients prolonged with the
// solution's two-scale weights to the depth just above the node, then integrated exactly.
template <unsigned int K>
std::vector<double> ExactFEMConstraints(const AssemblyTree &t, const Field<Signature<K>::Normal> &field, int D,
                                        bool exactCoarse, std::vector<double> &scale)
{
    constexpr unsigned int N = Signature<K>::Normal, G = Signature<K>::Degree;
    const Tree &tree = *t.tree;
    std::vector<FieldGrid> grids;
    // One grid for each depth from 0 to D, in order, so that grids[e] holds depth e.
    for (int e = 0; e <= D; e++) grids.emplace_back(tree, field, e);

    // The coarser coefficients of depths below D, prolonged depth by depth over the valid solution nodes.
    std::vector<Point<double, 3>> coarser(size_t(tree.sortedNodes.size()));
    // Runs from coarse to fine because each depth reads the finished sums of the depth above it.
    // Depth D is left out: a node at depth d reads only d - 1, which is at most D - 1.
    for (int e = 0; e < D; e++)
    {
        FEMIntegrator::RestrictionProlongation<Pack<K, K, K>> prolongation;
        // Depth 0 has nothing coarser to prolong from, so the weights are set up from depth 1 on,
        // with the child's depth as the integrator's depth.
        if (e > 0)
        {
            prolongation.depth = e;
            prolongation.init();
        }
        for (int i = tree._sNodesBegin(e); i < tree._sNodesEnd(e); i++)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            // The node's own vector goes in first and the parents' shares are added to it. A node
            // that is not valid for the solution keeps just its own vector.
            if (const Vector *v = field(node)) coarser[i] = Point<double, 3>(*v);
            if (e == 0 || !SystemTest::IsValid(node)) continue;
            int ld, m[3];
            tree._localDepthAndOffset(node, ld, m);
            int q[3];
            // A parent q reaches the children 2q - 1 to 2q + G, so these three candidates per axis
            // cover every possible parent. For m = 5 and degree 2 the range is 1 to 3, and only 2
            // and 3 carry weight.
            for (q[0] = m[0] / 2 - 1; q[0] <= m[0] / 2 + 1; q[0]++)
                for (q[1] = m[1] / 2 - 1; q[1] <= m[1] / 2 + 1; q[1]++)
                    for (q[2] = m[2] / 2 - 1; q[2] <= m[2] / 2 + 1; q[2]++)
                    {
                        const Node *parent = AssemblyTest::FindLocal(t, e - 1, q);
                        if (!SystemTest::IsValid(parent)) continue;
                        const double w = float(prolongation.prolongationWeight(q, m));
                        // The parent's entry already holds its own vector plus what came from
                        // still coarser depths, so one step carries down the whole chain.
                        coarser[i] += coarser[parent->nodeData.nodeIndex] * w;
                    }
        }
    }

    std::vector<double> expected(size_t(tree.sortedNodes.size()), 0.);
    scale.assign(expected.size(), 0.);
    for (int d = 0; d <= D; d++)
        for (int i = tree._sNodesBegin(d); i < tree._sNodesEnd(d); i++)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            if (!SystemTest::IsValid(node)) continue;
            int ld, o[3];
            tree._localDepthAndOffset(node, ld, o);
            // Adds one pair's dot product and, separately, the size of its terms. Terms 3 and -3
            // leave expected at 0 but raise scale by 6, so the tolerance still reflects the
            // rounding of the parts.
            const auto add = [&](const Point<double, 3> &I, const Point<double, 3> &v)
            {
                for (int c = 0; c < 3; c++)
                {
                    expected[i] += I[c] * v[c];
                    scale[i] += std::abs(I[c] * v[c]);
                }
            };
            // Finer field nodes are integrated directly in both modes. Coarser ones join this loop
            // only in the exact mode; otherwise they come in below through the prolonged
            // coefficients, and doing both would count them twice.
            for (int e = exactCoarse ? 0 : d; e <= D; e++)
            {
                int lo[3], hi[3];
                OverlapRange<G>(d, o, e, lo, hi);
                grids[e].forEach(lo, hi,
                                 [&](const int m[3], const Node *, const Vector &v)
                                 { add(ExactIntegral<K, N>(d, o, e, m), Point<double, 3>(v)); });
            }
            // Depth 0 has no coarser depth, and in the exact mode the loop above has already taken
            // the coarser nodes.
            if (exactCoarse || d == 0) continue;
            int lo[3], hi[3];
            OverlapRange<G>(d, o, d - 1, lo, hi);
            int m[3];
            for (m[0] = lo[0]; m[0] <= hi[0]; m[0]++)
                for (m[1] = lo[1]; m[1] <= hi[1]; m[1]++)
                    for (m[2] = lo[2]; m[2] <= hi[2]; m[2]++)
                    {
                        // Looks up nodes rather than grid entries, because prolongation can give a
                        // coefficient to a node that holds no vector of its own, and forEach would
                        // pass over such a node.
                        const Node *parent = AssemblyTest::FindLocal(t, d - 1, m);
                        if (!HasFlags(parent, FEMTreeNodeData::DataFemValidFlag)) continue;
                        add(ExactIntegral<K, N>(d, o, d - 1, m), coarser[parent->nodeData.nodeIndex]);
                    }
        }
    return expected;
}

// The type parameter brings the solution signature as Value, the matching field signature as
// Normal and the spline degree as Degree, so each test below runs once for each signature in the
// list.
template <typename T> class ConstraintsTest : public ::testing::Test
{
};
using SystemTest::Signatures;
TYPED_TEST_SUITE(ConstraintsTest, Signatures);

// Uses the complete tree, where the reference can sum over all pairs. The depth limits cover a
// single depth, a cut inside the tree, the full tree and a limit beyond it.
TYPED_TEST(ConstraintsTest, NormalFieldConstraintsAreExactIntegralsOverAllPairsOnACompleteTree)
{
    constexpr unsigned int K = TypeParam::Value, N = TypeParam::Normal;
    const AssemblyTree &t = AssemblyTest::AssemblyTrees()[0];
    const std::unique_ptr<Field<N>> field = RandomField<N>(t, -1, K);
    for (const int maxDepth : {0, 2, t.tree->maxDepth, t.tree->maxDepth + 3})
    {
        SCOPED_TRACE("max depth " + std::to_string(maxDepth));
        const std::vector<float> constraints = FEMConstraints<K>(t, *field, maxDepth);
        // The assembly is given the raw limit while the reference uses the clamped one, so a limit
        // of 7 on a tree of depth 4 must act like 4.
        const int D = std::min(maxDepth, t.tree->maxDepth);
        // With equal signatures the prolonged coarser coefficients are the coarser field functions themselves.
        for (const bool exactCoarse : {false, K == N})
        {
            // When K and N differ, both rounds run with prolonged coefficients. Only when they are
            // equal does the second round integrate the coarse field functions exactly.
            std::vector<double> scale;
            const std::vector<double> expected = ExactFEMConstraints<K>(t, *field, D, exactCoarse, scale);
            // Terms that cancel exactly reach the coarse nodes through restricted float sums.
            const double cancellation = 1e-6 * *std::max_element(scale.begin(), scale.end());
            int checked = 0;
            for (size_t i = 0; i < expected.size(); i++)
            {
                const Node *node = t.tree->sortedNodes.treeNodes[i];
                // Nodes below the depth limit must keep the exact 0 they started with, so no
                // tolerance is given.
                if (t.tree->_localDepth(node) > D)
                {
                    EXPECT_EQ(constraints[i], 0.f);
                }
                else if (SystemTest::IsValid(node))
                {
                    checked++;
                    EXPECT_TRUE(AssemblyTest::Close(constraints[i], expected[i], scale[i], 5e-5, cancellation))
                        << "node " << i << " depth " << t.tree->_localDepth(node) << ": " << constraints[i] << " vs "
                        << expected[i] << (exactCoarse ? " (exact coarse)" : "");
                }
            }
            // Guards against a pass in which hardly any node was valid and so hardly anything was
            // compared.
            if (D == t.tree->maxDepth)
            {
                EXPECT_GT(checked, 100);
            }
        }
    }
}

// Puts the field on a single depth e, so that a node at e or one depth away gets its constraint
// from one kind of integral only. That lets the adaptive and Dirichlet trees be checked too,
// without the prolongation used by the exact reference.
TYPED_TEST(ConstraintsTest, NormalFieldOfOneDepthMatchesDirectIntegratorCallsAtThreeDepths)
{
    constexpr unsigned int K = TypeParam::Value, N = TypeParam::Normal;
    for (const AssemblyTree &t : AssemblyTest::AssemblyTrees())
    {
        const Tree &tree = *t.tree;
        for (int e = 2; e <= tree.maxDepth; e++)
        {
            SCOPED_TRACE(t.name + " field depth " + std::to_string(e));
            const std::unique_ptr<Field<N>> field = RandomField<N>(t, e, 10 * K + e);
            const std::vector<float> constraints = FEMConstraints<K>(t, *field, tree.maxDepth);
            const FieldGrid grid(tree, *field, e);
            FieldIntegrator<K, N> integrator;
            // Same depth (e), field one depth finer (e - 1), field one depth coarser (e + 1).
            for (const int d : {e, e - 1, e + 1})
            {
                if (d > tree.maxDepth) continue;
                // The integrator's depth is that of the finer function in the pair. With the field
                // at 3, it is 3 for solution nodes at depths 2 and 3, and 4 for those at depth 4.
                // The tables depend on it, so init follows.
                integrator.F.depth = std::max(d, e);
                integrator.F.init();
                for (int i = tree._sNodesBegin(d); i < tree._sNodesEnd(d); i++)
                {
                    const Node *node = tree.sortedNodes.treeNodes[i];
                    // Nodes one depth coarser collect the finer terms whatever their flags.
                    if (d == e - 1 ? !IsActiveNode(node) : !SystemTest::IsValid(node)) continue;
                    int ld, o[3];
                    tree._localDepthAndOffset(node, ld, o);
                    // The sum is kept in float, the precision of the result it is compared with,
                    // while the scale for the tolerance is kept in double.
                    float sum = 0.f;
                    double scale = 0;
                    int lo[3], hi[3];
                    OverlapRange<TypeParam::Degree>(d, o, e, lo, hi);
                    grid.forEach(lo, hi,
                                 [&](const int m[3], const Node *, const Vector &v)
                                 {
                                     // The solution offset comes first in all three calls; the
                                     // name tells which side is coarser. In parentChildIntegral
                                     // the solution function is the parent, in childParentIntegral
                                     // it is the child.
                                     const Point<double, 3> I = d == e  ? integrator.F.sameDepthIntegral(o, m)
                                                                : d < e ? integrator.F.parentChildIntegral(o, m)
                                                                        : integrator.F.childParentIntegral(o, m);
                                     for (int c = 0; c < 3; c++)
                                     {
                                         sum += float(I[c]) * v[c];
                                         scale += std::abs(I[c] * v[c]);
                                     }
                                 });
                    // A coarser node that has the Dirichlet bit but is not valid for the system
                    // does not count as such a row, so it is compared with its sum instead of 0.
                    if (IsDirichletRow(node))
                        EXPECT_EQ(constraints[i], 0.f);
                    else
                        EXPECT_TRUE(AssemblyTest::Close(constraints[i], sum, scale, 1e-5, 1e-12))
                            << "depth " << d << " node " << i << ": " << constraints[i] << " vs " << sum;
                }
            }
        }
    }
}

TYPED_TEST(ConstraintsTest, SparseDenseAndCommonBaseFieldsGiveIdenticalConstraints)
{
    constexpr unsigned int K = TypeParam::Value, N = TypeParam::Normal;
    // One serial setting for the whole test, so a difference can only come from how the field is
    // stored and not from the threads.
    TestSupport::PoolSettings pool(TestSupport::SerialConfig);
    for (const AssemblyTree &t : AssemblyTest::AssemblyTrees())
    {
        SCOPED_TRACE(t.name);
        const std::unique_ptr<Field<N>> sparse = RandomField<N>(t, -1, 3 * K);
        DenseNodeData<Vector, Pack<N, N, N>> dense(size_t(t.tree->sortedNodes.size()));
        // Nodes without a sparse vector keep the dense array's initial value. The exact match
        // below therefore needs a missing entry to contribute the same as that value.
        for (int i = 0; i < t.tree->sortedNodes.size(); i++)
            if (const Vector *v = (*sparse)(t.tree->sortedNodes.treeNodes[i])) dense[i] = *v;
        // Naming the base type makes the template take the field as its base class, so the lookup
        // goes through the common interface.
        const _SparseOrDenseNodeData<Vector, Pack<N, N, N>> &base = *sparse;
        const std::vector<float> fromSparse = FEMConstraints<K>(t, *sparse, t.tree->maxDepth);
        EXPECT_EQ(FEMConstraints<K>(t, dense, t.tree->maxDepth), fromSparse);
        EXPECT_EQ(FEMConstraints<K>(t, base, t.tree->maxDepth), fromSparse);
        // A depth beyond the tree is the tree's depth.
        EXPECT_EQ(FEMConstraints<K>(t, *sparse, t.tree->maxDepth + 2), fromSparse);
    }
}

// Every constraint receives its terms in an order fixed by the tree: any threads give the serial bits.
TYPED_TEST(ConstraintsTest, AnyThreadsGiveTheSerialBits)
{
    constexpr unsigned int K = TypeParam::Value, N = TypeParam::Normal;
    for (const AssemblyTree &t : AssemblyTest::AssemblyTrees())
    {
        SCOPED_TRACE(t.name);
        const std::unique_ptr<Field<N>> field = RandomField<N>(t, -1, 7 * K);
        std::vector<float> serialField, serialExact, serialApproximate;
        // Each call starts from a new constraint vector, so runs do not add up. The copy into a
        // std::vector lets EXPECT_EQ compare all entries at once.
        const auto interpolation = [&](const Info *info)
        {
            DenseNodeData<float, Pack<K, K, K>> constraints(size_t(t.tree->sortedNodes.size()));
            FEMTreeSystem::_addInterpolationConstraints(*t.tree, constraints, t.tree->maxDepth, info);
            return std::vector<float>(constraints.data(), constraints.data() + constraints.size());
        };
        {
            // The inner block ends the serial settings before the loop sets up the threaded ones.
            TestSupport::PoolSettings pool(TestSupport::SerialConfig);
            serialField = FEMConstraints<K>(t, *field, t.tree->maxDepth);
            serialExact = interpolation(t.exact.get());
            serialApproximate = interpolation(t.approximate.get());
        }
        for (const TestSupport::PoolConfig &c : TestSupport::ThreadedConfigs)
        {
            TestSupport::PoolSettings pool(c);
            EXPECT_EQ(FEMConstraints<K>(t, *field, t.tree->maxDepth), serialField) << c.threads << " threads";
            EXPECT_EQ(interpolation(t.exact.get()), serialExact) << c.threads << " threads";
            EXPECT_EQ(interpolation(t.approximate.get()), serialApproximate) << c.threads << " threads";
        }
    }
}

// Threads form the terms of a node of one depth from its parent's place in the depth above; a node whose parent is
// not listed (the parent alone ghost-flagged, its children not) still gets them, with the serial bits. Such nodes
// carry zero field values here: the threads order the terms a node gathers from finer ones by their parents' sorted
// indices, which such a parent has not (finalization flags whole ghost subtrees, so it never builds one).
TYPED_TEST(ConstraintsTest, NodesUnderAnUnlistedParentGetTheSerialBitsOnAnyThreads)
{
    constexpr unsigned int K = TypeParam::Value, N = TypeParam::Normal;
    // Only the tree is needed here: the field and its assembly use neither samples nor infos, so
    // the other members stay empty.
    AssemblyTree t{"ghost-flagged parents", std::make_unique<Tree>(), nullptr, {}, nullptr, nullptr};
    Tree &tree = *t.tree;
    SystemTest::SetDepthOffsetTwo(tree);
    std::mt19937 rng(23);
    // Full refinement gives the nodes at local depths 2 and 3 children, so there are parents to
    // flag at both.
    TestSupport::RefineShell(tree, tree.root, AssemblyTest::AssemblyTreeDepth, AssemblyTest::AssemblyTreeDepth, 1.,
                             rng);
    int flagged = 0;
    for (const int d : {AssemblyTest::AssemblyTreeDepth - 2, AssemblyTest::AssemblyTreeDepth - 1})
        tree.root.processNodes(
            [&](Node *node)
            {
                // The counter moves only for nodes of depth d with children, because the tests
                // before it stop the evaluation. It flags the 1st, 8th, 15th and so on, and runs
                // on from one depth to the next. The children stay unflagged, which is the case
                // wanted.
                if (tree._localDepth(node) == d && node->children && flagged++ % 7 == 0)
                    node->nodeData.setGhostFlag(true);
            });
    // Sorting comes after the flags, since ghost nodes are to be left out of the sorted list.
    SystemTest::Sort(tree);
    tree._setSpaceValidityFlags();
    const std::unique_ptr<Field<N>> field = RandomField<N>(t, -1, 11 * K);
    int unlisted = 0;
    for (int i = 0; i < tree.sortedNodes.size(); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        if (tree._localDepth(node) <= 0 || IsActiveNode(node->parent())) continue;
        unlisted++;
        // Clears existing vectors only; assigning without the test would add entries to nodes that
        // had none.
        if ((*field)(node)) (*field)[node] = Vector();
    }
    // Without such a node the comparison below would say nothing about this case, so the test
    // stops here.
    ASSERT_GT(unlisted, 0);
    std::vector<float> serial;
    {
        TestSupport::PoolSettings pool(TestSupport::SerialConfig);
        serial = FEMConstraints<K>(t, *field, tree.maxDepth);
    }
    for (const TestSupport::PoolConfig &c : TestSupport::ThreadedConfigs)
    {
        TestSupport::PoolSettings pool(c);
        EXPECT_EQ(FEMConstraints<K>(t, *field, tree.maxDepth), serial) << c.threads << " threads";
    }
}

// The screening constraints by direct B-spline values: for every sample of every active, in-space holder of local
// depth up to D, phi_M(sample) x dual value added to each valid, non-Dirichlet node M of the holder's depth whose
// function covers the holder's cell.
template <unsigned int K>
std::vector<double> DirectInterpolationConstraints(const AssemblyTree &t, const Info &info, int D,
                                                   std::vector<double> &scale)
{
    // Start and G give the functions that cover a cell on one axis: cell 3 is covered by offsets
    // 2, 3 and 4 for degree 2, and by 3 and 4 for degree 1.
    constexpr int G = Signature<K>::Degree, Start = G == 2 ? -1 : 0;
    const Tree &tree = *t.tree;
    std::vector<double> expected(size_t(tree.sortedNodes.size()), 0.);
    scale.assign(expected.size(), 0.);
    for (int d = 0; d <= D; d++)
        for (int i = tree._sNodesBegin(d); i < tree._sNodesEnd(d); i++)
        {
            const Node *holder = tree.sortedNodes.treeNodes[i];
            if (!HasFlags(holder, FEMTreeNodeData::InSpaceFlag)) continue;
            int ld, cell[3];
            tree._localDepthAndOffset(holder, ld, cell);
            size_t begin, end;
            // The range is half-open and indexes the info's own samples; a holder without samples
            // gives begin equal to end and adds nothing.
            info.sampleRange(holder, begin, end);
            for (size_t s = begin; s < end; s++)
            {
                const AssemblyTest::Sample &sample = info.sample(s);
                int off[3];
                for (off[0] = cell[0] + Start; off[0] <= cell[0] + Start + G; off[0]++)
                    for (off[1] = cell[1] + Start; off[1] <= cell[1] + Start + G; off[1]++)
                        for (off[2] = cell[2] + Start; off[2] <= cell[2] + Start + G; off[2]++)
                        {
                            // The neighbours are taken at the holder's own depth, so each sample
                            // acts only on functions of the depth that holds it. Absent, invalid
                            // and Dirichlet nodes get nothing.
                            const Node *node = AssemblyTest::FindLocal(t, d, off);
                            if (!SystemTest::IsValid(node) ||
                                (node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag))
                                continue;
                            double phi = 1;
                            // The 3-D basis value is the product of the three 1-D spline values at
                            // the sample's position.
                            for (int a = 0; a < 3; a++)
                                phi *= BSplineEvaluationData<K>::splineValue(d, off[a], sample.position[a], 0);
                            expected[node->nodeData.nodeIndex] += phi * sample.dualValue;
                            scale[node->nodeData.nodeIndex] += std::abs(phi * sample.dualValue);
                        }
            }
        }
    return expected;
}

// Runs both infos through the same reference, since it reads samples only through the common Info
// interface. The lower depth limit checks that holders below it add nothing.
TYPED_TEST(ConstraintsTest, InterpolationConstraintsAddTheDualValuesTimesDirectBasisValues)
{
    constexpr unsigned int K = TypeParam::Value;
    int touched = 0;
    for (const AssemblyTree &t : AssemblyTest::AssemblyTrees())
        for (const Info *info :
             {static_cast<const Info *>(t.exact.get()), static_cast<const Info *>(t.approximate.get())})
            for (const int maxDepth : {2, t.tree->maxDepth})
            {
                SCOPED_TRACE(t.name + (info == t.exact.get() ? " exact" : " approximate") + " max depth " +
                             std::to_string(maxDepth));
                const size_t count = size_t(t.tree->sortedNodes.size());
                // The pass adds to what the vector holds.
                std::mt19937 rng(K + maxDepth);
                const std::vector<float> start = SystemTest::RandomValues(count, rng);
                // Starting from random values shows that the pass adds to the vector; one that
                // overwrote it would fail once the start is subtracted.
                DenseNodeData<float, Pack<K, K, K>> constraints(count);
                for (size_t i = 0; i < count; i++) constraints[i] = start[i];
                FEMTreeSystem::_addInterpolationConstraints(*t.tree, constraints, maxDepth, info);
                std::vector<double> scale;
                const std::vector<double> expected = DirectInterpolationConstraints<K>(t, *info, maxDepth, scale);
                for (size_t i = 0; i < count; i++)
                {
                    if (scale[i] > 0) touched++;
                    // The start value belongs in the scale because it was part of the float sum:
                    // subtracting it leaves a rounding error in proportion to its size, even where
                    // the expected constraint is 0.
                    EXPECT_TRUE(AssemblyTest::Close(constraints[i] - start[i], expected[i],
                                                    scale[i] + std::abs(start[i]), 1e-5, 1e-9))
                        << "node " << i << ": " << constraints[i] - start[i] << " vs " << expected[i];
                }
            }
    // Counts entries with a non-zero term over all trees, infos and depths, so that a run in which
    // samples reach almost no node cannot pass.
    EXPECT_GT(touched, 1000);
}
} // namespace
} // namespace Velmora
