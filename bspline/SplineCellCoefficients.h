// One B-spline of one depth written exactly: per cell of [0, 1], Degree + 1 small integer weights of the local
// pieces L_0 .. L_Degree, over one common integer denominator. With t = res x - i the local coordinate of cell i,
//   degree 0: L_0 = 1;  degree 1: L_0 = t, L_1 = 1 - t;  degree 2: L_0 = t^2/2, L_1 = 1/2 + t - t^2, L_2 = (1-t)^2/2,
// L_k being the k-th piece (from the left) of the B-spline whose support starts k cells left of the cell.
// Boundary conditions are folded in as periodic and mirrored copies. Exact signed 32-bit arithmetic throughout.
//
// Construction, refinement and differentiation cost time and memory proportional to the number of cells: they are
// set-up operations for filling per-depth tables, never per-sample work. Pure functions of their arguments.
#pragma once

#include "bspline/FEMSignature.h"

#include <array>
#include <vector>

namespace Velmora
{
template <unsigned int Degree> struct SplineCellCoefficients
{
    static_assert(Degree <= 2, "cell coefficients exist for degrees 0, 1 and 2");
    using Cell = std::array<int, Degree + 1>;

    // cells[i][k] is the weight of L_k on cell i.
    std::vector<Cell> cells;
    int denominator = 1;

    // No cells, denominator 1.
    SplineCellCoefficients() = default;

    // The B-spline of the given offset (any value) on res >= 1 cells, with the boundary type folded in.
    // Degree 0 is the box of cell offset, whatever the boundary type. Raises an Exception when res < 1.
    SplineCellCoefficients(int res, int offset, BoundaryType bType);

    // Add the free B-spline pattern at the position (with sign -1 when negate is set) and its repetitions at
    // distances of twice the cell count, moving down (to smaller positions) or up, as long as a copy meets a cell.
    void addCopiesDown(int position, bool negate);
    void addCopiesUp(int position, bool negate);

    // Writes into fine the same function on twice as many cells; the denominator grows by 2^Degree.
    void refine(SplineCellCoefficients &fine) const;

    // Writes into derivative the derivative with respect to the local coordinate t (the x-derivative divided by
    // the resolution): entry k becomes cells[i][k] - cells[i][k+1]; same cells and denominator.
    template <unsigned int D = Degree, typename = std::enable_if_t<(D > 0)>>
    void differentiate(SplineCellCoefficients<D - 1> &derivative) const;

    int size() const { return static_cast<int>(cells.size()); }

  private:
    // Adds the pattern at position p with the sign; true if it met a cell. Positions are kept in 64 bits so that
    // no offset, however far outside, overflows.
    bool _addCopy(long long p, int sign);
    // Adds copies at position, position + step, ... until one meets no cell.
    void _addCopies(long long position, long long step, int sign);
};

extern template struct SplineCellCoefficients<0>;
extern template struct SplineCellCoefficients<1>;
extern template struct SplineCellCoefficients<2>;
} // namespace Velmora

#include "bspline/SplineCellCoefficients.inl"
