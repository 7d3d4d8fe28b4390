// Exact integrals over [0, 1] of products of two 1-D basis functions (B-splines of signatures 3 to 8 with their
// boundary folding, or the box of signature 0), each differentiated in x.
//
// Both functions are written as integer cell coefficients on the grid of the finer depth, differentiated cell by
// cell and multiplied coefficient by coefficient; doubles enter only in the final combination with the unit-cell
// integrals of the local pieces, the denominators and the power of the resolution. Two paths:
//  - window path, when both functions lie wholly inside [0, 1]: the coarse function on its own few cells, refined
//    to the fine depth, and the fine function placed relative to it; constant cost whatever the depth;
//  - boundary path otherwise: both functions folded on the full grids of their depths and refined to the finer one;
//    time and memory proportional to 2^depth.
// For interior offsets both form the same integer sums and give identical values.
//
// Set-up only: the per-depth integral tables are filled from these integrals; nothing calls them per node or
// sample. Pure functions, safe on any thread.
#pragma once

#include "bspline/PiecePolynomial.h"
#include "bspline/SplineCellCoefficients.h"

namespace Velmora
{
struct BSplineProductIntegral
{
    // The integral over [0, 1] of the D1-th x-derivative of the Sig1 function (depth1, off1) times the D2-th
    // x-derivative of the Sig2 function (depth2, off2). Any offsets are accepted (folded as their signature
    // folds them); the depths must lie in 0 .. MaxBSplineDepth and differ by a few levels at most (the tables use
    // 0 and 1). Raises an Exception for a depth out of range.
    template <unsigned int Sig1, unsigned int D1, unsigned int Sig2, unsigned int D2>
    static double integrate(int depth1, int off1, int depth2, int off2);

    // Fills table[k * (Q + 1) + l] with the integral over [0, 1] of L_k * L_l, L_k a local piece of degree P and
    // L_l one of degree Q.
    template <unsigned int P, unsigned int Q> static void unitCellProducts(double *table);

    // The two paths of integrate, for tests that compare them; integrate chooses between them.
    template <unsigned int Sig1, unsigned int D1, unsigned int Sig2, unsigned int D2>
    static double _windowIntegral(int depth1, int off1, int depth2, int off2);
    template <unsigned int Sig1, unsigned int D1, unsigned int Sig2, unsigned int D2>
    static double _boundaryIntegral(int depth1, int off1, int depth2, int off2);

    // True when every cell of the function's support lies in [0, 2^depth): no folding touches it.
    template <unsigned int Sig> static bool _IsInterior(int depth, int offset);

  private:
    // The coarse function as its canonical window refined delta times, and the fine function placed in it.
    template <unsigned int CoarseDegree, unsigned int FineDegree>
    static void _window(int delta, int coarseOffset, int fineOffset, SplineCellCoefficients<CoarseDegree> &coarse,
                        SplineCellCoefficients<FineDegree> &fine);

    // The integral of the product of two elements on the same grid of res cells.
    template <unsigned int Degree1, unsigned int D1, unsigned int Degree2, unsigned int D2>
    static double _integrate(const SplineCellCoefficients<Degree1> &e1, const SplineCellCoefficients<Degree2> &e2,
                             int res);
};

// The 54 instances, grouped by the solution signature whose integrators use them. PREFIX is "template" where a
// group is defined (BSplineIntegrals.Sig<k>.cpp) and "extern template" here.
#define VELMORA_PRODUCT_INTEGRAL(PREFIX, S1, D1, S2, D2)                                                               \
    PREFIX double BSplineProductIntegral::integrate<S1, D1, S2, D2>(int, int, int, int);
#define VELMORA_PRODUCT_INTEGRALS_WITH_ITSELF(PREFIX, K)                                                               \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, K, 0, K, 0)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, K, 0, K, 1)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, K, 1, K, 0)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, K, 1, K, 1)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, K, 0, 0, 0)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, 0, 0, K, 0)
// A degree-1 solution signature K with its normal-field signature N, in both orders.
#define VELMORA_PRODUCT_INTEGRALS_WITH_NORMALS(PREFIX, K, N)                                                           \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, K, 1, N, 0)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, K, 0, N, 0)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, N, 0, K, 1)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, N, 0, K, 0)
#define VELMORA_PRODUCT_INTEGRALS_3(PREFIX)                                                                            \
    VELMORA_PRODUCT_INTEGRALS_WITH_ITSELF(PREFIX, 3) VELMORA_PRODUCT_INTEGRALS_WITH_NORMALS(PREFIX, 3, 6)
#define VELMORA_PRODUCT_INTEGRALS_4(PREFIX)                                                                            \
    VELMORA_PRODUCT_INTEGRALS_WITH_ITSELF(PREFIX, 4) VELMORA_PRODUCT_INTEGRALS_WITH_NORMALS(PREFIX, 4, 8)
#define VELMORA_PRODUCT_INTEGRALS_5(PREFIX)                                                                            \
    VELMORA_PRODUCT_INTEGRALS_WITH_ITSELF(PREFIX, 5) VELMORA_PRODUCT_INTEGRALS_WITH_NORMALS(PREFIX, 5, 7)
#define VELMORA_PRODUCT_INTEGRALS_6(PREFIX) VELMORA_PRODUCT_INTEGRALS_WITH_ITSELF(PREFIX, 6)
// Signatures 7 and 8 are each other's normal field; the shared (7,0,8,0) and (8,0,7,0) live in one group each.
#define VELMORA_PRODUCT_INTEGRALS_7(PREFIX)                                                                            \
    VELMORA_PRODUCT_INTEGRALS_WITH_ITSELF(PREFIX, 7)                                                                   \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, 7, 1, 8, 0)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, 7, 0, 8, 0)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, 8, 0, 7, 1)
#define VELMORA_PRODUCT_INTEGRALS_8(PREFIX)                                                                            \
    VELMORA_PRODUCT_INTEGRALS_WITH_ITSELF(PREFIX, 8)                                                                   \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, 8, 1, 7, 0)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, 8, 0, 7, 0)                                                                       \
    VELMORA_PRODUCT_INTEGRAL(PREFIX, 7, 0, 8, 1)

VELMORA_PRODUCT_INTEGRALS_3(extern template)
VELMORA_PRODUCT_INTEGRALS_4(extern template)
VELMORA_PRODUCT_INTEGRALS_5(extern template)
VELMORA_PRODUCT_INTEGRALS_6(extern template)
VELMORA_PRODUCT_INTEGRALS_7(extern template)
VELMORA_PRODUCT_INTEGRALS_8(extern template)
} // namespace Velmora

#include "bspline/BSplineProductIntegral.inl"
