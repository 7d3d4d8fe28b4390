// The rasterizer: cuts the simplices of a simplicial complex along the cell planes of a regular grid over the
// unit cube and lists, per grid cell, the pieces that lie in it together with the index of the simplex each
// piece was cut from. The envelope labelling uses it to find the cells the envelope crosses.
#pragma once

#include "core/Exceptions.h"
#include "core/Point.h"
#include "core/RegularGrid.h"
#include "core/Simplex.h"
#include "core/ThreadPool.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace Velmora
{
template <typename Real, unsigned int Dim> struct Rasterizer
{
    // How the simplices are distributed over threads.
    struct ThreadSafety
    {
        enum Type : int32_t
        {
            // Simplices in parallel; every append to a cell locks the mutex of the lock cell that contains it,
            // the lock cells forming a regular grid of 2^lockDepth cells per axis.
            LOCKED_CELLS = 0,
            // Simplices in parallel, each thread into a grid of its own; the grids are merged cell by cell.
            PER_THREAD_GRIDS = 1,
            // Simplices one after the other on the calling thread.
            SERIAL = 2
        };

        Type type;
        uint32_t lockDepth;

        ThreadSafety(Type type = SERIAL, uint32_t lockDepth = 0) : type(type), lockDepth(lockDepth) {}
    };

    // A piece of simplex together with the index of the simplex it was cut from.
    template <typename IndexType, unsigned int K> using Entry = std::pair<IndexType, Simplex<Real, Dim, K>>;
    // The result: 2^depth cells per axis, the first axis varying fastest.
    template <typename IndexType, unsigned int K> using Grid = RegularGrid<std::vector<Entry<IndexType, K>>, Dim>;

    // The deepest grid cell, above the grid's own depth, that holds a whole piece.
    struct _RegularGridIndex
    {
        int depth;
        unsigned int index[Dim];

        // For a piece of the unit cube and a grid of depth `maxDepth`: the deepest depth d < maxDepth at which
        // all corners lie in one cell, and that cell (a corner's cell per coordinate is the truncation of 2^d
        // times the coordinate, limited to 2^d - 1). Throws "Simplex is not in unit cube: " for maxDepth 0.
        template <unsigned int K> _RegularGridIndex(unsigned int maxDepth, const Simplex<Real, Dim, K> &simplex);
    };

    // Clips every simplex of `complex` to the unit cube, cuts the clipped parts along the cell planes of the
    // grid of 2^depth cells per axis and appends every piece of non-zero measure to the cell that holds it.
    // A part lying in a cell plane goes to the cell below it; so parts in the cube faces at coordinate 0 are
    // clipped away and parts in the faces at 1 are kept. Every kind gives the same entries per cell; SERIAL
    // lists them in simplex order, PER_THREAD_GRIDS by thread, LOCKED_CELLS in an order that depends on
    // scheduling. Throws "Lock depth cannot excceed depth: " for LOCKED_CELLS with lockDepth above depth,
    // "Unrecognized thread safety type: " for an unknown kind, "Simplex is not in unit cube: " when a
    // non-empty part is rasterized at depth 0, and when depth leaves no resolution of 32 bits. Multi-threaded
    // (with the pool's settings) except for SERIAL.
    template <typename IndexType, unsigned int K>
    static Grid<IndexType, K> Rasterize(const SimplicialComplex<Real, Dim, K> &complex, unsigned int depth,
                                        ThreadSafety threadSafety);

    // --- Steps of the rasterization ---

    // Receives the pieces that reach the grid's depth.
    template <typename IndexType, unsigned int K> struct _CellSink;

    // Clips simplex `index` to the unit cube and runs the cell step for each clipped part.
    template <typename IndexType, unsigned int K>
    static void _RasterizeSimplex(const _CellSink<IndexType, K> &sink, IndexType index,
                                  const Simplex<Real, Dim, K> &simplex, unsigned int depth);

    // The cell step: a piece of cell `cell` (above the grid depth) is cut by the cell's centre planes, last
    // axis first, and each part goes on to the child cell that holds it; at the grid depth a piece of
    // non-zero measure is handed to the sink.
    template <typename IndexType, unsigned int K>
    static void _Rasterize(const _CellSink<IndexType, K> &sink, IndexType index, const Simplex<Real, Dim, K> &piece,
                           unsigned int depth, const _RegularGridIndex &cell);
};

extern template struct Rasterizer<float, 3>;
extern template Rasterizer<float, 3>::Grid<int, 2>
Rasterizer<float, 3>::Rasterize<int, 2>(const SimplicialComplex<float, 3, 2> &, unsigned int, ThreadSafety);
} // namespace Velmora

#include "tree/Rasterizer.inl"
