// The solved function sampled on a regular grid, for the grid output. The B-spline coefficients of the tree are
// first carried, depth by depth, onto full grids of coefficients (every function of a box of function indices per
// depth, prolonged by the two-scale weights into the next depth), and the coefficient grid of the finest depth is
// then evaluated at the grid points with the one-dimensional B-spline values.
//
// Coefficient grids: a box is a begin and an end (exclusive) function index per axis; the grid over it is a flat
// array with x fastest: function (x, y, z) sits at (x - begin.x) + (y - begin.y) size.x +
// (z - begin.z) size.x size.y. Index arithmetic is 64-bit, so the depth is limited by memory only.
//
// Every value is summed by one task in a fixed order, so the results do not depend on the thread count, the back
// end or the schedule. These are the tree's members of the grid output, written as functions of the tree.
#pragma once

#include "bspline/BSplineEvaluationData.h"
#include "system/BaseFEMIntegrator.h"
#include "system/FEMIntegrator.h"
#include "tree/FEMTree.h"

#include <cstdint>

namespace Velmora
{
namespace FEMTreeEvaluation
{
// A box of function indices of one depth, with the size and strides of its coefficient grid. An inverted box
// (end below begin on an axis) is empty.
template <unsigned int Dim> struct GridLevel
{
    int begin[Dim], end[Dim], size[Dim];
    int64_t stride[Dim];

    // Sets the box; end is raised to begin where it lies below it.
    void set(const int b[Dim], const int e[Dim]);
    // The number of grid values.
    size_t count() const;
};

// The solution at the points of a regular grid of the tree's maximum local depth D: res = 2^D cell centres per
// axis, or with `primal` res = 2^D + 1 cell corners per axis (stored in `res`). Value (x, y, z) sits at
// x + res (y + res z) and is the solution at ((x + 0.5) / 2^D, ...) or, primal, at (x / 2^D, ...). Returns a new
// array of res^3 values (new[], owned by the caller). The tree must be finalized; the solution must hold a value for
// every sorted node of the local depths 0 .. D (else an Exception is raised); it is only read. Multi-threaded.
template <unsigned int Dim, class Real, unsigned int... Sigs>
Real *regularGridEvaluate(const FEMTree<Dim, Real> &tree,
                          const DenseNodeData<Real, ParameterPack::Pack<Sigs...>> &solution, int &res, bool primal);

// The coefficient grid, at `depth` (0 or less: the tree's maximum local depth D), of the box [begin, end) of
// function indices: each function's own coefficient (for depths up to D; nodes outside the signature's range and
// ghost levels contribute nothing) plus the prolongation of every coarser depth. Returns a new array (new[],
// owned by the caller) laid out over the box. Same contract as regularGridEvaluate, for the depths up to
// min(depth, D).
template <unsigned int Dim, class Real, unsigned int... Sigs>
Real *regularGridUpSample(const FEMTree<Dim, Real> &tree,
                          const DenseNodeData<Real, ParameterPack::Pack<Sigs...>> &solution, const int begin[Dim],
                          const int end[Dim], int depth);

// One prolongation step: adds to every value of the fine grid `high` over [highBegin, highEnd) at `depth` the sum,
// over the coarse functions of [lowBegin, lowEnd) at depth - 1 that support it, of the two-scale weight (rounded to
// float) times the coarse value. Fine points away from the coarse box's boundary use weights tabulated once per
// call; the others ask the restriction-prolongation integrator. Does nothing for depth < 1. `low` is only read.
// Multi-threaded over the fine x index.
template <class Real, unsigned int... Sigs>
void _RegularGridUpSample(ParameterPack::Pack<Sigs...>, const int lowBegin[sizeof...(Sigs)],
                          const int lowEnd[sizeof...(Sigs)], const int highBegin[sizeof...(Sigs)],
                          const int highEnd[sizeof...(Sigs)], int depth, const Real *low, Real *high);

// --- Kernels of the prolongation step ---

// The cursor of one thread over the fine grid: the fine point being computed, its parents and running offsets.
// Along an axis, the parents of a fine index f are base + WindowShift + w for the window positions w in
// [start, end) of f's parity, base = floor(f / 2):
//   degree 1: shift 0, positions {0} (even f) and {0, 1} (odd f);
//   degree 2: shift -1, positions {0, 1} (even f) and {1, 2} (odd f).
template <unsigned int Dim, unsigned int Degree> struct UpSampleState
{
    static constexpr int WindowShift = Degree == 2 ? -1 : 0;

    // Base parent and fine index per axis; the child corner (bit a: parity of axis a).
    int base[Dim], fine[Dim];
    int corner;
    // Running offsets per level (level a + 1 after axis a): coarse sum of base times stride, fine relative offset.
    int64_t coarseOffset[Dim + 1], fineOffset[Dim + 1];
    // Per level: every parent so far lies in the coarse box and in the interior range (the fast path holds).
    bool fastPath[Dim + 1];
    // Window positions [start, end) per axis.
    int start[Dim], end[Dim];
    const int *lowBegin, *lowEnd, *highBegin, *highEnd;
    int64_t lowStride[Dim], highStride[Dim];
    // Base parents whose parents all have the interior weights: [interiorBegin, interiorEnd).
    int interiorBegin[Dim], interiorEnd[Dim];

    // Moves the cursor along `axis` to the fine index highBegin[axis] + relative.
    void update(unsigned int axis, int relative);
};

// For a fine point whose first-axis parent is fixed (coarse index `px`, its offset `xOffset` = px - lowBegin.x,
// inside the box): adds to `sum` the weighted coarse values of the parents along the second and third axes that lie
// in the coarse box, y outer and z inner, each weight the integrator's, rounded to float.
template <unsigned int Dim, unsigned int Degree, class Real, class Prolongation>
void _upSampleWindowSum(const UpSampleState<Dim, Degree> &state, int px, int64_t xOffset,
                        const Prolongation &prolongation, const Real *low, Real &sum);
} // namespace FEMTreeEvaluation

// The grid output of signature K; PREFIX is "template" in the file that defines it and "extern template" here.
#define VELMORA_EVALUATION_GRIDS(PREFIX, K)                                                                            \
    PREFIX float *FEMTreeEvaluation::regularGridEvaluate(                                                              \
        const FEMTree<3, float> &, const DenseNodeData<float, ParameterPack::Pack<K, K, K>> &, int &, bool);           \
    PREFIX float *FEMTreeEvaluation::regularGridUpSample(const FEMTree<3, float> &,                                    \
                                                         const DenseNodeData<float, ParameterPack::Pack<K, K, K>> &,   \
                                                         const int[3], const int[3], int);                             \
    PREFIX void FEMTreeEvaluation::_RegularGridUpSample<float>(ParameterPack::Pack<K, K, K>, const int[3],             \
                                                               const int[3], const int[3], const int[3], int,          \
                                                               const float *, float *);

VELMORA_EVALUATION_GRIDS(extern template, 3)
VELMORA_EVALUATION_GRIDS(extern template, 4)
VELMORA_EVALUATION_GRIDS(extern template, 5)
VELMORA_EVALUATION_GRIDS(extern template, 6)
VELMORA_EVALUATION_GRIDS(extern template, 7)
VELMORA_EVALUATION_GRIDS(extern template, 8)
} // namespace Velmora

#include "evaluation/RegularGridEvaluation.inl"
