/*
 * Projects every cell of a height grid through a 3x4 matrix, with both public kernels wrapping one
 * template so that they share the same arithmetic. A cell passes through its homogeneous
 * coordinates, the zero test on Z, the division and the writes; the marking instance then feeds
 * the same pixel to the visibility test. The column range is gathered in locals over all rows and
 * stored only after the last cell.
 */
#include "modules/kernels/ProjectionKernels.h"

#include <algorithm>
#include <cmath>

namespace Velmora
{
namespace Kernels
{
namespace
{
// One pass over the grid; with MarkVisible the visibility test and the column range follow each cell.
template <bool MarkVisible>
KernelStatus Project(Vector<const double> xs, Vector<const double> ys, Matrix<const double> zs, Vector<const double> P,
                     double fx, double fy, double cx, double cy, int64_t width, int64_t height, Matrix<double> u,
                     Matrix<double> v, Matrix<double> depth, Matrix<uint8_t> visible, Vector<int64_t> colRange)
{
    // Read once up front, so the loops need not reload P after each write through a double
    // pointer.
    const double p0 = P[0], p1 = P[1], p2 = P[2], p3 = P[3], p4 = P[4], p5 = P[5];
    const double p6 = P[6], p7 = P[7], p8 = P[8], p9 = P[9], p10 = P[10], p11 = P[11];
    // The image bounds are taken in int64 (wrapping like the caller's integers) and compared as float64.
    const double uMax = static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(width) - 1));
    // A width of 640 gives uMax 639, so u = 639.5 is outside; a width of 0 gives -1 and no pixel
    // can pass.
    const double vMax = static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(height) - 1));
    // Starting values that any visible column replaces; if none does, they become the range
    // (zs.cols, 0).
    int64_t firstColumn = zs.cols, lastColumn = -1;

    for (int64_t i = 0; i < zs.rows; i++)
    {
        const double y = ys[i];
        const double *zRow = zs.row(i);
        double *uRow = u.row(i), *vRow = v.row(i), *depthRow = depth.row(i);
        // The plain instance receives a default-constructed matrix here, so no row may be taken
        // from it.
        uint8_t *visibleRow = MarkVisible ? visible.row(i) : nullptr;
        for (int64_t j = 0; j < zs.cols; j++)
        {
            const double x = xs[j], z = zRow[j];
            const double Z = ((p8 * x + p9 * y) + p10 * z) + p11;
            // Tested before the cell's first write. Only an exact zero stops the pass; a negative
            // Z is projected and stored like any other.
            if (Z == 0) return KernelStatus::DivisionByZero();
            const double X = ((p0 * x + p1 * y) + p2 * z) + p3;
            const double Y = ((p4 * x + p5 * y) + p6 * z) + p7;
            const double uu = (X * fx) / Z + cx;
            const double vv = (Y * fy) / Z + cy;
            uRow[j] = uu;
            vRow[j] = vv;
            depthRow[j] = Z;
            if (MarkVisible)
            {
                // Without branches: visibility is close to random over a grid that the view sees in part.
                const bool inside = (Z > 1e-9) & std::isfinite(uu) & std::isfinite(vv) & (0 <= uu) & (uu <= uMax) &
                                    (0 <= vv) & (vv <= vMax);
                visibleRow[j] = inside;
                // Invisible cells contribute the neutral values. With 8 columns and visible cells
                // in columns 3 and 5 of one row and 2 of another, the result is first 2, last 5,
                // stored as the half-open range 2..6.
                firstColumn = std::min(firstColumn, inside ? j : zs.cols);
                lastColumn = std::max(lastColumn, inside ? j : int64_t(-1));
            }
        }
    }
    if (MarkVisible)
    {
        colRange[0] = firstColumn;
        colRange[1] = lastColumn + 1;
    }
    return KernelStatus::Success();
}
} // namespace

KernelStatus ProjectFloat64(Vector<const double> xs, Vector<const double> ys, Matrix<const double> zs,
                            Vector<const double> P, double fx, double fy, double cx, double cy, Matrix<double> u,
                            Matrix<double> v, Matrix<double> depth)
{
    // The zero sizes and empty outputs are placeholders that the false instance does not use.
    return Project<false>(xs, ys, zs, P, fx, fy, cx, cy, 0, 0, u, v, depth, Matrix<uint8_t>(), Vector<int64_t>());
}

KernelStatus ProjectVisibleFloat64(Vector<const double> xs, Vector<const double> ys, Matrix<const double> zs,
                                   Vector<const double> P, double fx, double fy, double cx, double cy, int64_t width,
                                   int64_t height, Matrix<double> u, Matrix<double> v, Matrix<double> depth,
                                   Matrix<uint8_t> visible, Vector<int64_t> colRange)
{
    return Project<true>(xs, ys, zs, P, fx, fy, cx, cy, width, height, u, v, depth, visible, colRange);
}
} // namespace Kernels
} // namespace Velmora
