// Values of the solved function at points: the coarse coefficients, which carry every coarser depth in the
// B-splines of each depth, the value at a point gathered from three depths around the point's leaf, and the
// evaluator that serves such values to several threads at once.
//
// The solved function is the sum, over the active nodes that carry a valid function of the signature, of the
// node's coefficient times its tensor-product B-spline. At a point inside a leaf L of local depth d it is read
// from the solution at d (L's neighbours), the coarse coefficients at d - 1 (the neighbours of L's parent) and the
// solution at d + 1 (the children of L's neighbours next to the point); on a tree finalized for multigrid no other
// node's B-spline reaches the point.
//
// These are the tree's members of the evaluation, written as functions of the tree.
#pragma once

#include "core/Point.h"
#include "evaluation/Evaluator.h"
#include "system/FEMIntegrator.h"
#include "system/FEMTree.UpDownSample.h"
#include "tree/FEMTree.h"

#include <vector>

namespace Velmora
{
namespace FEMTreeEvaluation
{
// The key of point evaluation: windows over the B-splines whose support overlaps a cell, 2x2x2 over the relative
// offsets [0, +1] for degree 1, 3x3x3 over [-1, +1] for degree 2.
template <unsigned int Dim, class Real, unsigned int Degree>
using PointSupportKey =
    typename FEMTree<Dim, Real>::template NeighborKey<ParameterPack::Uniform<Degree == 2 ? 1 : 0, Dim>,
                                                      ParameterPack::Uniform<1, Dim>>;

// --- Coarse coefficients ---

// The coarse coefficients of a solution: an array of one value per sorted node of the local depths below the
// finest (and of the levels above local depth 0, which hold 0). A node of local depth 0 holds its coefficient; a
// node of depth d >= 1 its coefficient plus, when it is active and FEM-valid, the two-scale prolongation of the
// finished values of the active, FEM-valid nodes of depth d - 1 that support it. So the values of depth d, as
// weights of the depth-d B-splines, represent the part of the solution that lies in depths 0 .. d.
// The tree must be finalized and its FEM-validity flags those of the signature (the multi-threaded evaluator sets
// them). Raises an Exception when the solution holds fewer values than the array needs. Multi-threaded.
template <unsigned int Dim, class Real, unsigned int... Sigs>
DenseNodeData<Real, ParameterPack::Pack<Sigs...>>
coarseCoefficients(const FEMTree<Dim, Real> &tree, const DenseNodeData<Real, ParameterPack::Pack<Sigs...>> &solution);

// --- Value at a point ---

// The value of the solution at `p` (unit-cube coordinates) from the depths around `node`, which must contain the
// point; `key` is the calling thread's point-support key, already filled for `node` (getNeighbors). `solution` and
// `coarse` are indexed by node index; `maxDepth` is the tree's maximum local depth. Coordinates exactly 0 or 1 are
// moved inside by 1e-6. An inactive node is replaced by its nearest active ancestor. When `node` has active
// children within maxDepth the value misses the deeper depths: the warning "getValue assumes leaf node" is written
// and the evaluation goes on. Points outside the node's cell are evaluated with the B-spline pieces of the nearest
// cell of each depth. Reads only; safe on many threads, each with its own key.
template <unsigned int Dim, class Real, unsigned int... Sigs>
Real _getValues(const FEMTree<Dim, Real> &tree,
                PointSupportKey<Dim, Real, FEMSignature<ParameterPack::Pack<Sigs...>::Values[0]>::Degree> &key,
                const typename FEMTree<Dim, Real>::FEMTreeNode *node, Point<Real, Dim> p, const Real *solution,
                const Real *coarse, const _Evaluator<ParameterPack::Pack<Sigs...>, 0> &evaluator, int maxDepth);

// --- Multi-threaded evaluator ---

template <unsigned int Dim, class Real, typename Signatures> class MultiThreadedEvaluator;

// Evaluates a solution at arbitrary points from several threads at once. Holds the coarse coefficients, a
// value-only per-depth evaluator and one neighbour key per thread; the tree and the solution are borrowed and must
// outlive the evaluator unchanged.
template <unsigned int Dim, class Real, unsigned int... Sigs>
class MultiThreadedEvaluator<Dim, Real, ParameterPack::Pack<Sigs...>>
{
  public:
    using Tree = FEMTree<Dim, Real>;
    using FEMTreeNode = typename Tree::FEMTreeNode;
    using Solution = DenseNodeData<Real, ParameterPack::Pack<Sigs...>>;
    static constexpr unsigned int Degree = FEMSignature<ParameterPack::Pack<Sigs...>::Values[0]>::Degree;
    using Key = PointSupportKey<Dim, Real, Degree>;

    // Sets the tree's FEM-validity flags for the signature, computes the coarse coefficients, sets the evaluator
    // for the tree's maximum depth and one key per thread (`threads`, at least 1). The tree must be finalized and
    // the solution must hold a value for every sorted node (else an Exception is raised). Call from one thread.
    MultiThreadedEvaluator(const Tree *tree, const Solution &solution, int threads);
    MultiThreadedEvaluator(const MultiThreadedEvaluator &) = delete;
    MultiThreadedEvaluator &operator=(const MultiThreadedEvaluator &) = delete;

    // The value of the solution at `p`, from the leaf `node` that contains it or, when node is null, from the
    // tree's leaf at p. Uses the key of `thread`, which must lie below the thread count (else an Exception); calls
    // with different thread numbers may run at the same time. A null node and a point outside the unit cube raise
    // an Exception.
    Real values(const Point<Real, Dim> &p, int thread, const FEMTreeNode *node = nullptr);

  private:
    const Tree *_tree;
    int _threads;
    std::vector<Key> _neighborKeys;
    _Evaluator<ParameterPack::Pack<Sigs...>, 0> _evaluator;
    const Solution *_coefficients;
    Solution _coarseCoefficients;
};
} // namespace FEMTreeEvaluation

// The point evaluation of signature K; PREFIX is "template" in the file that defines it and "extern template" here.
#define VELMORA_EVALUATION_POINTS(PREFIX, K)                                                                           \
    PREFIX DenseNodeData<float, ParameterPack::Pack<K, K, K>> FEMTreeEvaluation::coarseCoefficients(                   \
        const FEMTree<3, float> &, const DenseNodeData<float, ParameterPack::Pack<K, K, K>> &);                        \
    PREFIX float FEMTreeEvaluation::_getValues(                                                                        \
        const FEMTree<3, float> &, FEMTreeEvaluation::PointSupportKey<3, float, FEMSignature<K>::Degree> &,            \
        const FEMTree<3, float>::FEMTreeNode *, Point<float, 3>, const float *, const float *,                         \
        const FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<K, K, K>, 0> &, int);                                  \
    PREFIX class FEMTreeEvaluation::MultiThreadedEvaluator<3, float, ParameterPack::Pack<K, K, K>>;

VELMORA_EVALUATION_POINTS(extern template, 3)
VELMORA_EVALUATION_POINTS(extern template, 4)
VELMORA_EVALUATION_POINTS(extern template, 5)
VELMORA_EVALUATION_POINTS(extern template, 6)
VELMORA_EVALUATION_POINTS(extern template, 7)
VELMORA_EVALUATION_POINTS(extern template, 8)
} // namespace Velmora

#include "evaluation/PointEvaluation.inl"
