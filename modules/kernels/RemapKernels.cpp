/*
 * Turns double pixel positions into float coordinate maps, putting RemapOutside where the mask is
 * zero, and in one variant adds a quality value per element. The row templates hold the
 * per-element work once for every storage layout; the public kernels choose between plain and
 * strided row access, decide the order of traversal and pass row segments to the templates. The
 * shape comes from valid and extents are not checked here, so the caller must supply arrays that
 * cover it.
 */
#include "modules/kernels/RemapKernels.h"

#include "modules/kernels/QualityKernels.h"

namespace Velmora
{
namespace Kernels
{
namespace
{
// The row types are template parameters so that plain pointers and strided rows share one body.
// The range begin to end is half-open and may be a part of a row, while j stays an index into the
// whole row.
template <typename DoubleRow, typename MaskRow>
void RemapRow(int64_t begin, int64_t end, DoubleRow u, DoubleRow v, MaskRow valid, float *mapX, float *mapY)
{
    for (int64_t j = begin; j < end; j++)
    {
        // The mask is read once, before either map is written, so both maps follow the same
        // decision even if a map shares memory with the mask.
        const bool take = valid[j] != 0;
        // Narrowing rounds to the nearest float: 12.75 stays 12.75, but 16777217.0 becomes
        // 16777216.
        mapX[j] = take ? static_cast<float>(u[j]) : RemapOutside;
        mapY[j] = take ? static_cast<float>(v[j]) : RemapOutside;
    }
}

// Maps and quality of one row without a branch (the formula has no side effect on masked elements). The
// inputs are read again after the maps are written, as the one-element-at-a-time loop does.
template <typename DoubleRow, typename FloatRow, typename MaskRow>
void RemapQualityRow(int64_t begin, int64_t end, DoubleRow u, DoubleRow v, DoubleRow depth, FloatRow zs, MaskRow valid,
                     double cx, double cy, double fx, double fy, double zLevel, double gain, float *mapX, float *mapY,
                     float *quality)
{
    for (int64_t j = begin; j < end; j++)
    {
        const bool take = valid[j] != 0;
        mapX[j] = take ? static_cast<float>(u[j]) : RemapOutside;
        mapY[j] = take ? static_cast<float>(v[j]) : RemapOutside;
        // A zero fx or fy does not get this far, because the kernel below handles that case in a
        // loop of its own and returns.
        const float q = ViewQuality(u[j], v[j], depth[j], zs[j], cx, cy, fx, fy, zLevel, gain);
        // Selecting 0 rather than multiplying by the mask also discards a NaN or infinity computed
        // for a masked element.
        quality[j] = take ? q : 0.0f;
    }
}
} // namespace

KernelStatus PrepareRemapFloat64(Matrix<const double> u, Matrix<const double> v, Matrix<const uint8_t> valid,
                                 Matrix<float> mapX, Matrix<float> mapY)
{
    for (int64_t i = 0; i < valid.rows; i++)
        RemapRow(0, valid.cols, u.row(i), v.row(i), valid.row(i), mapX.row(i), mapY.row(i));
    return KernelStatus::Success();
}

KernelStatus PrepareRemapStridedFloat64(StridedMatrix<const double> u, StridedMatrix<const double> v,
                                        StridedMatrix<const uint8_t> valid, Matrix<float> mapX, Matrix<float> mapY)
{
    const int64_t rows = valid.rows, cols = valid.cols;
    // One strided input is enough to send all of them through the strided accessors, since the row
    // template takes a single type for its double inputs.
    const bool dense = u.denseRows() && v.denseRows() && valid.denseRows();
    // Another order of traversal is allowed only when the outputs lie apart from the inputs. With
    // overlap, a write could change an element that is read later, and the result would depend on
    // the order.
    const bool byColumns = (StoredByColumns(u) || StoredByColumns(v)) &&
                           Disjoint({Extent(mapX, rows, cols), Extent(mapY, rows, cols)},
                                    {Extent(u, rows, cols), Extent(v, rows, cols), Extent(valid, rows, cols)});
    ForRowSegments(
        rows, cols, byColumns,
        [&](int64_t i, int64_t begin, int64_t end)
        {
            if (dense)
                RemapRow(begin, end, u.denseRow(i), v.denseRow(i), valid.denseRow(i), mapX.row(i), mapY.row(i));
            else
                RemapRow(begin, end, u.stridedRow(i), v.stridedRow(i), valid.stridedRow(i), mapX.row(i), mapY.row(i));
        });
    return KernelStatus::Success();
}

KernelStatus PrepareRemapQualityStridedFloat64(StridedMatrix<const double> u, StridedMatrix<const double> v,
                                               StridedMatrix<const double> depth, StridedMatrix<const float> zs,
                                               StridedMatrix<const uint8_t> valid, double cx, double cy, double fx,
                                               double fy, double zLevel, double gain, Matrix<float> mapX,
                                               Matrix<float> mapY, Matrix<float> quality)
{
    // Negative zero compares equal to 0 and takes this path too.
    if (fx == 0 || fy == 0)
    {
        // Up to the first valid element, whose maps are written before the division fails.
        for (int64_t i = 0; i < valid.rows; i++)
            for (int64_t j = 0; j < valid.cols; j++)
            {
                if (valid(i, j))
                {
                    mapX(i, j) = static_cast<float>(u(i, j));
                    mapY(i, j) = static_cast<float>(v(i, j));
                    // The quality of this element and all outputs after it in row-major order keep
                    // their earlier contents.
                    return KernelStatus::DivisionByZero();
                }
                mapX(i, j) = RemapOutside;
                mapY(i, j) = RemapOutside;
                quality(i, j) = 0;
            }
        // Without a valid element nothing is divided, so a zero fx or fy is no error here and the
        // outputs are completely filled.
        return KernelStatus::Success();
    }
    const int64_t rows = valid.rows, cols = valid.cols;
    const bool dense = u.denseRows() && v.denseRows() && depth.denseRows() && zs.denseRows() && valid.denseRows();
    // Any one of the four numeric inputs stored by columns favours this order; the layout of valid
    // is not consulted, though its memory still counts in the overlap test.
    const bool byColumns =
        (StoredByColumns(u) || StoredByColumns(v) || StoredByColumns(depth) || StoredByColumns(zs)) &&
        Disjoint({Extent(mapX, rows, cols), Extent(mapY, rows, cols), Extent(quality, rows, cols)},
                 {Extent(u, rows, cols), Extent(v, rows, cols), Extent(depth, rows, cols), Extent(zs, rows, cols),
                  Extent(valid, rows, cols)});
    ForRowSegments(rows, cols, byColumns,
                   [&](int64_t i, int64_t begin, int64_t end)
                   {
                       if (dense)
                           RemapQualityRow(begin, end, u.denseRow(i), v.denseRow(i), depth.denseRow(i), zs.denseRow(i),
                                           valid.denseRow(i), cx, cy, fx, fy, zLevel, gain, mapX.row(i), mapY.row(i),
                                           quality.row(i));
                       else
                           RemapQualityRow(begin, end, u.stridedRow(i), v.stridedRow(i), depth.stridedRow(i),
                                           zs.stridedRow(i), valid.stridedRow(i), cx, cy, fx, fy, zLevel, gain,
                                           mapX.row(i), mapY.row(i), quality.row(i));
                   });
    return KernelStatus::Success();
}
} // namespace Kernels
} // namespace Velmora
