// The polynomial pieces of one B-spline (depth, offset) of a signature and of its derivatives up to D, one per
// cell of its support, written in the global coordinate x of [0, 1].
#pragma once

#include "bspline/PiecePolynomial.h"
#include "bspline/SplineCellCoefficients.h"

namespace Velmora
{
template <unsigned int Sig, unsigned int D> struct SplinePieces
{
    static constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
    static_assert(Degree == 1 || Degree == 2, "pieces exist for the degree-1 and degree-2 signatures");
    static_assert(D <= Degree, "derivatives above the degree vanish");

    // pieces[j][m]: the m-th x-derivative of the B-spline on cell offset - 1 + j, meaningful on that cell only;
    // zero for cells outside [0, res). Derivative levels keep Degree + 1 coefficients, the top ones 0.
    PiecePolynomial<Degree> pieces[Degree + 1][D + 1];

    // All pieces zero.
    SplinePieces() = default;

    // The pieces of the B-spline (depth, offset), boundary folding included; any offset is accepted. Costs time
    // and memory proportional to 2^depth: set-up only. Raises an Exception for depth > MaxBSplineDepth.
    SplinePieces(unsigned int depth, int offset);
};

// Instantiated in BSplineEvaluationData.Sig<k>.cpp.
extern template struct SplinePieces<3, 0>;
extern template struct SplinePieces<3, 1>;
extern template struct SplinePieces<4, 0>;
extern template struct SplinePieces<4, 1>;
extern template struct SplinePieces<5, 0>;
extern template struct SplinePieces<5, 1>;
extern template struct SplinePieces<6, 0>;
extern template struct SplinePieces<6, 1>;
extern template struct SplinePieces<6, 2>;
extern template struct SplinePieces<7, 0>;
extern template struct SplinePieces<7, 1>;
extern template struct SplinePieces<7, 2>;
extern template struct SplinePieces<8, 0>;
extern template struct SplinePieces<8, 1>;
extern template struct SplinePieces<8, 2>;
} // namespace Velmora

#include "bspline/SplinePieces.inl"
