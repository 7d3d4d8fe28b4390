// View quality of grid elements: an inverse-distance factor times a clamped height-over-distance ratio,
// and its scaling by occlusion and per-element weights.
#pragma once

#include "modules/kernels/KernelTypes.h"

#include <cmath>

namespace Velmora
{
namespace Kernels
{
// The view-quality formula for one element at pixel (u, v) and depth `depth` of a view with principal
// point (cx, cy) and focal lengths fx, fy (both non-zero), with height zs below `zLevel`:
//   dist = sqrt(a^2 + b^2 + 1) |depth| (at least 1e-9), a = (u - cx) / fx, b = (v - cy) / fy,
//   t = (zLevel - zs) / dist clamped to 0..1, quality = float(gain / dist) * float(t).
inline float ViewQuality(double u, double v, double depth, float zs, double cx, double cy, double fx, double fy,
                         double zLevel, double gain)
{
    const double a = (u - cx) / fx;
    const double b = (v - cy) / fy;
    double dist = std::sqrt((a * a + b * b) + 1.0) * std::fabs(depth);
    dist = dist < 1e-9 ? 1e-9 : dist; // a NaN stays
    double t = (zLevel - static_cast<double>(zs)) / dist;
    t = t < 0.0 ? 0.0 : t;
    t = t > 1.0 ? 1.0 : t;
    return static_cast<float>(gain / dist) * static_cast<float>(t);
}

// Writes quality(i, j) = ViewQuality(...) where valid(i, j) is not zero and 0 elsewhere, in row-major order
// over valid's shape. With fx or fy zero it stops with DIVISION_BY_ZERO at the first valid element, the
// elements before it staying written. The other arrays have at least valid's rows and columns.
KernelStatus ProjectionQualityStridedFloat64(StridedMatrix<const double> u, StridedMatrix<const double> v,
                                             StridedMatrix<const double> depth, StridedMatrix<const float> zs,
                                             StridedMatrix<const uint8_t> valid, double cx, double cy, double fx,
                                             double fy, double zLevel, double gain, Matrix<float> quality);

// quality(i, j) = (s * quality(i, j)) * weight(i, j) in float32, s = 1 where visible(i, j) is not zero and
// `factor` elsewhere; the result equals the one-element-at-a-time loop even for overlapping arrays.
// visible and weight have at least quality's rows and columns.
KernelStatus ApplyOcclusionQualityFloat32(Matrix<float> quality, Matrix<const uint8_t> visible,
                                          Matrix<const float> weight, float factor);
} // namespace Kernels
} // namespace Velmora
