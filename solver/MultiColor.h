// Multi-colour ordering of the nodes of one depth: nodes of one colour share no matrix entry, so a
// Gauss-Seidel sweep relaxes all nodes of a colour at once and the colours one after another.
//
// A degree-1 system row reaches 1 node along each axis, a degree-2 row 2 nodes; colouring by the offsets
// modulo Degree + 1 per axis puts two nodes of one colour farther apart than a row reaches.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/CountScatter.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace Velmora
{
namespace MultiColor
{
// The positions below which a colouring runs on the calling thread.
constexpr size_t MinRun = 1024;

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
// Multi-threaded: counted and written by runs of positions (CountScatter).
template <unsigned int Degree, class ColorOf>
void SetIndices(size_t begin, size_t end, const ColorOf &colorOf, std::vector<std::vector<size_t>> &indices)
{
    constexpr unsigned int C = Count<Degree>();
    indices.resize(C);
    if (end <= begin) return;

    // A run of positions costs a few look-ups each; a short range is one run, on the calling thread.
    CountScatter plan(end - begin, C, MinRun);
    plan.count(
        [&](size_t first, size_t last, size_t *counts)
        {
            for (size_t i = begin + first; i < begin + last; i++)
            {
                const int color = colorOf(i);
                if (color >= 0) counts[static_cast<unsigned int>(color)]++;
            }
        });
    // Position k of colour c's items goes to its set after the items held before.
    std::array<size_t *, C> out;
    std::array<size_t, C> shift;
    for (unsigned int c = 0; c < C; c++)
    {
        const size_t held = indices[c].size();
        indices[c].resize(held + plan.total(c));
        out[c] = indices[c].data() + held;
        shift[c] = plan.start(c);
    }
    plan.scatter(
        [&](size_t first, size_t last, size_t *at)
        {
            for (size_t i = begin + first; i < begin + last; i++)
            {
                const int color = colorOf(i);
                if (color >= 0)
                {
                    const unsigned int c = static_cast<unsigned int>(color);
                    out[c][at[c]++ - shift[c]] = i - begin;
                }
            }
        });
}
} // namespace MultiColor
} // namespace Velmora
