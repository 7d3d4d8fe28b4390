/*
 * Supplies the boundary labels and a depth guard taking long long, so unsigned int depths arrive
 * unwrapped.
 */
#include "bspline/FEMSignature.h"

namespace Velmora
{
const char *BoundaryNames[BOUNDARY_COUNT] = {"free", "Dirichlet", "Neumann"};

void CheckBSplineDepth(long long depth, int maxDepth)
{
    if (depth < 0 || depth > maxDepth) VELMORA_THROW("Depth out of range [0, ", maxDepth, "]: ", depth);
}
} // namespace Velmora
