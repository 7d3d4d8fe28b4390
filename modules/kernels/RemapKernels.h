// Float32 coordinate maps for resampling a view's image onto a grid, from float64 pixel positions.
#pragma once

#include "modules/kernels/KernelTypes.h"

namespace Velmora
{
namespace Kernels
{
// Coordinate written into both maps for elements that do not take part, far outside any image.
constexpr float RemapOutside = -1000000.0f;

// map_x(i, j) = float(u(i, j)), map_y(i, j) = float(v(i, j)) where valid(i, j) is not zero, RemapOutside in
// both elsewhere; row-major over valid's shape. The other arrays have at least valid's rows and columns.
KernelStatus PrepareRemapFloat64(Matrix<const double> u, Matrix<const double> v, Matrix<const uint8_t> valid,
                                 Matrix<float> mapX, Matrix<float> mapY);

// As PrepareRemapFloat64 for inputs of any strides.
KernelStatus PrepareRemapStridedFloat64(StridedMatrix<const double> u, StridedMatrix<const double> v,
                                        StridedMatrix<const uint8_t> valid, Matrix<float> mapX, Matrix<float> mapY);

// The maps of PrepareRemapStridedFloat64 together with the view quality of ViewQuality (0 where not valid).
// With fx or fy zero it stops with DIVISION_BY_ZERO at the first valid element, after writing that element's
// maps but not its quality.
KernelStatus PrepareRemapQualityStridedFloat64(StridedMatrix<const double> u, StridedMatrix<const double> v,
                                               StridedMatrix<const double> depth, StridedMatrix<const float> zs,
                                               StridedMatrix<const uint8_t> valid, double cx, double cy, double fx,
                                               double fy, double zLevel, double gain, Matrix<float> mapX,
                                               Matrix<float> mapY, Matrix<float> quality);
} // namespace Kernels
} // namespace Velmora
