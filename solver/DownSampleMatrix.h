// The down-sampling matrix between two consecutive depths: row r holds the two-scale weights with which
// the B-spline of coarse node r is a sum of the B-splines of depth d that lie under it. R restricts a
// vector of depth d to depth d-1, its transpose prolongs, and R M R^T is the Galerkin operator of d-1.
//
// The weights are products of three one-axis up-sampling weights (an evaluator of the signature set for
// the coarse depth, with `double value(int parent, int child)`). The child window of a coarse node at
// offsets (x, y, z) holds the fine nodes at 2x-1 ... 2x-1+K-1 per axis, K = 3 for degree 1 and 4 for
// degree 2; window entry (i, j, k) runs i slowest.
#pragma once

#include "solver/SparseMatrix.h"

#include <cstddef>

namespace Velmora
{
namespace DownSample
{
// Width K of the child window per axis.
template <unsigned int Degree> constexpr int WindowWidth()
{
    static_assert(Degree == 1 || Degree == 2, "down-sampling exists for degrees 1 and 2");
    return Degree == 1 ? 3 : 4;
}

// Number of entries of a child window, K^3.
template <unsigned int Degree> constexpr int WindowSize()
{
    return WindowWidth<Degree>() * WindowWidth<Degree>() * WindowWidth<Degree>();
}

// Whether a coarse node of local depth `coarseDepth` lies far enough from the boundary for the weights
// of the centre node to hold: every offset in [2, 2^depth - 2] (degree 1) or [3, 2^depth - 4] (degree 2).
template <unsigned int Degree> bool IsInterior(int coarseDepth, int x, int y, int z);

// The K^3 weights of the child window of the coarse node at offsets (x, y, z), entry (i, j, k) at
// (i * K + j) * K + k: wx(x, 2x-1+i) * wy(y, 2y-1+j) * wz(z, 2z-1+k), formed in double from 1.0 in that
// order. The evaluators must be set for the coarse depth; outside their support the weight is 0.
template <unsigned int Degree, class Evaluator>
void WindowWeights(const Evaluator &wx, const Evaluator &wy, const Evaluator &wz, int x, int y, int z, double *weights);

// Builds the matrix of `rows` coarse rows at local depth `coarseDepth` from a description of the tree:
// - `rowNode(r, offsets)` returns false when coarse row r takes no part (its row stays empty), else
//   stores the node's local offsets;
// - `childColumns(thread, r, columns)` stores for each of the K^3 window entries the column of the child
//   there (its sorted position minus the first of depth d), or a negative value when the entry is empty
//   or the child takes no part; `thread` is the pool's thread number, for per-thread neighbour keys.
// Each row gets one entry per child that takes part, in window order, zero weights included. Interior
// rows copy the weights of the centre node, computed once; the others ask the evaluators. Rows are
// filled in parallel; both callbacks are called from several threads at once.
template <unsigned int Degree, class Evaluator, class RowNode, class ChildColumns>
SparseMatrix<float, int, 0> BuildMatrix(size_t rows, int coarseDepth, const Evaluator &wx, const Evaluator &wy,
                                        const Evaluator &wz, const RowNode &rowNode, const ChildColumns &childColumns);
} // namespace DownSample
} // namespace Velmora

#include "solver/DownSampleMatrix.inl"
