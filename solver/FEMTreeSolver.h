// The solver routines that read the FEM tree: the colour sets of a range of sorted nodes, the
// down-sampling matrix between two depths, and the count of the coefficients a depth solves for.
// They read the tree only; the tree must not change while they run. They are free functions over the
// tree, called by the solver directly.
#pragma once

#include "bspline/BSplineEvaluationData.h"
#include "core/ParameterPack.h"
#include "solver/DownSampleMatrix.h"
#include "solver/MultiColor.h"
#include "solver/SparseMatrix.h"
#include "tree/FEMTree.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace Velmora
{
namespace FEMTreeSolver
{
// The B-spline degree shared by the signatures of all axes.
template <unsigned int... FEMSigs> constexpr unsigned int Degree()
{
    constexpr unsigned int degrees[] = {FEMSignature<FEMSigs>::Degree...};
    for (unsigned int d : degrees)
        if (d != degrees[0]) return 0;
    return degrees[0];
}

// Whether a node lies far enough inside its depth for the stencils tabulated at the centre of the depth to
// hold for it and its window: every local offset in [2, 2^L - 1) for degree 1, [3, 2^L - 3) for degree 2.
// False for a null node or a negative local depth.
template <unsigned int Degree, unsigned int Dim, class Real>
bool IsStencilInterior(const FEMTree<Dim, Real> &tree, const typename FEMTree<Dim, Real>::FEMTreeNode *node)
{
    static_assert(Degree == 1 || Degree == 2, "stencils exist for degrees 1 and 2");
    if (!node) return false;
    int d, off[Dim];
    tree._localDepthAndOffset(node, d, off);
    if (d < 0) return false;
    const int res = 1 << d;
    const int begin = Degree == 1 ? 2 : 3, end = Degree == 1 ? res - 1 : res - 3;
    for (unsigned int a = 0; a < Dim; a++)
        if (off[a] < begin || off[a] >= end) return false;
    return true;
}

// Wall-clock seconds with millisecond resolution, for the solver's timings.
inline double SolverTime()
{
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return static_cast<double>(ms / 1000) + static_cast<double>(ms % 1000) / 1000.;
}

// Appends to `indices` (resized to 8 sets for degree 1, 27 for degree 2) the positions in [begin, end) of
// the sorted nodes that take part, as position - begin, each to the set of its colour; no two nodes of a
// set are coupled by a system row. Sets the tree's FEM-valid flags for the signature first.
// Multi-threaded count, sequential fill: the sets are the same for any thread count.
template <unsigned int Dim, class Real, unsigned int... FEMSigs>
void SetMultiColorIndices(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature, int begin, int end,
                          std::vector<std::vector<size_t>> &indices);

// The down-sampling matrix from local depth `depth` to depth - 1 with a caller's node test: one row per
// sorted position of depth - 1, one column per position of depth (minus its first), entries for the
// children that pass the test in child-window order. Empty (no rows) for depth < 1. The FEM-valid flags
// must be set for the signature. Multi-threaded.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, class NodeTest>
SparseMatrix<float, int, 0> DownSampleMatrix(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                                             int depth, const NodeTest &nodeTest);

// The same with the solver's node test: active, FEM-valid, and not Dirichlet-supported at the base depth
// or deeper.
template <unsigned int Dim, class Real, unsigned int... FEMSigs>
SparseMatrix<float, int, 0> DownSampleMatrix(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                                             int depth);

// Number of nodes of local depth `depth` that are valid FEM nodes of the signature and not
// Dirichlet-supported: the coefficients the depth solves for; 0 for a depth the tree does not have. Counts over the
// sorted nodes of the depth, which must be those of the tree as it stands. Multi-threaded.
template <unsigned int Dim, class Real, unsigned int... FEMSigs>
size_t CountValidFEMNodes(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature, int depth);
} // namespace FEMTreeSolver
} // namespace Velmora

#include "solver/FEMTreeSolver.inl"
