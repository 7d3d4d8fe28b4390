// The rows of the FEM system for a contiguous range of the sorted nodes of one depth (one slice, a block of
// slices or the whole depth), and for each row the part of its equation that the solved coarser depths already
// account for (the prolonged constraint).
//
// A row couples a node with every valid node of its depth whose function overlaps its own: the system
// integrator's same-depth integral plus the screening term of the point samples in the shared cells. Entry 0 is
// the diagonal, the other entries follow in window order (x slowest); a column is the neighbour's sorted index
// minus the first index of the range, so neighbours in other slices give columns outside the range. Rows far
// enough inside the unit cube read the integrals from the centre stencil, parents far enough inside read the
// parent-child stencils; every other row asks the integrator.
//
// The prolonged constraint of a node is the same operator applied to the coarser solution: the parent-child
// integrals against the prolonged solution of the depth above, plus the screening term of the samples around
// the node against the prolonged values that the samples already carry as their dual values.
#pragma once

#include "solver/FEMTreeSolver.h"
#include "solver/SparseMatrix.h"
#include "system/BaseFEMIntegrator.h"
#include "system/PointEvaluator.h"

#include <cstdint>
#include <tuple>

namespace Velmora
{
namespace FEMTreeSolver
{
// The bounded row size of the slice matrices of a degree: the 3x3x3 or 5x5x5 same-depth neighbourhood.
template <unsigned int Degree> constexpr size_t SliceRowSize()
{
    static_assert(Degree == 1 || Degree == 2, "slice matrices exist for degrees 1 and 2");
    return Degree == 1 ? 27 : 125;
}
template <unsigned int Degree> using SliceMatrix = SparseMatrix<float, int, SliceRowSize<Degree>()>;

// For each child position c (bit 0 x), the positions of the parent-level window (width 3 for degree 1, 5 for
// degree 2, centred on the parent) whose functions overlap the function of a child at c: per axis the offsets
// -1 .. +1 (low child) and 0 .. +1 (high child) for degree 1, -2 .. +1 and -1 .. +2 for degree 2, in window order.
template <unsigned int Degree> struct ParentOverlapTable
{
    static_assert(Degree == 1 || Degree == 2, "overlap tables exist for degrees 1 and 2");
    static constexpr unsigned int Width = 2 * Degree + 1;
    static constexpr unsigned int WindowSize = Width * Width * Width;

    uint32_t count[8];
    uint32_t entries[8][WindowSize];

    // The table of the degree, built on first use (thread-safe) and kept for the life of the process.
    static const ParentOverlapTable &Get();
};

// Builds the rows of the sorted nodes [nBegin, nEnd) of local depth `depth` into `matrix` (resized to
// nEnd - nBegin rows; row i belongs to node nBegin + i). `F` must be initialised for the depth, `ccStencil` and
// `pcStencils` filled from it. Optional outputs (null to skip): `diagonalR[i]`, the reciprocal of the diagonal
// (0 for a Dirichlet-supported node; left unchanged for a node that takes no part); `constraints[i]`, the
// prolonged constraint of the node (0 for a node that takes no part, and wherever `prolongedSolution` is null
// or the depth is 0). A node takes part when it is active and FEM-valid; a Dirichlet-supported node gets an
// empty row, and no row has a column for it. `prolongedSolution` is read at the nodes of depth - 1; the
// interpolation samples must carry the prolonged dual values of the depth (SetPointValuesFromProlongedSolution).
// The tree's FEM-valid flags must be set for the signature. Rows are built on the thread pool, one task per row;
// the result does not depend on the thread count. Returns 1.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class InterpolationInfo>
int GetSliceMatrixAndProlongationConstraints(
    const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
    const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
    SliceMatrix<BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>::Degree> &matrix, float *diagonalR,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>>
        &pointEvaluator,
    int depth, int nBegin, int nEnd, const float *prolongedSolution, float *constraints,
    const typename BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>::CCStencil &ccStencil,
    const typename BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>::PCStencils &pcStencils,
    const std::tuple<InterpolationInfo *> &interpolationInfo);
} // namespace FEMTreeSolver
} // namespace Velmora

#include "solver/SliceMatrix.inl"
