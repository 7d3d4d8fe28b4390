// Bodies of the rasterizer (Rasterizer.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace Velmora
{
namespace RasterizerInternal
{
// The cell of a coordinate at depth d: the truncation of 2^d times the coordinate, limited to 2^d - 1. A
// truncation that would be negative (or a value that is not a number) also gives 2^d - 1, as an unsigned
// comparison of the truncated value would.
template <typename Real> unsigned int Cell(Real coordinate, unsigned int d)
{
    const unsigned int res = 1u << d;
    const Real scaled = static_cast<Real>(res) * coordinate;
    if (!(scaled > Real(-1)) || !(scaled < static_cast<Real>(res))) return res - 1;
    return static_cast<unsigned int>(static_cast<int>(scaled));
}

template <typename Real, unsigned int Dim> Point<Real, Dim> AxisNormal(unsigned int axis)
{
    Point<Real, Dim> normal;
    normal[axis] = Real(1);
    return normal;
}

// Clips a simplex to the unit cube, one plane after the other: for each axis the plane at 0 (keeping the part
// above it), then the plane at 1 (keeping the part at or below it). `stage` counts the planes done; each part
// that survives all 2 Dim planes is handed to `clipped`.
template <typename Real, unsigned int Dim, unsigned int K, typename Clipped>
void ClipToUnitCube(const Simplex<Real, Dim, K> &simplex, unsigned int stage, const Clipped &clipped)
{
    if (stage == 2 * Dim) return clipped(simplex);
    const unsigned int axis = stage / 2;
    const Point<Real, Dim> normal = AxisNormal<Real, Dim>(axis);
    auto keep = [&](const Simplex<Real, Dim, K> &part) { ClipToUnitCube(part, stage + 1, clipped); };
    auto drop = [](const Simplex<Real, Dim, K> &) {};
    if (stage % 2 == 0)
        _Simplex::Split(simplex, normal, Real(0), drop, keep);
    else
        _Simplex::Split(simplex, normal, Real(1), keep, drop);
}

// Cuts a piece by the centre planes of a cell, axis Dim - 1 first, and hands each part with the number of the
// child cell that holds it (bit a set for the part above the plane of axis a) to `child`.
template <typename Real, unsigned int Dim, unsigned int K, typename Child>
void SplitByCentre(const Simplex<Real, Dim, K> &piece, const Real center[Dim], unsigned int axes,
                   unsigned int childNumber, const Child &child)
{
    if (axes == 0) return child(piece, childNumber);
    const unsigned int axis = axes - 1;
    _Simplex::Split(
        piece, AxisNormal<Real, Dim>(axis), center[axis],
        [&](const Simplex<Real, Dim, K> &part) { SplitByCentre(part, center, axis, childNumber, child); },
        [&](const Simplex<Real, Dim, K> &part)
        { SplitByCentre(part, center, axis, childNumber | (1u << axis), child); });
}
} // namespace RasterizerInternal

template <typename Real, unsigned int Dim>
template <typename IndexType, unsigned int K>
struct Rasterizer<Real, Dim>::_CellSink
{
    Grid<IndexType, K> *grid;
    // With LOCKED_CELLS: the lock grid, 2^lockDepth mutexes per axis, and the depth difference to the cells.
    std::mutex *locks = nullptr;
    unsigned int lockShift = 0;
    unsigned int lockDepth = 0;

    void operator()(IndexType index, const Simplex<Real, Dim, K> &piece, const unsigned int cell[Dim]) const
    {
        std::vector<Entry<IndexType, K>> &entries = (*grid)(cell);
        if (!locks)
        {
            entries.emplace_back(index, piece);
            return;
        }
        size_t lock = 0;
        for (unsigned int a = Dim; a-- > 0;) lock = (lock << lockDepth) + (cell[a] >> lockShift);
        std::lock_guard<std::mutex> guard(locks[lock]);
        entries.emplace_back(index, piece);
    }
};

template <typename Real, unsigned int Dim>
template <unsigned int K>
Rasterizer<Real, Dim>::_RegularGridIndex::_RegularGridIndex(unsigned int maxDepth, const Simplex<Real, Dim, K> &simplex)
{
    unsigned int count = 0;
    for (unsigned int d = 0; d < maxDepth; d++)
    {
        bool shared = true;
        for (unsigned int a = 0; a < Dim && shared; a++)
        {
            const unsigned int cell = RasterizerInternal::Cell(simplex[0][a], d);
            for (unsigned int k = 1; k <= K; k++)
                if (RasterizerInternal::Cell(simplex[k][a], d) != cell) shared = false;
        }
        if (!shared) break;
        count++;
    }
    if (count == 0) VELMORA_THROW("Simplex is not in unit cube: ", simplex);
    depth = static_cast<int>(count) - 1;
    for (unsigned int a = 0; a < Dim; a++)
        index[a] = RasterizerInternal::Cell(simplex[0][a], static_cast<unsigned int>(depth));
}

template <typename Real, unsigned int Dim>
template <typename IndexType, unsigned int K>
void Rasterizer<Real, Dim>::_RasterizeSimplex(const _CellSink<IndexType, K> &sink, IndexType index,
                                              const Simplex<Real, Dim, K> &simplex, unsigned int depth)
{
    RasterizerInternal::ClipToUnitCube(simplex, 0,
                                       [&](const Simplex<Real, Dim, K> &part)
                                       { _Rasterize(sink, index, part, depth, _RegularGridIndex(depth, part)); });
}

template <typename Real, unsigned int Dim>
template <typename IndexType, unsigned int K>
void Rasterizer<Real, Dim>::_Rasterize(const _CellSink<IndexType, K> &sink, IndexType index,
                                       const Simplex<Real, Dim, K> &piece, unsigned int depth,
                                       const _RegularGridIndex &cell)
{
    if (static_cast<unsigned int>(cell.depth) == depth)
    {
        // Pieces without measure (and those whose measure is not a number) are dropped.
        const Real area = static_cast<Real>(std::sqrt(piece.squaredArea()));
        if (area != 0 && !std::isnan(area)) sink(index, piece, cell.index);
        return;
    }
    Real center[Dim];
    for (unsigned int a = 0; a < Dim; a++)
        center[a] = static_cast<Real>((cell.index[a] + 0.5) / static_cast<double>(1u << cell.depth));
    RasterizerInternal::SplitByCentre(piece, center, Dim, 0,
                                      [&](const Simplex<Real, Dim, K> &part, unsigned int childNumber)
                                      {
                                          _RegularGridIndex child = cell;
                                          child.depth = cell.depth + 1;
                                          for (unsigned int a = 0; a < Dim; a++)
                                              child.index[a] = 2 * cell.index[a] + ((childNumber >> a) & 1);
                                          _Rasterize(sink, index, part, depth, child);
                                      });
}

template <typename Real, unsigned int Dim>
template <typename IndexType, unsigned int K>
typename Rasterizer<Real, Dim>::template Grid<IndexType, K>
Rasterizer<Real, Dim>::Rasterize(const SimplicialComplex<Real, Dim, K> &complex, unsigned int depth,
                                 ThreadSafety threadSafety)
{
    // Cell indices and resolutions are 32-bit per axis.
    if (depth >= 32) VELMORA_THROW("Rasterization depth too large: ", depth, " >= 32");
    const size_t count = complex.size();
    if (count > static_cast<size_t>(std::numeric_limits<IndexType>::max()))
        VELMORA_THROW("Too many simplices for the index type: ", count);

    Grid<IndexType, K> grid;
    unsigned int res[Dim];
    for (unsigned int a = 0; a < Dim; a++) res[a] = 1u << depth;
    grid.resize(res);

    switch (threadSafety.type)
    {
    case ThreadSafety::LOCKED_CELLS:
    {
        if (depth < threadSafety.lockDepth)
            VELMORA_THROW("Lock depth cannot excceed depth: ", threadSafety.lockDepth, " <= ", depth);
        size_t lockCount = 1;
        for (unsigned int a = 0; a < Dim; a++) lockCount <<= threadSafety.lockDepth;
        std::unique_ptr<std::mutex[]> locks(new std::mutex[lockCount]);
        _CellSink<IndexType, K> sink{&grid, locks.get(), depth - threadSafety.lockDepth, threadSafety.lockDepth};
        ThreadPool::ParallelFor(0, count,
                                [&](unsigned int, size_t i)
                                { _RasterizeSimplex(sink, static_cast<IndexType>(i), complex[i], depth); });
        break;
    }
    case ThreadSafety::PER_THREAD_GRIDS:
    {
        std::vector<Grid<IndexType, K>> threadGrids(std::max(1u, ThreadPool::ThreadCount));
        for (Grid<IndexType, K> &threadGrid : threadGrids) threadGrid.resize(res);
        ThreadPool::ParallelFor(0, count,
                                [&](unsigned int thread, size_t i)
                                {
                                    const _CellSink<IndexType, K> sink{&threadGrids[thread]};
                                    _RasterizeSimplex(sink, static_cast<IndexType>(i), complex[i], depth);
                                });
        ThreadPool::ParallelFor(0, grid.size(),
                                [&](unsigned int, size_t c)
                                {
                                    size_t entries = 0;
                                    for (const Grid<IndexType, K> &threadGrid : threadGrids)
                                        entries += threadGrid[c].size();
                                    grid[c].reserve(entries);
                                    for (const Grid<IndexType, K> &threadGrid : threadGrids)
                                        grid[c].insert(grid[c].end(), threadGrid[c].begin(), threadGrid[c].end());
                                });
        break;
    }
    case ThreadSafety::SERIAL:
    {
        const _CellSink<IndexType, K> sink{&grid};
        for (size_t i = 0; i < count; i++) _RasterizeSimplex(sink, static_cast<IndexType>(i), complex[i], depth);
        break;
    }
    default:
        VELMORA_THROW("Unrecognized thread safety type: ", static_cast<int32_t>(threadSafety.type));
    }
    return grid;
}
} // namespace Velmora
