// Helpers shared by the B-spline tests: compile-time loops over signatures and exact rational evaluation of
// cell coefficients.
#pragma once

#include "bspline/SplineCellCoefficients.h"

#include <cmath>
#include <type_traits>

namespace Velmora
{
namespace Testing
{
template <unsigned int Value> using UInt = std::integral_constant<unsigned int, Value>;

// Calls f(UInt<Sig>{}) for each listed signature.
template <unsigned int... Sigs, typename Function> void ForEachSignature(Function f) { (f(UInt<Sigs>{}), ...); }

// The signatures of the solution and of the normal field.
template <typename Function> void ForEachBSplineSignature(Function f) { ForEachSignature<3, 4, 5, 6, 7, 8>(f); }

// An exact rational number numerator / denominator.
struct Rational
{
    __int128 numerator, denominator;
    bool operator==(const Rational &r) const { return numerator * r.denominator == r.numerator * denominator; }
    double toDouble() const { return static_cast<double>(numerator) / static_cast<double>(denominator); }
};

// The function of an element at x = num / den (0 <= x <= 1), exactly. A point on a cell boundary belongs to the
// cell on its right, x = 1 to the last cell.
template <unsigned int Degree>
Rational ExactValue(const SplineCellCoefficients<Degree> &element, long long num, long long den)
{
    const long long n = element.size();
    long long cell = (n * num) / den;
    if (cell > n - 1) cell = n - 1;
    const __int128 t = static_cast<__int128>(n) * num - static_cast<__int128>(cell) * den; // t = this / den
    const __int128 u = den - t;
    const auto &c = element.cells[cell];
    Rational r{0, static_cast<__int128>(element.denominator)};
    if constexpr (Degree == 0)
        r.numerator = c[0];
    else if constexpr (Degree == 1)
        r.numerator = c[0] * t + c[1] * u, r.denominator *= den;
    else
    {
        const __int128 d2 = static_cast<__int128>(den) * den;
        r.numerator = c[0] * t * t + c[1] * (d2 + 2 * t * den - 2 * t * t) + c[2] * u * u;
        r.denominator *= 2 * d2;
    }
    return r;
}

// Tolerance for comparing B-spline values formed in the global coordinate at resolution res: coefficients grow
// like res^degree, and so does the rounding of their evaluation.
inline double PieceTolerance(unsigned int degree, int res, int derivative = 0)
{
    return 1e-13 * std::pow(static_cast<double>(res), static_cast<double>(degree)) * (1 + derivative);
}
} // namespace Testing
} // namespace Velmora
