// Template bodies of SplineCellCoefficients.
#pragma once

namespace Velmora
{
template <unsigned int Degree>
SplineCellCoefficients<Degree>::SplineCellCoefficients(int res, int offset, BoundaryType bType)
{
    if (res < 1) VELMORA_THROW("Resolution must be positive: ", res);
    cells.assign(static_cast<size_t>(res), Cell{});
    denominator = 1;
    const long long o = offset, r = res;
    if constexpr (Degree == 0)
    {
        (void)bType;
        if (o >= 0 && o < r) cells[o][0] = 1;
        return;
    }
    // Offsets that sit on a boundary (nodes mirrored about the nodes 0 and res for degree 1).
    const bool onBoundaryNode = Degree == 1 && ((o % r) == 0);
    // A degree-1 Dirichlet B-spline centred on a boundary node vanishes identically.
    if (Degree == 1 && bType == BOUNDARY_DIRICHLET && onBoundaryNode) return;
    _addCopy(o, 1);
    if (bType == BOUNDARY_FREE) return;
    // Periodic copies, then the mirrored copies (subtracted for Dirichlet, added for Neumann).
    const long long step = 2 * r;
    const int mirrorSign = bType == BOUNDARY_DIRICHLET ? -1 : 1;
    _addCopies(o - 2 * r, -step, 1), _addCopies(o + 2 * r, step, 1);
    if (Degree == 1)
    {
        if (!onBoundaryNode) _addCopies(-o, -step, mirrorSign), _addCopies(2 * r - o, step, mirrorSign);
    }
    else
        _addCopies(-o - 1, -step, mirrorSign), _addCopies(2 * r - o - 1, step, mirrorSign);
}

template <unsigned int Degree> bool SplineCellCoefficients<Degree>::_addCopy(long long p, int sign)
{
    const long long n = static_cast<long long>(cells.size());
    bool met = false;
    // Degree 0 has no cell to the left of its offset; degrees 1 and 2 start one cell left.
    const long long first = Degree == 0 ? p : p - 1;
    for (unsigned int k = 0; k <= Degree; k++)
    {
        const long long i = first + k;
        if (i >= 0 && i < n) cells[i][k] += sign, met = true;
    }
    return met;
}

template <unsigned int Degree>
void SplineCellCoefficients<Degree>::_addCopies(long long position, long long step, int sign)
{
    // Positions only move away from the interval, so the first copy that misses it ends the loop.
    for (long long p = position; _addCopy(p, sign); p += step)
        ;
}

template <unsigned int Degree> void SplineCellCoefficients<Degree>::addCopiesDown(int position, bool negate)
{
    _addCopies(position, -2 * static_cast<long long>(cells.size()), negate ? -1 : 1);
}

template <unsigned int Degree> void SplineCellCoefficients<Degree>::addCopiesUp(int position, bool negate)
{
    _addCopies(position, 2 * static_cast<long long>(cells.size()), negate ? -1 : 1);
}

template <unsigned int Degree> void SplineCellCoefficients<Degree>::refine(SplineCellCoefficients &fine) const
{
    fine.cells.assign(2 * cells.size(), Cell{});
    fine.denominator = denominator << Degree;
    for (size_t i = 0; i < cells.size(); i++)
    {
        const Cell &c = cells[i];
        Cell &lo = fine.cells[2 * i], &hi = fine.cells[2 * i + 1];
        if constexpr (Degree == 0)
            lo[0] = hi[0] = c[0];
        else if constexpr (Degree == 1)
        {
            lo[0] = c[0] + c[1], lo[1] = 2 * c[1];
            hi[0] = 2 * c[0], hi[1] = c[0] + c[1];
        }
        else
        {
            const int a = c[0], b = c[1], d = c[2];
            lo[0] = a + 3 * b, lo[1] = 3 * b + d, lo[2] = b + 3 * d;
            hi[0] = 3 * a + b, hi[1] = a + 3 * b, hi[2] = 3 * b + d;
        }
    }
}

template <unsigned int Degree>
template <unsigned int D, typename>
void SplineCellCoefficients<Degree>::differentiate(SplineCellCoefficients<D - 1> &derivative) const
{
    derivative.cells.resize(cells.size());
    derivative.denominator = denominator;
    for (size_t i = 0; i < cells.size(); i++)
        for (unsigned int k = 0; k < Degree; k++) derivative.cells[i][k] = cells[i][k] - cells[i][k + 1];
}
} // namespace Velmora
