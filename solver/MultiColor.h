// Multi-colour ordering of the nodes of one depth: nodes of one colour share no matrix entry, so a
// Gauss-Seidel sweep relaxes all nodes of a colour at once and the colours one after another.
//
// A degree-1 system row reaches 1 node along each axis, a degree-2 row 2 nodes; colouring by the offsets
// modulo Degree + 1 per axis puts two nodes of one colour farther apart than a row reaches.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Velmora
{
namespace MultiColor
{
// Number of colours of a B-spline degree: 8 for degree 1, 27 for degree 2.
template <unsigned int Degree> constexpr unsigned int Count()
{
    static_assert(Degree == 1 || Degree == 2, "multi-colour ordering exists for degrees 1 and 2");
    return (Degree + 1) * (Degree + 1) * (Degree + 1);
}

// Colour of a node from its local offsets: m(x) + M m(y) + M^2 m(z) with M = Degree + 1 and m the
// non-negative remainder modulo M (offsets may be negative).
template <unsigned int Degree> constexpr unsigned int Color(int x, int y, int z)
{
    constexpr int M = static_cast<int>(Degree) + 1;
    static_assert(Degree == 1 || Degree == 2, "multi-colour ordering exists for degrees 1 and 2");
    const auto m = [](int v) { return ((v % M) + M) % M; };
    return static_cast<unsigned int>(m(x) + M * m(y) + M * M * m(z));
}

// Fills `indices` with the colour sets of the positions [begin, end): `indices` is resized to
// Count<Degree>() sets and each position that takes part is appended, as position - begin, to the set of
// its colour, after whatever the set already holds; every set comes out in increasing order.
// `colorOf(position)` returns the position's colour, or a negative value when it takes no part; it is
// called twice per position, from several threads at once, and must give the same answer both times.
// The count runs on the thread pool; the fill runs on the calling thread.
template <unsigned int Degree, class ColorOf>
void SetIndices(size_t begin, size_t end, const ColorOf &colorOf, std::vector<std::vector<size_t>> &indices)
{
    constexpr unsigned int C = Count<Degree>();
    indices.resize(C);
    if (end <= begin) return;

    const size_t threads = std::max(1u, ThreadPool::ThreadCount);
    std::vector<size_t> counts(threads * C, 0);
    ParallelRanges::ForEach(begin, end,
                            [&](unsigned int t, size_t i)
                            {
                                const int color = colorOf(i);
                                if (color >= 0) counts[t * C + static_cast<unsigned int>(color)]++;
                            });
    for (unsigned int c = 0; c < C; c++)
    {
        size_t count = 0;
        for (size_t t = 0; t < threads; t++) count += counts[t * C + c];
        indices[c].reserve(indices[c].size() + count);
    }
    for (size_t i = begin; i < end; i++)
    {
        const int color = colorOf(i);
        if (color >= 0) indices[static_cast<unsigned int>(color)].push_back(i - begin);
    }
}
} // namespace MultiColor
} // namespace Velmora
