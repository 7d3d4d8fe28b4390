/*
 * Checks the values and gradients that the FEM tree evaluation gives at the corners of leaf cells.
 * A CornerSetup prepares the evaluator and neighbour keys for one tree and one solution, and the
 * tests compare its results with a direct sum, with point evaluation, between the stencil and
 * evaluator paths, and with a constant function. Two further tests cover the warning given for
 * nodes that are not leaves and the tables of window entries that reach a corner. The trees come
 * from SharedTree, so each setup sets the validity flags for its own signature before evaluating.
 */
#include "EvaluationTestUtilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using EvaluationTest::Node;
using EvaluationTest::Pack;
using EvaluationTest::Tree;

// The fixture holds no state and only carries the signature type, from which the tests read K and
// the degree as compile-time constants.
template <typename T> class CornerValues : public ::testing::Test
{
};
using EvaluationTest::Signatures;
// Each TYPED_TEST below runs once for every type in Signatures. The plain tests need suite names
// of their own, since this one belongs to the typed fixture.
TYPED_TEST_SUITE(CornerValues, Signatures);

// Everything one signature's corner evaluation needs over one tree.
template <unsigned int K> struct CornerSetup
{
    static constexpr unsigned int Degree = FEMSignature<K>::Degree;
    using PointKey = FEMTreeEvaluation::PointSupportKey<3, float, Degree>;
    using FullKey = FEMTreeEvaluation::FullWindowKey<3, float>;

    // Tree and solution are held by reference and must outlive the setup.
    const Tree &tree;
    const typename EvaluationTest::Signature<K>::Solution &solution;
    DenseNodeData<float, Pack<K, K, K>> coarse;
    FEMTreeEvaluation::_Evaluator<Pack<K, K, K>, 1> evaluator;
    // The keys hold the neighbours of the node last passed to getNeighbors, so a setup serves one
    // evaluation at a time.
    PointKey key;
    FullKey fullKey;

    CornerSetup(const Tree &t, const typename EvaluationTest::Signature<K>::Solution &s) : tree(t), solution(s)
    {
        tree._setFEMValidityFlags(Pack<K, K, K>());
        coarse = FEMTreeEvaluation::coarseCoefficients(tree, solution);
        evaluator.set(tree.maxDepth);
        // The evaluator is sized by local depth, but the keys also need the levels above the unit
        // cube, hence the added depthOffset. With maxDepth 5 and an offset of 1 they are set for
        // depth 6.
        key.set(tree.maxDepth + tree.depthOffset);
        fullKey.set(tree.maxDepth + tree.depthOffset);
    }

    // Value and gradient by the extraction's form for the degree; the value alone by the point-support form.
    Point<float, 4> valueAndGradient(const Node *leaf, int corner, bool interior)
    {
        // The two key types lead to different overloads, so the choice is made at compile time.
        // Component 0 of the result is the value and components 1 to 3 are the gradient.
        if constexpr (Degree == 1)
        {
            // The neighbours must be loaded for this very leaf first, because the evaluation reads
            // them from the key.
            fullKey.getNeighbors(leaf);
            return FEMTreeEvaluation::_getCornerValues(tree, fullKey, leaf, corner, solution.data(), coarse.data(),
                                                       evaluator, interior);
        }
        else
        {
            key.getNeighbors(leaf);
            return FEMTreeEvaluation::_getCornerValues(tree, key, leaf, corner, solution.data(), coarse.data(),
                                                       evaluator, tree.maxDepth, interior);
        }
    }
    float value(const Node *leaf, int corner, bool interior)
    {
        // This form uses the point-support key for either degree, so at degree 1 it takes a
        // different route from valueAndGradient and the two can be checked separately.
        key.getNeighbors(leaf);
        return FEMTreeEvaluation::_getCornerValue(tree, key, leaf, corner, solution.data(), coarse.data(), evaluator,
                                                  tree.maxDepth, interior);
    }
};

// The extraction's rule for the stencil path: the leaf's parent, of local depth p, has every local offset in
// [1, 2^p - 1] (degree 1) or [1, 2^p - 2] (degree 2).
bool IsInteriorLeaf(const Tree &tree, const Node *leaf, unsigned int degree)
{
    int p, off[3];
    tree._localDepthAndOffset(leaf->parent(), p, off);
    // A parent above the unit cube has a negative local depth. It has no interior, and the shift
    // below would be undefined for it.
    if (p < 0) return false;
    // With p = 2, degree 1 accepts parent offsets 1 to 3 and degree 2 accepts 1 to 2, so at degree
    // 1 a parent touching the upper face still passes. With p = 0 nothing passes.
    for (int a = 0; a < 3; a++)
        if (off[a] < 1 || off[a] > (1 << p) - static_cast<int>(degree)) return false;
    return true;
}

std::array<double, 3> CornerPoint(const Tree &tree, const Node *leaf, int corner)
{
    int d, off[3];
    tree._localDepthAndOffset(leaf, d, off);
    std::array<double, 3> q;
    // Bit a of the corner number moves the point one cell along axis a. At depth 2, offset (1, 2,
    // 3) and corner 5 (bits 0 and 2) give (2/4, 2/4, 4/4) = (0.5, 0.5, 1).
    for (int a = 0; a < 3; a++) q[a] = static_cast<double>(off[a] + ((corner >> a) & 1)) / (1 << d);
    return q;
}

TYPED_TEST(CornerValues, MatchTheDirectSumOverAllNodes)
{
    constexpr unsigned int K = TypeParam::Value;
    for (size_t s = 0; s < EvaluationTest::Shapes().size(); s++)
    {
        Tree &tree = EvaluationTest::SharedTree(s);
        // Nodes without a valid function carry values too: the per-neighbour path must not count them.
        const auto solution = EvaluationTest::RandomSolution<K>(tree, 41);
        CornerSetup<K> setup(tree, solution);
        FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<K, K, K>> points(&tree, solution, 1);
        const std::vector<const Node *> leaves = EvaluationTest::ActiveLeaves(tree);
        // Every third leaf is sampled, but with all eight of its corners.
        for (size_t l = 0; l < leaves.size(); l += 3)
            for (int c = 0; c < 8; c++)
            {
                const Node *leaf = leaves[l];
                const std::array<double, 3> q = CornerPoint(tree, leaf, c);
                const EvaluationTest::Reference reference =
                    EvaluationTest::DirectValue<K>(tree, solution.data(), q.data(), true);
                // Passing false keeps to the evaluator path even at leaves where the stencils
                // would apply; the next test compares the two paths.
                const Point<float, 4> v = setup.valueAndGradient(leaf, c, false);
                const std::string where =
                    EvaluationTest::Shapes()[s].name + " leaf " + std::to_string(l) + " corner " + std::to_string(c);
                // The tolerance grows with the scale of the reference sum and never falls below
                // 2e-6. A scale of 4 allows 1e-5.
                ASSERT_NEAR(v[0], reference.value, 2e-6 * (1 + reference.valueScale)) << where;
                for (int a = 0; a < 3; a++)
                    ASSERT_NEAR(v[1 + a], reference.gradient[a], 2e-6 * (1 + reference.gradientScale)) << where;
                const float value = setup.value(leaf, c, false);
                ASSERT_NEAR(value, reference.value, 2e-6 * (1 + reference.valueScale)) << where;

                // Point evaluation at the corner, where it does not move the point off a face of the cube.
                bool inside = true;
                // Corner coordinates are whole numbers over a power of two, so comparing them with
                // 0 and 1 is exact.
                for (int a = 0; a < 3; a++) inside = inside && q[a] > 0 && q[a] < 1;
                if (inside)
                {
                    // Point evaluation is held against the corner value, not the direct sum, so
                    // this checks that the two evaluation routes agree with each other.
                    ASSERT_NEAR(points.values(Point<float, 3>(q[0], q[1], q[2]), 0, leaf), value,
                                2e-6 * (1 + reference.valueScale))
                        << where;
                }
            }
    }
}

TYPED_TEST(CornerValues, StencilPathMatchesTheEvaluatorPathAtInteriorLeaves)
{
    constexpr unsigned int K = TypeParam::Value;
    for (size_t s = 0; s < EvaluationTest::Shapes().size(); s++)
    {
        Tree &tree = EvaluationTest::SharedTree(s);
        // As a solve leaves it: no coefficient on nodes without a valid function.
        const auto solution = EvaluationTest::ValidSolution<K>(tree, 43);
        CornerSetup<K> setup(tree, solution);
        // Counted so that a tree without interior leaves fails the test below instead of passing
        // with nothing compared.
        size_t interiorLeaves = 0;
        for (const Node *leaf : EvaluationTest::ActiveLeaves(tree))
        {
            if (!IsInteriorLeaf(tree, leaf, TypeParam::Degree)) continue;
            interiorLeaves++;
            for (int c = 0; c < 8; c++)
            {
                // The interior flag may be true only because IsInteriorLeaf has accepted this
                // leaf.
                const Point<float, 4> stencil = setup.valueAndGradient(leaf, c, true);
                const Point<float, 4> evaluated = setup.valueAndGradient(leaf, c, false);
                // All four components share one scale, so a gradient component near zero is not
                // held to a tighter bound than the large ones beside it.
                const double scale = 1 + std::fabs(evaluated[0]) + std::fabs(evaluated[1]) + std::fabs(evaluated[2]) +
                                     std::fabs(evaluated[3]);
                for (int k = 0; k < 4; k++) ASSERT_NEAR(stencil[k], evaluated[k], 1e-5 * scale) << c << " " << k;
                ASSERT_NEAR(setup.value(leaf, c, true), setup.value(leaf, c, false), 1e-5 * scale);
            }
        }
        EXPECT_GT(interiorLeaves, 0u) << EvaluationTest::Shapes()[s].name;
    }
}

// The sum of the finest B-splines of the free and Neumann degree-1 signatures is 1 on the unit cube: value 1 and
// gradient 0 at every corner, also on the upper faces where the stencils do not hold.
TEST(CornerValuesConstant, DegreeOneGradientIsZeroEverywhereWithTheStencilsAllowed)
{
    // K has to be a compile-time constant, so the signature is passed as an object whose type
    // carries it.
    const auto check = [](auto signature)
    {
        constexpr unsigned int K = decltype(signature)::Value;
        Tree &tree = EvaluationTest::SharedTree(0);
        typename EvaluationTest::Signature<K>::Solution solution(static_cast<size_t>(tree.sortedNodes.size()));
        // Only valid nodes of the deepest level receive a coefficient, as the constant 1 is made
        // from the finest functions alone.
        for (int i = tree._sNodesBegin(tree.maxDepth); i < tree._sNodesEnd(tree.maxDepth); i++)
            if (tree._isValidFEMNode(Pack<K, K, K>(), tree.sortedNodes.treeNodes[i])) solution[i] = 1.f;
        CornerSetup<K> setup(tree, solution);
        for (const Node *leaf : EvaluationTest::ActiveLeaves(tree))
            for (int c = 0; c < 8; c++)
            {
                // Interior leaves take the stencils and the rest take the evaluator, so the
                // constant has to come out of both paths.
                const Point<float, 4> v = setup.valueAndGradient(leaf, c, IsInteriorLeaf(tree, leaf, 1));
                ASSERT_FLOAT_EQ(v[0], 1.f) << K << " " << c;
                // The gradient contributions must cancel exactly, whereas the value is allowed a
                // few units in the last place.
                for (int a = 1; a <= 3; a++) ASSERT_EQ(v[a], 0.f) << K << " " << c << " " << a;
            }
    };
    check(EvaluationTest::Signature<3>());
    check(EvaluationTest::Signature<5>());
}

// The report lines of what `evaluate` writes to the error stream.
std::vector<std::string> WarningLines(const std::function<float()> &evaluate, float &value)
{
    // GoogleTest allows one stderr capture at a time, so `evaluate` must not start another.
    testing::internal::CaptureStderr();
    value = evaluate();
    const std::string text = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text ended by a newline counts as a line; a last fragment without one is dropped.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(CornerValuesLeafWarning, PointSupportFormsWarnUnderTheirOwnNamesAndFullFormDoesNot)
{
    Tree &tree = EvaluationTest::SharedTree(1);
    const Node *inner = nullptr;
    // Stops at the first valid, non-ghost node of depth 2 that has children, which gives the
    // warning a node that is not a leaf.
    for (int i = tree._sNodesBegin(2); i < tree._sNodesEnd(2) && !inner; i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        if (node->children && !node->nodeData.getGhostFlag() && tree._isValidSpaceNode(node)) inner = node;
    }
    ASSERT_NE(inner, nullptr);
    const Node *leaf = EvaluationTest::ActiveLeaves(tree).front();

    struct Case
    {
        const char *form;
        std::function<float(const Node *)> evaluate;
        const char *function; // the name the warning gives, or null for no warning
    };
    const auto linear = EvaluationTest::ValidSolution<5>(tree, 3);
    const auto quadratic = EvaluationTest::ValidSolution<8>(tree, 3);
    // Each call builds its own CornerSetup inside the capture, so anything written during
    // construction would be counted as well. Signature 5 has degree 1 and reaches the full-window
    // form, signature 8 has degree 2 and reaches the point-support form.
    const Case cases[] = {
        {"value", [&](const Node *node) { return CornerSetup<5>(tree, linear).value(node, 3, false); },
         "Velmora::FEMTreeEvaluation::_getCornerValue"},
        {"value and gradient, degree 2",
         [&](const Node *node) { return CornerSetup<8>(tree, quadratic).valueAndGradient(node, 3, false)[0]; },
         "Velmora::FEMTreeEvaluation::_getCornerValues"},
        {"value and gradient, full window",
         [&](const Node *node) { return CornerSetup<5>(tree, linear).valueAndGradient(node, 3, false)[0]; }, nullptr},
    };
    // Ten spaces match the width of "[WARNING] ", which aligns the continuation lines under the
    // first.
    const std::string indent(10, ' ');
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.form);
        float value = 0;
        EXPECT_TRUE(WarningLines([&] { return c.evaluate(leaf); }, value).empty());
        const std::vector<std::string> lines = WarningLines([&] { return c.evaluate(inner); }, value);
        // The warning does not stop the evaluation: a finite number still comes back for the inner
        // node.
        EXPECT_TRUE(std::isfinite(value));
        if (!c.function)
        {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // An assertion rather than an expectation, because the three lines are indexed below.
        ASSERT_EQ(lines.size(), 3u);
        // rfind with position 0 can only match at the start, so this tests the prefix and leaves
        // the rest of the line open.
        EXPECT_EQ(lines[0].rfind("[WARNING] ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], indent + c.function);
        EXPECT_EQ(lines[2], indent + "getValue assumes leaf node");
    }
}

TEST(CornerEntryLists, ListTheEntriesThatReachACorner)
{
    using FEMTreeEvaluation::CornerValuesInternal::EntryLists;
    const auto entries = [](const auto &list)
    { return std::vector<unsigned int>(list.entries, list.entries + list.count); };
    const auto &two = EntryLists<2>();
    EXPECT_EQ(entries(two.sameDepth[0]), (std::vector<unsigned int>{0}));
    EXPECT_EQ(entries(two.sameDepth[7]), (std::vector<unsigned int>{7}));
    // Entries number an N x N x N window with axis 0 as the slowest index. Corner 0 and child 1
    // differ on axis 0 only, so both positions count there: 0 and 1*4 = 4.
    EXPECT_EQ(entries(two.parent[0][1]), (std::vector<unsigned int>{0, 4}));
    const auto &three = EntryLists<3>();
    // Positions 0 and 1 on each axis, numbered 9*x + 3*y + z: the last one is 9 + 3 + 1 = 13.
    EXPECT_EQ(entries(three.sameDepth[0]), (std::vector<unsigned int>{0, 1, 3, 4, 9, 10, 12, 13}));
    const auto &four = EntryLists<4>();
    ASSERT_EQ(four.sameDepth[7].count, 27u);
    // Corner 7 reaches positions 1 to 3 on each axis, 27 in all, from 16 + 4 + 1 = 21 to 3*16 +
    // 3*4 + 3 = 63.
    EXPECT_EQ(four.sameDepth[7].entries[0], 21u);
    EXPECT_EQ(four.sameDepth[7].entries[26], 63u);
    // List sizes by the number k of axes on which the corner bit and the child bit differ.
    for (unsigned int c = 0; c < 8; c++)
        for (unsigned int j = 0; j < 8; j++)
        {
            // For c = 0 and j = 1, k is 1 and the sizes are 2, 4*3 = 12 and 9*4 = 36. Opposite
            // corners give k = 3 and the whole windows: 8, 27 and 64.
            const unsigned int k = __builtin_popcount(c ^ j);
            // Exponents run from 0 to 3 here, and the last branch treats anything above 2 as a
            // cube.
            const auto power = [](unsigned int b, unsigned int e)
            { return e == 0 ? 1u : (e == 1 ? b : (e == 2 ? b * b : b * b * b)); };
            EXPECT_EQ(two.parent[c][j].count, power(2, k));
            EXPECT_EQ(three.parent[c][j].count, power(2, 3 - k) * power(3, k));
            EXPECT_EQ(four.parent[c][j].count, power(3, 3 - k) * power(4, k));
        }
}
} // namespace
} // namespace Velmora
