// Bodies of the grid output (RegularGridEvaluation.h).
#pragma once

#include "core/Exceptions.h"
#include "core/ThreadPool.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace Velmora
{
namespace FEMTreeEvaluation
{
namespace RegularGridInternal
{
// floor(n / 2), also for negative n.
constexpr int FloorHalf(int n) { return n >= 0 ? n / 2 : -((1 - n) / 2); }

// The supporting parents of each child corner as (stencil window index, coarse offset) pairs: per axis the window
// positions of the corner's parity, x outermost and z innermost. The coarse offset, added to the running offset
// sum(base_a stride_a), gives the parent's position in the coarse grid.
template <unsigned int Dim, unsigned int Degree> struct ChildSupportList
{
    static constexpr unsigned int Width = Degree + 1;
    static constexpr unsigned int Corners = 1u << Dim;
    static constexpr unsigned int MaxEntries = ParameterPack::Uniform<Width, Dim>::Product();
    struct Entry
    {
        int window;
        int64_t offset;
    };
    int count[Corners];
    Entry entries[Corners][MaxEntries];

    void set(const int lowBegin[Dim], const int64_t lowStride[Dim])
    {
        constexpr int shift = UpSampleState<Dim, Degree>::WindowShift;
        for (unsigned int c = 0; c < Corners; c++)
        {
            int start[Dim], end[Dim], w[Dim];
            for (unsigned int a = 0; a < Dim; a++)
            {
                const int parity = (c >> a) & 1;
                start[a] = Degree == 1 ? 0 : parity;
                end[a] = Degree == 1 ? 1 + parity : parity + 2;
                w[a] = start[a];
            }
            count[c] = 0;
            for (;;)
            {
                Entry &entry = entries[c][count[c]++];
                entry.window = 0;
                entry.offset = 0;
                for (unsigned int a = 0; a < Dim; a++)
                {
                    entry.window = entry.window * static_cast<int>(Width) + w[a];
                    entry.offset += static_cast<int64_t>(w[a] + shift - lowBegin[a]) * lowStride[a];
                }
                unsigned int a = Dim;
                while (a-- > 0)
                {
                    if (++w[a] < end[a]) break;
                    w[a] = start[a];
                }
                if (a >= Dim) break;
            }
        }
    }
};

// The value of every grid point from the coefficient grid G of the function range [begin, end) of the grid's
// depth (N functions per axis): along each axis the point with index c is covered by the functions c + o for o in
// [OMin, OMax]; value(f, c, 0) of the axis evaluator is function f at the point c.
template <int OMin, int OMax, class Evaluator, class Real>
void EvaluateGrid(const Evaluator (&evaluators)[3], int depth, const int begin[3], const int end[3], int64_t N,
                  const Real *G, Real *values, int res)
{
    constexpr int Width = OMax - OMin + 1;
    constexpr int Terms = Width * Width * Width;
    const int64_t NN = N * N;
    // The stencil of a point away from the boundary, tabulated at the representative index h.
    const int h = (1 << depth) >> 1;
    double weights[Terms];
    int64_t offsets[Terms];
    int k = 0;
    for (int ox = OMin; ox <= OMax; ox++)
        for (int oy = OMin; oy <= OMax; oy++)
            for (int oz = OMin; oz <= OMax; oz++, k++)
            {
                double weight = 1.;
                weight *= evaluators[0].value(h + ox, h, 0);
                weight *= evaluators[1].value(h + oy, h, 0);
                weight *= evaluators[2].value(h + oz, h, 0);
                weights[k] = weight;
                offsets[k] = (ox - begin[0]) + (oy - begin[1]) * N + (oz - begin[2]) * NN;
            }

    const uint64_t r = static_cast<uint64_t>(res);
    ThreadPool::ParallelFor(0, static_cast<size_t>(r * r * r),
                            [&](unsigned int, size_t i)
                            {
                                const int c[3] = {static_cast<int>(i % r), static_cast<int>((i / r) % r),
                                                  static_cast<int>((i / r / r) % r)};
                                Real &value = values[i];
                                bool fast = true;
                                for (unsigned int a = 0; a < 3; a++)
                                    if (!(c[a] + OMin >= begin[a] && c[a] + OMax + 1 < end[a])) fast = false;
                                if (fast)
                                {
                                    const int64_t base = c[0] + c[1] * N + c[2] * NN;
                                    for (int t = 0; t < Terms; t++)
                                        value += static_cast<Real>(weights[t]) * G[base + offsets[t]];
                                    return;
                                }
                                for (int ox = OMin; ox <= OMax; ox++)
                                {
                                    const int fx = c[0] + ox;
                                    const bool inX = begin[0] <= fx && fx < end[0];
                                    const double wx = 1. * evaluators[0].value(fx, c[0], 0);
                                    for (int oy = OMin; oy <= OMax; oy++)
                                    {
                                        const int fy = c[1] + oy;
                                        const bool inY = inX && begin[1] <= fy && fy < end[1];
                                        const double wy = wx * evaluators[1].value(fy, c[1], 0);
                                        for (int oz = OMin; oz <= OMax; oz++)
                                        {
                                            const int fz = c[2] + oz;
                                            const bool inZ = inY && begin[2] <= fz && fz < end[2];
                                            const double wz = wy * evaluators[2].value(fz, c[2], 0);
                                            if (inZ)
                                                value +=
                                                    static_cast<Real>(wz) *
                                                    G[(fx - begin[0]) + (fy - begin[1]) * N + (fz - begin[2]) * NN];
                                        }
                                    }
                                }
                            });
}
} // namespace RegularGridInternal

// --- Boxes ---

template <unsigned int Dim> void GridLevel<Dim>::set(const int b[Dim], const int e[Dim])
{
    for (unsigned int a = 0; a < Dim; a++)
    {
        begin[a] = b[a];
        end[a] = std::max(b[a], e[a]);
        size[a] = end[a] - begin[a];
    }
    stride[0] = 1;
    for (unsigned int a = 1; a < Dim; a++) stride[a] = stride[a - 1] * size[a - 1];
}

template <unsigned int Dim> size_t GridLevel<Dim>::count() const
{
    size_t n = 1;
    for (unsigned int a = 0; a < Dim; a++) n *= static_cast<size_t>(size[a]);
    return n;
}

// --- Prolongation kernels ---

template <unsigned int Dim, unsigned int Degree>
void UpSampleState<Dim, Degree>::update(unsigned int axis, int relative)
{
    const unsigned int a = axis;
    fine[a] = highBegin[a] + relative;
    base[a] = RegularGridInternal::FloorHalf(fine[a]);
    const int parity = fine[a] - 2 * base[a];
    corner = (corner & ~(1 << a)) | (parity << a);
    coarseOffset[a + 1] = coarseOffset[a] + lowStride[a] * base[a];
    fineOffset[a + 1] = fineOffset[a] + highStride[a] * relative;
    start[a] = Degree == 1 ? 0 : parity;
    end[a] = Degree == 1 ? 1 + parity : parity + 2;
    fastPath[a + 1] = fastPath[a] && base[a] + WindowShift + start[a] >= lowBegin[a] &&
                      base[a] + WindowShift + end[a] < lowEnd[a] && base[a] >= interiorBegin[a] &&
                      base[a] < interiorEnd[a];
}

template <unsigned int Dim, unsigned int Degree, class Real, class Prolongation>
void _upSampleWindowSum(const UpSampleState<Dim, Degree> &state, int px, int64_t xOffset,
                        const Prolongation &prolongation, const Real *low, Real &sum)
{
    static_assert(Dim == 3, "the window sum covers the second and third axes");
    constexpr int shift = UpSampleState<Dim, Degree>::WindowShift;
    int parent[Dim];
    parent[0] = px;
    for (int wy = state.start[1]; wy < state.end[1]; wy++)
    {
        parent[1] = state.base[1] + shift + wy;
        if (parent[1] < state.lowBegin[1] || parent[1] >= state.lowEnd[1]) continue;
        const int64_t yOffset = xOffset + (parent[1] - state.lowBegin[1]) * state.lowStride[1];
        for (int wz = state.start[2]; wz < state.end[2]; wz++)
        {
            parent[2] = state.base[2] + shift + wz;
            if (parent[2] < state.lowBegin[2] || parent[2] >= state.lowEnd[2]) continue;
            const int64_t offset = yOffset + (parent[2] - state.lowBegin[2]) * state.lowStride[2];
            sum += static_cast<Real>(prolongation.prolongationWeight(parent, state.fine)) * low[offset];
        }
    }
}

template <class Real, unsigned int... Sigs>
void _RegularGridUpSample(ParameterPack::Pack<Sigs...>, const int lowBegin[sizeof...(Sigs)],
                          const int lowEnd[sizeof...(Sigs)], const int highBegin[sizeof...(Sigs)],
                          const int highEnd[sizeof...(Sigs)], int depth, const Real *low, Real *high)
{
    constexpr unsigned int Dim = sizeof...(Sigs);
    static_assert(Dim == 3, "the prolongation step is written for three axes");
    using Prolongation = FEMIntegrator::RestrictionProlongation<ParameterPack::Pack<Sigs...>>;
    constexpr unsigned int Degree = Prolongation::Degree;
    static_assert(Degree == 1 || Degree == 2, "prolongation exists for degrees 1 and 2");
    using State = UpSampleState<Dim, Degree>;
    if (depth < 1) return;

    Prolongation prolongation;
    prolongation.depth = depth;
    prolongation.init();
    typename Prolongation::DownSampleStencils stencils;
    prolongation.setStencils(stencils);

    GridLevel<Dim> lowLevel, highLevel;
    lowLevel.set(lowBegin, lowEnd);
    highLevel.set(highBegin, highEnd);
    RegularGridInternal::ChildSupportList<Dim, Degree> supports;
    supports.set(lowLevel.begin, lowLevel.stride);

    const int parentRes = 1 << (depth - 1);
    State prototype{};
    prototype.corner = 0;
    prototype.coarseOffset[0] = prototype.fineOffset[0] = 0;
    prototype.fastPath[0] = true;
    prototype.lowBegin = lowLevel.begin;
    prototype.lowEnd = lowLevel.end;
    prototype.highBegin = highLevel.begin;
    prototype.highEnd = highLevel.end;
    for (unsigned int a = 0; a < Dim; a++)
    {
        prototype.lowStride[a] = lowLevel.stride[a];
        prototype.highStride[a] = highLevel.stride[a];
        prototype.interiorBegin[a] = Degree == 1 ? 2 : 3;
        prototype.interiorEnd[a] = Degree == 1 ? parentRes - 1 : parentRes - 3;
    }
    std::vector<State> states(std::max(1u, ThreadPool::ThreadCount), prototype);

    const auto process = [&](State &state)
    {
        Real sum = 0;
        if (state.fastPath[Dim])
        {
            const auto &window = stencils[static_cast<unsigned int>(state.corner)];
            const auto *entries = supports.entries[state.corner];
            for (int e = 0; e < supports.count[state.corner]; e++)
                sum += static_cast<Real>(window[static_cast<size_t>(entries[e].window)]) *
                       low[state.coarseOffset[Dim] + entries[e].offset];
        }
        else
        {
            constexpr int shift = State::WindowShift;
            for (int wx = state.start[0]; wx < state.end[0]; wx++)
            {
                const int px = state.base[0] + shift + wx;
                if (px < lowLevel.begin[0] || px >= lowLevel.end[0]) continue;
                _upSampleWindowSum(state, px, static_cast<int64_t>(px - lowLevel.begin[0]), prolongation, low, sum);
            }
        }
        high[state.fineOffset[Dim]] += sum;
    };

    ThreadPool::ParallelFor(0, static_cast<size_t>(highLevel.size[0]),
                            [&](unsigned int thread, size_t x)
                            {
                                State &state = states[thread];
                                state.update(0, static_cast<int>(x));
                                for (int y = 0; y < highLevel.size[1]; y++)
                                {
                                    state.update(1, y);
                                    for (int z = 0; z < highLevel.size[2]; z++)
                                    {
                                        state.update(2, z);
                                        process(state);
                                    }
                                }
                            });
}

// --- Coefficient grids and grid values ---

template <unsigned int Dim, class Real, unsigned int... Sigs>
Real *regularGridUpSample(const FEMTree<Dim, Real> &tree,
                          const DenseNodeData<Real, ParameterPack::Pack<Sigs...>> &solution, const int begin[Dim],
                          const int end[Dim], int depth)
{
    static_assert(Dim == 3, "the grid output is written for three axes");
    static_assert(ParameterPack::Pack<Sigs...>::AllEqual(), "the axes share one FEM signature");
    constexpr unsigned int Sig = ParameterPack::Pack<Sigs...>::Values[0];
    constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
    const int D = tree.maxDepth;
    if (depth <= 0) depth = D;
    CheckBSplineDepth(depth, MaxBSplineDepth);
    const int nodeDepth = std::min(depth, D);
    const size_t needed = static_cast<size_t>(tree._sNodesEnd(nodeDepth));
    if (solution.size() < needed) VELMORA_THROW("Too few coefficients: ", solution.size(), " < ", needed);

    // The boxes of the coarser depths: the parents of the next finer box, cut to the signature's range.
    static constexpr int lowParent[2] = {Degree == 2 ? -1 : 0, 0};
    static constexpr int highParent[2] = {0, 1};
    std::vector<GridLevel<Dim>> levels(static_cast<size_t>(depth) + 1);
    levels[depth].set(begin, end);
    for (int d = depth - 1; d >= 0; d--)
    {
        int b[Dim], e[Dim];
        for (unsigned int a = 0; a < Dim; a++)
        {
            const int fb = levels[d + 1].begin[a], fe = levels[d + 1].end[a];
            b[a] = std::max(FEMSignature<Sig>::OffsetBegin(d), RegularGridInternal::FloorHalf(fb) + lowParent[fb & 1]);
            e[a] =
                std::min(FEMSignature<Sig>::OffsetEnd(d), RegularGridInternal::FloorHalf(fe) + highParent[fe & 1] + 1);
        }
        levels[d].set(b, e);
    }

    const Real *coefficients = solution.data();
    // Assigns each node's coefficient to its function's place in the grid of its depth.
    const auto nodePass = [&](int d, Real *grid)
    {
        const GridLevel<Dim> &level = levels[d];
        ThreadPool::ParallelFor(static_cast<size_t>(tree._sNodesBegin(d)), static_cast<size_t>(tree._sNodesEnd(d)),
                                [&](unsigned int, size_t i)
                                {
                                    const auto *node = tree.sortedNodes.treeNodes[i];
                                    if (!node) return;
                                    int nd, off[Dim];
                                    tree._localDepthAndOffset(node, nd, off);
                                    if (nd < 0) return;
                                    int64_t index = 0;
                                    for (unsigned int a = 0; a < Dim; a++)
                                    {
                                        if (!FEMSignature<Sig>::IsValidOffset(nd, off[a])) return;
                                        if (off[a] < level.begin[a] || off[a] >= level.end[a]) return;
                                        index += (off[a] - level.begin[a]) * level.stride[a];
                                    }
                                    grid[index] = coefficients[i];
                                });
    };

    std::unique_ptr<Real[]> grid(new Real[levels[0].count()]());
    nodePass(0, grid.get());
    for (int d = 1; d <= depth; d++)
    {
        std::unique_ptr<Real[]> fine(new Real[levels[d].count()]());
        if (d <= D) nodePass(d, fine.get());
        _RegularGridUpSample(ParameterPack::Pack<Sigs...>(), levels[d - 1].begin, levels[d - 1].end, levels[d].begin,
                             levels[d].end, d, static_cast<const Real *>(grid.get()), fine.get());
        grid = std::move(fine);
    }
    return grid.release();
}

template <unsigned int Dim, class Real, unsigned int... Sigs>
Real *regularGridEvaluate(const FEMTree<Dim, Real> &tree,
                          const DenseNodeData<Real, ParameterPack::Pack<Sigs...>> &solution, int &res, bool primal)
{
    static_assert(Dim == 3, "the grid output is written for three axes");
    static_assert(ParameterPack::Pack<Sigs...>::AllEqual(), "the axes share one FEM signature");
    constexpr unsigned int Sig = ParameterPack::Pack<Sigs...>::Values[0];
    constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
    const int D = tree.maxDepth;
    int begin[Dim], end[Dim];
    for (unsigned int a = 0; a < Dim; a++)
        begin[a] = FEMSignature<Sig>::OffsetBegin(D), end[a] = FEMSignature<Sig>::OffsetEnd(D);
    const int64_t N = end[0] - begin[0];

    std::unique_ptr<Real[]> G(regularGridUpSample(tree, solution, begin, end, D));
    const int gridRes = (1 << D) + (primal ? 1 : 0);
    const uint64_t r = static_cast<uint64_t>(gridRes);
    std::unique_ptr<Real[]> values(new Real[r * r * r]());
    res = gridRes;
    if (primal)
    {
        using Evaluator = typename BSplineEvaluationData<Sig>::template CornerEvaluator<0>::Evaluator;
        Evaluator evaluators[3];
        for (Evaluator &evaluator : evaluators) evaluator.set(D);
        RegularGridInternal::EvaluateGrid<Degree == 1 ? 0 : -1, 0>(evaluators, D, begin, end, N, G.get(), values.get(),
                                                                   gridRes);
    }
    else
    {
        using Evaluator = typename BSplineEvaluationData<Sig>::template CenterEvaluator<0>::Evaluator;
        Evaluator evaluators[3];
        for (Evaluator &evaluator : evaluators) evaluator.set(D);
        RegularGridInternal::EvaluateGrid<Degree == 1 ? 0 : -1, 1>(evaluators, D, begin, end, N, G.get(), values.get(),
                                                                   gridRes);
    }
    return values.release();
}
} // namespace FEMTreeEvaluation
} // namespace Velmora
