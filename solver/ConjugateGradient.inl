// Bodies of the conjugate-gradient solver; included at the end of ConjugateGradient.h.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/FixedPieces.h"
#include "core/parallel/ParallelRanges.h"

#include <algorithm>
#include <vector>

namespace Velmora
{
template <class SPDOperator, class Real, class TDotT>
size_t SolveCG(const SPDOperator &M, size_t dim, const Real *b, size_t iters, Real *x, double eps, TDotT dot)
{
    std::vector<Real> r(dim), d(dim), q(dim);
    // Inner products by fixed pieces, added in piece order: the same on any number of threads.
    auto sum = [&](const auto &term)
    {
        Real total = Real(0);
        FixedPieces::Sum(size_t(0), dim, total, Real(0),
                         [&](size_t first, size_t last, Real &partial)
                         {
                             for (size_t i = first; i < last; i++) partial += term(i);
                         });
        return total;
    };
    const double eps2 = eps * eps;

    M(x, r.data());
    Real delta = sum(
        [&](size_t i)
        {
            r[i] = b[i] - r[i];
            d[i] = r[i];
            return dot(r[i], r[i]);
        });
    if (static_cast<double>(delta) <= eps2) return 0;

    const double threshold = static_cast<double>(delta) * eps2;
    size_t j = 0;
    if (iters == 0) return 0;
    while (static_cast<double>(delta) > threshold)
    {
        M(d.data(), q.data());
        const Real gamma = sum([&](size_t i) { return dot(d[i], q[i]); });
        if (gamma == Real(0)) break;
        const Real alpha = delta / gamma;
        const Real deltaOld = delta;

        if (j % 50 == 49)
        {
            // Replace the recurrence by the true residual of the advanced solution.
            ParallelRanges::ForEach(0, dim, [&](unsigned int, size_t i) { x[i] += alpha * d[i]; });
            M(x, r.data());
            delta = sum(
                [&](size_t i)
                {
                    r[i] = b[i] - r[i];
                    return dot(r[i], r[i]);
                });
        }
        else
            delta = sum(
                [&](size_t i)
                {
                    r[i] -= alpha * q[i];
                    x[i] += alpha * d[i];
                    return dot(r[i], r[i]);
                });

        const Real beta = delta / deltaOld;
        ParallelRanges::ForEach(0, dim, [&](unsigned int, size_t i) { d[i] = r[i] + beta * d[i]; });
        if (++j == iters) break;
    }
    return j;
}

template <class T, class const_iterator> void SPDFunctor<T, const_iterator>::operator()(const T *in, T *out) const
{
    matrix.multiply(in, out, 0);
    if (!addMean) return;
    // The mean over the variables of the system only: rows without entries stand for nodes outside it, and
    // coupling them through the mean would leave the operator singular on them.
    const size_t n = matrix.rows();
    T sum = T(0);
    size_t count = 0;
    for (size_t i = 0; i < n; i++)
        if (matrix.rowSize(i)) sum += in[i], count++;
    if (count == 0) return;
    const T mean = sum / static_cast<T>(count);
    for (size_t i = 0; i < n; i++)
        if (matrix.rowSize(i)) out[i] += mean;
}
} // namespace Velmora
