// Bodies of the down-sampling matrix; included at the end of DownSampleMatrix.h.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"

namespace Velmora
{
namespace DownSample
{
template <unsigned int Degree> bool IsInterior(int coarseDepth, int x, int y, int z)
{
    if (coarseDepth < 0 || coarseDepth > 30) return false;
    const int res = 1 << coarseDepth;
    const int low = Degree == 1 ? 2 : 3, high = Degree == 1 ? res - 2 : res - 4;
    auto inside = [&](int o) { return o >= low && o <= high; };
    return inside(x) && inside(y) && inside(z);
}

template <unsigned int Degree, class Evaluator>
void WindowWeights(const Evaluator &wx, const Evaluator &wy, const Evaluator &wz, int x, int y, int z, double *weights)
{
    constexpr int K = WindowWidth<Degree>();
    double ax[K], ay[K], az[K];
    for (int i = 0; i < K; i++)
    {
        ax[i] = wx.value(x, 2 * x - 1 + i);
        ay[i] = wy.value(y, 2 * y - 1 + i);
        az[i] = wz.value(z, 2 * z - 1 + i);
    }
    for (int i = 0; i < K; i++)
        for (int j = 0; j < K; j++)
            for (int k = 0; k < K; k++) weights[(i * K + j) * K + k] = 1.0 * ax[i] * ay[j] * az[k];
}

template <unsigned int Degree, class Evaluator, class RowNode, class ChildColumns>
SparseMatrix<float, int, 0> BuildMatrix(size_t rows, int coarseDepth, const Evaluator &wx, const Evaluator &wy,
                                        const Evaluator &wz, const RowNode &rowNode, const ChildColumns &childColumns)
{
    constexpr int N = WindowSize<Degree>();
    SparseMatrix<float, int, 0> matrix;
    if (coarseDepth < 0) return matrix;
    matrix.resize(rows);

    double interior[N];
    const int centre = coarseDepth <= 30 ? (1 << coarseDepth) / 2 : 0;
    WindowWeights<Degree>(wx, wy, wz, centre, centre, centre, interior);

    ParallelRanges::ForEach(0, rows,
                            [&](unsigned int thread, size_t r)
                            {
                                int offsets[3];
                                if (!rowNode(r, offsets)) return;
                                int columns[N];
                                childColumns(thread, r, columns);

                                double boundary[N];
                                const double *weights = interior;
                                if (!IsInterior<Degree>(coarseDepth, offsets[0], offsets[1], offsets[2]))
                                {
                                    WindowWeights<Degree>(wx, wy, wz, offsets[0], offsets[1], offsets[2], boundary);
                                    weights = boundary;
                                }

                                size_t count = 0;
                                for (int n = 0; n < N; n++)
                                    if (columns[n] >= 0) count++;
                                matrix.setRowSize(r, count);
                                MatrixEntry<float, int> *entry = matrix[r];
                                for (int n = 0; n < N; n++)
                                    if (columns[n] >= 0)
                                        *entry++ = MatrixEntry<float, int>{columns[n], static_cast<float>(weights[n])};
                            });
    return matrix;
}
} // namespace DownSample
} // namespace Velmora
