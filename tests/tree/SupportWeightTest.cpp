#include "TreeTestUtilities.h"
#include "bspline/BSplineIntegralTables.h"
#include "tests/support/PoolSettings.h"
#include "tests/support/TreeBuilders.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Velmora
{
namespace
{
using ParameterPack::Pack;
using TestSupport::PoolThreads;
using TestSupport::RefineTo;
using TestSupport::SortNodes;
using TreeTest::Node;
using TreeTest::Tree;

// The integral of a signature-K basis function against the indicator of a cell of the same depth, one
// box-function table per axis.
template <unsigned int K> struct BoxIntegrator
{
    SameDepthIntegralTable<K, 0, 0, 0> tables[3];
    void init(int depth)
    {
        for (auto &table : tables) table.set(depth);
    }
    double sameDepthIntegral(const int nodeOffset[3], const int cellOffset[3]) const
    {
        double value = 1;
        for (int a = 0; a < 3; a++) value *= tables[a].value(nodeOffset[a], cellOffset[a], 0, 0);
        return value;
    }
};

// The support-weight pass over all depths, as the solver drives it.
template <unsigned int K> std::vector<float> SupportWeights(const Tree &tree)
{
    constexpr unsigned int Width = FEMSignature<K>::Degree + 1;
    tree._setFEMValidityFlags(Pack<K, K, K>());
    std::vector<float> weights(tree.sortedNodes.size(), 0.f);
    std::vector<Tree::SupportKey> keys(ThreadPool::ThreadCount);
    BoxIntegrator<K> integrator;
    std::vector<double> stencil(Width * Width * Width);
    for (int d = 0; d <= tree.maxDepth; d++)
    {
        for (Tree::SupportKey &key : keys) key.set(d + tree.depthOffset);
        integrator.init(d);
        const int center = d ? 1 << (d - 1) : 0;
        const int node[3] = {center, center, center};
        for (unsigned int e = 0; e < stencil.size(); e++)
        {
            const int cell[3] = {center - 1 + int(e / (Width * Width)), center - 1 + int((e / Width) % Width),
                                 center - 1 + int(e % Width)};
            stencil[e] = integrator.sameDepthIntegral(node, cell);
        }
        ThreadPool::ParallelFor(
            tree._sNodesBegin(d), tree._sNodesEnd(d),
            [&](unsigned int thread, size_t i)
            { tree._supportWeight(Pack<K, K, K>(), keys[thread], d, stencil.data(), integrator, i, weights); });
    }
    return weights;
}

// The same weights directly: integrals of every support cell, the cells looked up by brute force.
template <unsigned int K> std::vector<float> DirectSupportWeights(Tree &tree)
{
    constexpr int Width = FEMSignature<K>::Degree + 1;
    const TreeTest::NodeIndex index = TreeTest::IndexNodes(tree.root);
    std::vector<float> weights(tree.sortedNodes.size(), 0.f);
    BoxIntegrator<K> integrator;
    for (int d = 0; d <= tree.maxDepth; d++)
    {
        integrator.init(d);
        for (int i = tree._sNodesBegin(d); i < tree._sNodesEnd(d); i++)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            if (!tree._isValidFEMNode(Pack<K, K, K>(), node)) continue;
            int ld, off[3];
            tree._localDepthAndOffset(node, ld, off);
            double total = 0, inside = 0;
            for (int dx = 0; dx < Width; dx++)
                for (int dy = 0; dy < Width; dy++)
                    for (int dz = 0; dz < Width; dz++)
                    {
                        const int cell[3] = {off[0] - 1 + dx, off[1] - 1 + dy, off[2] - 1 + dz};
                        const double t = integrator.sameDepthIntegral(off, cell);
                        total += t;
                        const int inset = 1 << (node->depth - 1);
                        const Node *cellNode =
                            TreeTest::FindNode(index, node->depth, cell[0] + inset, cell[1] + inset, cell[2] + inset);
                        if (tree._isValidSpaceNode(cellNode)) inside += t;
                    }
            weights[i] = float(inside / total);
        }
    }
    return weights;
}

template <unsigned int K> void CheckSignature()
{
    SCOPED_TRACE(K);
    // Complete to local depth 3 in the unit cube: every valid function lies over existing cells only.
    {
        Tree tree;
        RefineTo(tree, *tree.spaceRoot, 3);
        SortNodes(tree);
        const std::vector<float> weights = SupportWeights<K>(tree);
        for (int i = 0; i < tree.sortedNodes.size(); i++)
        {
            const bool valid = tree._isValidFEMNode(Pack<K, K, K>(), tree.sortedNodes.treeNodes[i]);
            EXPECT_NEAR(weights[i], valid ? 1.f : 0.f, 1e-6) << i;
        }
    }
    // Complete to local depth 2, and to depth 3 only in the space root's child 1 (x from 1/2 up): the functions
    // of depth 3 at x offset 4 miss their cell 3 along x, which holds 1/2 of a degree-1 function and 1/6 of a
    // degree-2 one.
    Tree tree;
    RefineTo(tree, *tree.spaceRoot, 2);
    RefineTo(tree, tree.spaceRoot->children[1], 3);
    SortNodes(tree);
    const std::vector<float> weights = SupportWeights<K>(tree);
    const float expected = FEMSignature<K>::Degree == 1 ? 0.5f : 5.f / 6.f;
    size_t checked = 0;
    for (int i = tree._sNodesBegin(3); i < tree._sNodesEnd(3); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        int d, off[3];
        tree._localDepthAndOffset(node, d, off);
        // Along y and z the refined block reaches offset 3, whose cell 4 a degree-2 function would also miss.
        if (off[0] == 4 && off[1] <= 2 && off[2] <= 2 && tree._isValidFEMNode(Pack<K, K, K>(), node))
        {
            EXPECT_NEAR(weights[i], expected, 1e-6) << off[1] << " " << off[2];
            checked++;
        }
    }
    EXPECT_GT(checked, 0u);
    // Every node against the direct computation, and the threaded pass against the serial one.
    const std::vector<float> direct = DirectSupportWeights<K>(tree);
    for (size_t i = 0; i < weights.size(); i++) EXPECT_NEAR(weights[i], direct[i], 1e-6) << i;
    {
        PoolThreads settings(4, ThreadPool::ASYNC);
        EXPECT_EQ(SupportWeights<K>(tree), weights);
    }
}
} // namespace

TEST(FEMTree, SupportWeightsAreTheShareOfTheIntegralOverExistingCells)
{
    CheckSignature<3>();
    CheckSignature<4>();
    CheckSignature<5>();
    CheckSignature<6>();
    CheckSignature<7>();
    CheckSignature<8>();
}

TEST(FEMTree, SupportWeightsOnAdaptiveTrees)
{
    for (unsigned int seed : {31u, 32u})
    {
        Tree tree;
        std::mt19937 rng(seed);
        RefineTo(tree, *tree.spaceRoot, 1);
        TreeTest::RefineRandomly(*tree.spaceRoot, 5, 2, 0.4, rng, tree._nodeAllocator(0), tree.nodeInitializer);
        RefineTo(tree, tree.root.children[3], 1);
        SortNodes(tree);
        EXPECT_EQ(SupportWeights<6>(tree), DirectSupportWeights<6>(tree));
        EXPECT_EQ(SupportWeights<4>(tree), DirectSupportWeights<4>(tree));
    }
}
} // namespace Velmora
