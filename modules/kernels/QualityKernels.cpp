/*
 * Computes a quality map from projected pixels, depths and heights, and scales such a map in place
 * by occlusion and weight. The map kernel first settles zero focal lengths, then chooses how rows
 * are addressed (dense or strided) and in which order segments are visited, and runs the same row
 * loop in either case. Both choices affect speed, not values.
 */
#include "modules/kernels/QualityKernels.h"

namespace Velmora
{
namespace Kernels
{
namespace
{
// One row of the quality map. The formula runs for every element and the mask selects afterwards, so the
// loop has no branch and vectorises over dense rows; the formula has no side effect on masked elements.
template <typename DoubleRow, typename FloatRow, typename MaskRow>
void QualityRow(int64_t begin, int64_t end, DoubleRow u, DoubleRow v, DoubleRow depth, FloatRow zs, MaskRow valid,
                double cx, double cy, double fx, double fy, double zLevel, double gain, float *quality)
{
    // The range is half-open and j counts from the start of the row, so a row can be computed in
    // separate pieces.
    for (int64_t j = begin; j < end; j++)
    {
        // At the principal point with depth 2, zs 1, zLevel 2 and gain 1, dist is 2 and t is 0.5,
        // giving 0.5 * 0.5 = 0.25.
        const float q = ViewQuality(u[j], v[j], depth[j], zs[j], cx, cy, fx, fy, zLevel, gain);
        quality[j] = valid[j] ? q : 0.0f;
    }
}
} // namespace

KernelStatus ProjectionQualityStridedFloat64(StridedMatrix<const double> u, StridedMatrix<const double> v,
                                             StridedMatrix<const double> depth, StridedMatrix<const float> zs,
                                             StridedMatrix<const uint8_t> valid, double cx, double cy, double fx,
                                             double fy, double zLevel, double gain, Matrix<float> quality)
{
    // Floating-point division by zero would yield infinities or NaN instead of an error, so this
    // case is decided here from the mask alone. A map without valid elements still succeeds.
    if (fx == 0 || fy == 0)
    {
        // Only the elements before the first valid one are written: all of them 0.
        for (int64_t i = 0; i < valid.rows; i++)
            for (int64_t j = 0; j < valid.cols; j++)
            {
                if (valid(i, j)) return KernelStatus::DivisionByZero();
                quality(i, j) = 0;
            }
        return KernelStatus::Success();
    }
    const int64_t rows = valid.rows, cols = valid.cols;
    // One array without dense rows sends all five through the strided accessors, since QualityRow
    // takes a single row type for u, v and depth.
    const bool dense = u.denseRows() && v.denseRows() && depth.denseRows() && zs.denseRows() && valid.denseRows();
    // Leaving row-major order is allowed only when the output overlaps no input; otherwise an
    // element could be overwritten before it is read, at a different point than in the row-major
    // loop. The mask counts for the overlap test but does not by itself ask for column order.
    const bool byColumns =
        (StoredByColumns(u) || StoredByColumns(v) || StoredByColumns(depth) || StoredByColumns(zs)) &&
        Disjoint({Extent(quality, rows, cols)},
                 {Extent(u, rows, cols), Extent(v, rows, cols), Extent(depth, rows, cols), Extent(zs, rows, cols),
                  Extent(valid, rows, cols)});
    ForRowSegments(rows, cols, byColumns,
                   [&](int64_t i, int64_t begin, int64_t end)
                   {
                       if (dense)
                           QualityRow(begin, end, u.denseRow(i), v.denseRow(i), depth.denseRow(i), zs.denseRow(i),
                                      valid.denseRow(i), cx, cy, fx, fy, zLevel, gain, quality.row(i));
                       else
                           QualityRow(begin, end, u.stridedRow(i), v.stridedRow(i), depth.stridedRow(i),
                                      zs.stridedRow(i), valid.stridedRow(i), cx, cy, fx, fy, zLevel, gain,
                                      quality.row(i));
                   });
    return KernelStatus::Success();
}

KernelStatus ApplyOcclusionQualityFloat32(Matrix<float> quality, Matrix<const uint8_t> visible,
                                          Matrix<const float> weight, float factor)
{
    for (int64_t i = 0; i < quality.rows; i++)
    {
        float *qualityRow = quality.row(i);
        const uint8_t *visibleRow = visible.row(i);
        const float *weightRow = weight.row(i);
        for (int64_t j = 0; j < quality.cols; j++)
        {
            // A hidden element with factor 0.25, quality 0.8 and weight 0.5 ends at about 0.1. The
            // factor is applied before the weight, and regrouping the product could change its
            // rounding.
            const float s = visibleRow[j] ? 1.0f : factor;
            qualityRow[j] = (s * qualityRow[j]) * weightRow[j];
        }
    }
    return KernelStatus::Success();
}
} // namespace Kernels
} // namespace Velmora
