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
#include "core/parallel/ParallelRanges.h"
#include "solver/SparseMatrix.h"
#include "system/BaseFEMIntegrator.h"
#include "system/PointEvaluator.h"
#include "tree/StaticWindow.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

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
template <unsigned int Degree> using SliceMatrix = PackedSparseMatrix<float, int, SliceRowSize<Degree>()>;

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

// The row assembly of one depth, for any number of node ranges of it (the blocks of a relaxation, or the whole
// depth): the arguments of GetSliceMatrixAndProlongationConstraints below that stay the same from range to range,
// and one neighbour key per pool thread, set up once and kept for every range. The tree, the integrator, the
// evaluator, the stencils, the prolonged solution and the interpolation data must outlive it and stay unchanged.
template <unsigned int Dim, class Real, class Signature, class Degrees, class InterpolationInfo>
class SliceRowAssembler;

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class InterpolationInfo>
class SliceRowAssembler<Dim, Real, ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>, InterpolationInfo>
{
  public:
    static_assert(Dim == 3 && sizeof...(FEMSigs) == 3, "slice matrices are formed on the 3-D tree");
    using Tree = FEMTree<Dim, Real>;
    using System = BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>;
    static constexpr unsigned int Degree = System::Degree;
    static_assert(Degree == FEMTreeSolver::Degree<FEMSigs...>(), "the integrator's degree is the signature's");
    using Matrix = SliceMatrix<Degree>;
    using Evaluator = FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>>;
    using CCStencil = typename System::CCStencil;
    using PCStencils = typename System::PCStencils;

    SliceRowAssembler(const Tree &tree, const System &F, const Evaluator &evaluator, int depth,
                      const float *prolongedSolution, const CCStencil &ccStencil, const PCStencils &pcStencils,
                      const std::tuple<InterpolationInfo *> &interpolationInfo);

    // Resizes `matrix` to nEnd - nBegin rows and builds them on the thread pool, one row per index; then, on the
    // thread that built row i, calls sink(i, takesPart, constraint, offsets) with the node's prolonged constraint
    // and its local offsets (0 and null for a node that takes no part). `diagonalR` as below.
    template <class Sink> void build(Matrix &matrix, int nBegin, int nEnd, const Sink &sink, float *diagonalR)
    {
        ParallelRanges::For(0, prepare(matrix, nBegin, nEnd),
                            [&](unsigned int thread, size_t first, size_t last)
                            { buildRows(thread, matrix, nBegin, first, last, sink, diagonalR); });
    }

    // The two parts of build, for callers that deal out the rows themselves: prepare resizes `matrix` and returns
    // the row count; buildRows builds rows [first, last) on pool thread `thread` (one thread per call at a time).
    size_t prepare(Matrix &matrix, int nBegin, int nEnd) const
    {
        const size_t rows = nEnd > nBegin ? static_cast<size_t>(nEnd - nBegin) : 0;
        matrix.resize(rows);
        return rows;
    }
    template <class Sink>
    void buildRows(unsigned int thread, Matrix &matrix, int nBegin, size_t first, size_t last, const Sink &sink,
                   float *diagonalR)
    {
        // Rows are formed a group at a time in the thread's scratch and then copied, packed, to room reserved
        // for the whole group: one reservation per group keeps the threads from contending for the storage.
        RowScratch &scratch = _rows[thread];
        for (size_t group = first; group < last; group += RowScratch::Rows)
        {
            const size_t groupEnd = std::min(group + RowScratch::Rows, last);
            size_t filled = 0;
            for (size_t i = group; i < groupEnd; i++)
            {
                float constraint = 0.f;
                int off[Dim];
                size_t count = 0;
                if (row(thread, nBegin, i, scratch.entries.data() + filled, count, constraint, diagonalR, off))
                    sink(i, true, constraint, static_cast<const int *>(off));
                else
                    sink(i, false, 0.f, static_cast<const int *>(nullptr));
                scratch.counts[i - group] = static_cast<uint32_t>(count);
                filled += count;
            }
            Entry *packed = matrix.reserve(filled);
            std::copy(scratch.entries.data(), scratch.entries.data() + filled, packed);
            for (size_t i = group; i < groupEnd; i++)
            {
                const size_t count = scratch.counts[i - group];
                matrix.setRow(i, packed, count);
                packed += count;
            }
        }
    }

  private:
    using Node = typename Tree::FEMTreeNode;
    using Key = typename Tree::SupportKey;
    using Window = StaticWindow<Node *, ParameterPack::Uniform<2 * Degree + 1, Dim>>;
    static_assert(CCStencil::Size == Window::Size && System::PCWindow::Size == Window::Size,
                  "stencils and windows share one shape");

    const Tree &_tree;
    const System &_F;
    const Evaluator &_evaluator;
    const float *_prolongedSolution;
    const CCStencil &_ccStencil;
    const PCStencils &_pcStencils;
    InterpolationInfo *_info;
    std::vector<Key> _keys;
    using Entry = MatrixEntry<float, int>;
    // Per pool thread: room for a group of full rows and their lengths.
    struct RowScratch
    {
        static constexpr size_t Rows = 32;
        std::vector<Entry> entries = std::vector<Entry>(Rows * Matrix::MaxRowEntries);
        uint32_t counts[Rows];
    };
    std::vector<RowScratch> _rows;

    // Row i of the range from nBegin, on thread `thread`: false, with nothing written, for a node that takes no
    // part; otherwise the row's entries written to `entries` and their number to `count`, diagonalR[i] when given,
    // the prolonged constraint and the node's local offsets.
    bool row(unsigned int thread, int nBegin, size_t i, Entry *entries, size_t &count, float &constraint,
             float *diagonalR, int off[Dim]);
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
