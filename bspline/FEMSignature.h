// FEM signatures: the B-spline degree and the boundary condition of one axis packed into one unsigned number,
// signature = 3 * degree + boundary type, and the range of valid B-spline offsets of a signature per depth.
#pragma once

#include "core/Exceptions.h"

namespace Velmora
{
enum BoundaryType
{
    BOUNDARY_FREE = 0,
    BOUNDARY_DIRICHLET = 1,
    BOUNDARY_NEUMANN = 2,
    BOUNDARY_COUNT = 3
};

// Display names of the boundary types, indexed by BoundaryType.
extern const char *BoundaryNames[BOUNDARY_COUNT];

// The signature of a degree and boundary type.
constexpr unsigned int FEMDegreeAndBType(unsigned int degree, BoundaryType bType)
{
    return degree * 3 + static_cast<unsigned int>(bType);
}
constexpr unsigned int FEMSignatureDegree(unsigned int signature) { return signature / 3; }
constexpr BoundaryType FEMSignatureBType(unsigned int signature) { return static_cast<BoundaryType>(signature % 3); }

// The deepest depth whose resolution 2^depth still fits a signed 32-bit integer.
constexpr int MaxBSplineDepth = 30;

// Raises an Exception unless 0 <= depth <= maxDepth. For the set-up calls that form 2^depth (or 2^(depth+1)).
void CheckBSplineDepth(long long depth, int maxDepth);

// Compile-time properties of one signature. The signatures in use are 0 (box), 3 to 8.
template <unsigned int Sig> struct FEMSignature
{
    static_assert(Sig == 0 || (Sig >= 3 && Sig <= 8), "FEM signatures are 0 and 3 to 8");
    static constexpr unsigned int Degree = FEMSignatureDegree(Sig);
    static constexpr BoundaryType BType = FEMSignatureBType(Sig);

    // First valid offset at a depth: -1 for the free degree-2 signature, 1 for the Dirichlet degree-1 one, else 0.
    static constexpr int OffsetBegin(int /*depth*/)
    {
        if (Degree == 2 && BType == BOUNDARY_FREE) return -1;
        if (Degree == 1 && BType == BOUNDARY_DIRICHLET) return 1;
        return 0;
    }
    // One past the last valid offset at a depth; depth must be at most MaxBSplineDepth.
    static constexpr int OffsetEnd(int depth)
    {
        const int res = 1 << depth;
        if (Degree == 0) return res;
        if (Degree == 1) return BType == BOUNDARY_DIRICHLET ? res : res + 1;
        return BType == BOUNDARY_FREE ? res + 1 : res;
    }
    static constexpr bool IsValidOffset(int depth, int offset)
    {
        return offset >= OffsetBegin(depth) && offset < OffsetEnd(depth);
    }
};
} // namespace Velmora
