// Shared fixtures of the evaluation tests: the solution signatures, seeded adaptive trees shaped as after
// finalization (graded, so that the three depths around a leaf carry the whole function there), random solutions,
// and the slow reference: the direct sum of coefficient times B-spline over every node.
#pragma once

#include "evaluation/FEMTree.Evaluation.h"
#include "tests/support/Signature.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace Velmora
{
namespace EvaluationTest
{
using Node = FEMTreeNode<3>;
using Tree = FEMTree<3, float>;
using ParameterPack::Pack;

// The solution signatures as test types.
template <unsigned int K> struct Signature : public TestSupport::Signature<K>
{
    using Sigs = Pack<K, K, K>;
    using Solution = DenseNodeData<float, Sigs>;
};
// Every solution signature, for the typed tests.
using Signatures = TestSupport::EverySignature<Signature>;

// How a test tree is grown. Nodes live over the unit cube and the shell of one cell around it (local offsets -1 ..
// 2^d), where the free B-splines outside the cube sit. The tree is complete down to `fullDepth`, below that each
// node is refined with `probability` down to `maxDepth`; then it is graded: around every active node of depth d the
// nodes of depth d - 1 within two cells of its parent exist and are active. `ghostTries` subtrees of depth
// `ghostDepth` are turned into ghosts where that keeps the tree graded.
struct TreeShape
{
    std::string name;
    int maxDepth;
    int fullDepth;
    double probability;
    int ghostDepth;
    int ghostTries;
    unsigned int seed;
};

// A tree with depth offset 2, sorted, maxDepth set, ghosts numbered -1.
std::unique_ptr<Tree> MakeTree(const TreeShape &shape);
// The shapes the tests loop over: a complete tree and an adaptive one with ghosts.
const std::vector<TreeShape> &Shapes();
// The trees of Shapes(), built once.
Tree &SharedTree(size_t shape);

// Uniform random values in [-1, 1], one per sorted node.
template <unsigned int K> typename Signature<K>::Solution RandomSolution(const Tree &tree, unsigned int seed)
{
    typename Signature<K>::Solution solution(static_cast<size_t>(tree.sortedNodes.size()));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-1.f, 1.f);
    for (size_t i = 0; i < solution.size(); i++) solution[i] = uniform(rng);
    return solution;
}

// As RandomSolution, with 0 on every node that carries no valid function of the signature (as a solve leaves it).
template <unsigned int K> typename Signature<K>::Solution ValidSolution(const Tree &tree, unsigned int seed)
{
    typename Signature<K>::Solution solution = RandomSolution<K>(tree, seed);
    for (size_t i = 0; i < solution.size(); i++)
        if (!tree._isValidFEMNode(Pack<K, K, K>(), tree.sortedNodes.treeNodes[i])) solution[i] = 0;
    return solution;
}

// The node of a local depth and local offsets, null when the tree has none.
const Node *FindLocal(const Tree &tree, int depth, int x, int y, int z);

// Every sorted node that is a leaf of the active tree (no children, or ghost children) and lies in the unit cube.
std::vector<const Node *> ActiveLeaves(const Tree &tree);

// The reference value of the solution (and its gradient) at p: the sum, over the sorted nodes that carry a valid
// function of the signature, of coefficient times B-spline, in double. Degree-1 derivatives are the mean of the two
// one-sided slopes (a side outside [0, 1] counting as 0), as at a corner. `scale` receives the sum of the magnitudes of
// the value terms (and gradient terms), for tolerances.
struct Reference
{
    double value = 0, gradient[3] = {0, 0, 0};
    double valueScale = 0, gradientScale = 0;
};
template <unsigned int K>
Reference DirectValue(const Tree &tree, const float *coefficients, const double p[3], bool withGradient);

// One B-spline factor, with the degree-1 corner rule for derivatives.
template <unsigned int K> double AxisValue(int depth, int offset, double x, int derivative);
} // namespace EvaluationTest
} // namespace Velmora
