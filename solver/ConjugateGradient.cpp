#include "solver/ConjugateGradient.h"

namespace Velmora
{
size_t FEMFunctionsPerAxis(unsigned int femSignature, int depth)
{
    // Depths beyond this give more functions than any tree can hold; stop before 2^depth overflows.
    if (depth < 0 || depth > 40) return 0;
    const size_t res = size_t(1) << depth;
    switch (femSignature)
    {
    case 3:
    case 5:
        return res + 1;
    case 4:
        return res - 1;
    case 6:
        return res + 2;
    case 7:
    case 8:
        return res;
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
    return nonEmptyRows == n * n * n && !interpolationFixesConstant && noZeroOrderTerm;
}
} // namespace Velmora
