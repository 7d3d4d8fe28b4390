/*
 * Maps a run-time signature and depth to a function count per axis, whose cube then tells whether
 * a depth's system is complete enough to need the mean term.
 */
#include "solver/ConjugateGradient.h"

#include "bspline/FEMSignature.h"

namespace Velmora
{
namespace
{
template <unsigned int Sig> size_t FunctionsPerAxis(int depth)
{
    return static_cast<size_t>(FEMSignature<Sig>::OffsetEnd(depth) - FEMSignature<Sig>::OffsetBegin(depth));
}
} // namespace

size_t FEMFunctionsPerAxis(unsigned int femSignature, int depth)
{
    // Depths above MaxBSplineDepth also give 0, which CGAddsMeanTerm turns into false.
    if (depth < 0 || depth > MaxBSplineDepth) return 0;
    // The signature is a template argument, so each run-time value needs its own instantiation.
    switch (femSignature)
    {
    case 3:
        return FunctionsPerAxis<3>(depth);
    case 4:
        return FunctionsPerAxis<4>(depth);
    case 5:
        return FunctionsPerAxis<5>(depth);
    case 6:
        return FunctionsPerAxis<6>(depth);
    case 7:
        return FunctionsPerAxis<7>(depth);
    case 8:
        return FunctionsPerAxis<8>(depth);
    default:
        return 0;
    }
}

bool CGAddsMeanTerm(unsigned int femSignature, int depth, size_t nonEmptyRows, bool interpolationFixesConstant,
                    bool noZeroOrderTerm)
{
    // Dirichlet boundaries pin the constant themselves.
    if (femSignature == 4 || femSignature == 7) return false;
    const size_t n = FEMFunctionsPerAxis(femSignature, depth);
    // n^3 of a depth beyond 2^21 functions per axis exceeds any row count.
    if (n == 0 || n > (size_t(1) << 21)) return false;
    // With n at most 2^21 the cube is at most 2^63 and fits a 64-bit size_t; n = 9 needs exactly
    // 729 rows.
    return nonEmptyRows == n * n * n && !interpolationFixesConstant && noZeroOrderTerm;
}
} // namespace Velmora
