// Walk of rays through a mesh of tetrahedral cells, recording the facets they cross.
#pragma once

#include "modules/kernels/KernelTypes.h"

namespace Velmora
{
namespace Kernels
{
// The cells: for cell c and local face k, neighbors(c, k) is the cell across the face (negative on the
// boundary), faceNormals(c, k) its outward normal n and faceOffsets(c, k) its offset o (the plane n . x = o,
// the cell inside where n . x < o). `count` is the number of cells all three arrays hold.
struct TetrahedralCells
{
    Matrix<const int32_t> neighbors;
    Tensor3<const double> faceNormals;
    Matrix<const double> faceOffsets;
    int64_t count = 0;
};

// Ray i starts at origins(i) + tStart directions(i) in startCells[i] (negative: skipped) and ends at the
// parameter maxDist[i]; every weight recorded for it is multiplied by rayWeights[i].
struct RayBundle
{
    Matrix<const double> origins, directions;
    Vector<const double> maxDist;
    Vector<const int32_t> startCells;
    Vector<const double> rayWeights;
};

// What the walk writes: one (facet code, weight) entry per crossing of all rays (capacity facets.size), and
// per ray the cell where its walk ended (-1 if none) and the number of cells it examined.
struct RayWalkOutput
{
    Vector<int64_t> facets;
    Vector<double> weights;
    Vector<int32_t> endCells;
    Vector<int64_t> steps;
};

// Walks every ray from cell to cell through the nearest exit face, at most maxSteps crossings per ray,
// stepping stepEps beyond each crossing. A crossing at parameter t is recorded with the facet code
// cell * 4 + face (of the cell left, or with neighborSide of the cell entered) and the weight
// (1 - exp(-t^2 / (2 sigma^2))) rayWeights[i]. Result: the number of entries, or -1 when the capacity is
// exhausted (the walk stops there). Stops with DIVISION_BY_ZERO when a crossing is to be weighted and
// 2 sigma^2 is 0, and with INDEX_OUT_OF_RANGE at a start cell or neighbour number that is not below
// cells.count. The cell arrays have 4 faces and 3 normal components; the per-ray arrays hold
// origins.rows elements, directions 3 columns; weights.size >= facets.size.
KernelStatus TraceRaysF8(const TetrahedralCells &cells, const RayBundle &rays, double sigma, double tStart,
                         double stepEps, int64_t maxSteps, int64_t neighborSide, const RayWalkOutput &output);
} // namespace Kernels
} // namespace Velmora
