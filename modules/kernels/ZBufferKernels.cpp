/*
 * Builds a coarse grid of nearest depths from projected samples, then tests samples against it.
 * Accumulation lowers cells in place, so the grid must hold starting depths, such as infinity,
 * beforehand, and it can be called repeatedly on the same grid. The test only reads the grid; its
 * contiguous and strided entry points share one template, which picks a cell-index routine by grid
 * size and a visiting order by memory layout. The two phases treat rows differently: accumulation
 * reports a row that leads outside the buffer, while the test clamps it.
 */
#include "modules/kernels/ZBufferKernels.h"

#include <cmath>

namespace Velmora
{
namespace Kernels
{
namespace
{
// Quotients at or beyond 2^63 in magnitude do not fit an int64.
constexpr double Int64Limit = 0x1p63;

// The cell index of quotient q truncated toward zero and clamped into 0..n-1; a non-finite q gives 0.
inline int64_t ClampedCell(double q, int64_t n)
{
    // Quotients between -1 and 0 need no case here, as the cast truncates them to 0. With n = 4,
    // -0.7 gives 0, 2.9 gives 2 and 7.2 gives 3.
    if (!std::isfinite(q) || q <= -1.0) return 0;
    // Must come before the cast, which is undefined for values an int64 cannot hold.
    if (q >= Int64Limit) return n - 1;
    const int64_t index = static_cast<int64_t>(q);
    return index < n ? index : n - 1;
}

// As ClampedCell for n - 1 exact in a double (n <= 2^53), without branches: the clamps run in double
// precision, where they give the same index as truncating first.
inline int64_t ClampedCellExact(double q, double last)
{
    // Non-finite values are replaced before the clamps; otherwise positive infinity would end in
    // the last cell instead of cell 0.
    q = std::isfinite(q) ? q : 0.0;
    q = q > 0.0 ? q : 0.0;
    // With last = 3, 3.7 becomes 3.0 and 2.7 stays to be truncated to 2, as ClampedCell would
    // give. The bound also keeps the cast in range.
    q = q < last ? q : last;
    return static_cast<int64_t>(q);
}

// Whether the samples may be visited by column blocks; the contiguous kernel keeps row-major order.
bool ByColumns(Matrix<uint8_t>, Vector<const float>, Matrix<const double>, Matrix<const double>, Matrix<const double>)
{
    return false;
}

// Column order is considered only if some sample array is stored by columns, and then only if
// visible is disjoint from the inputs. With an overlap, the visiting order would decide which
// inputs are overwritten before they are read.
bool ByColumns(Matrix<uint8_t> visible, Vector<const float> zbuf, StridedMatrix<const double> u,
               StridedMatrix<const double> v, StridedMatrix<const double> depth)
{
    const int64_t rows = depth.rows, cols = depth.cols;
    return (StoredByColumns(u) || StoredByColumns(v) || StoredByColumns(depth)) &&
           Disjoint({Extent(visible, rows, cols)},
                    {Extent(zbuf), Extent(u, rows, cols), Extent(v, rows, cols), Extent(depth, rows, cols)});
}

// SmallGrid is a compile-time choice, so the index routine is not selected again for each sample.
// Each result depends only on its own sample and the grid, which lets the segments arrive in
// either order.
template <bool SmallGrid, typename Samples>
void ZBufferTestRows(Matrix<uint8_t> visible, Vector<const float> zbuf, Samples u, Samples v, Samples depth,
                     int64_t width, int64_t height, double cellSize, float scale)
{
    const double lastColumn = static_cast<double>(width - 1), lastRow = static_cast<double>(height - 1);
    const bool byColumns = ByColumns(visible, zbuf, u, v, depth);
    ForRowSegments(depth.rows, depth.cols, byColumns,
                   [&](int64_t r, int64_t begin, int64_t end)
                   {
                       uint8_t *visibleRow = visible.row(r);
                       for (int64_t c = begin; c < end; c++)
                       {
                           const double qx = u(r, c) / cellSize, qy = v(r, c) / cellSize;
                           const int64_t x = SmallGrid ? ClampedCellExact(qx, lastColumn) : ClampedCell(qx, width);
                           const int64_t y = SmallGrid ? ClampedCellExact(qy, lastRow) : ClampedCell(qy, height);
                           // With cell size 8 and width 4, the sample u = 19, v = 9 has quotients
                           // 2.375 and 1.125, so it reads element 1 * 4 + 2 = 6.
                           const float z = zbuf[y * width + x] * scale;
                           // A NaN on either side makes the comparison false and stores 0. With a
                           // stored depth of 10 and tol = 0.01, a sample at 10.05 passes because
                           // the limit is about 10.1.
                           visibleRow[c] = z >= static_cast<float>(depth(r, c));
                       }
                   });
}

template <typename Samples>
KernelStatus ZBufferTest(Matrix<uint8_t> visible, Vector<const float> zbuf, Samples u, Samples v, Samples depth,
                         int64_t width, int64_t height, int64_t cell, double tol)
{
    if (depth.rows == 0 || depth.cols == 0) return KernelStatus::Success();
    if (cell == 0) return KernelStatus::DivisionByZero();
    const double cellSize = static_cast<double>(cell);
    // The sum is formed in double and rounded once, so a tol as small as 1e-9 leaves the scale at
    // exactly 1.
    const float scale = static_cast<float>(1.0 + tol);
    constexpr int64_t ExactLimit = int64_t(1) << 53;
    if (width <= ExactLimit && height <= ExactLimit)
        ZBufferTestRows<true>(visible, zbuf, u, v, depth, width, height, cellSize, scale);
    else
        ZBufferTestRows<false>(visible, zbuf, u, v, depth, width, height, cellSize, scale);
    return KernelStatus::Success();
}
} // namespace

KernelStatus ZBufferAccumulateFloat64(Vector<float> zbuf, Matrix<const double> u, Matrix<const double> v,
                                      Matrix<const double> depth, Matrix<const uint8_t> valid, int64_t width,
                                      int64_t cell)
{
    if (depth.rows == 0 || depth.cols == 0) return KernelStatus::Success();
    const double cellSize = static_cast<double>(cell);
    for (int64_t r = 0; r < depth.rows; r++)
    {
        const uint8_t *validRow = valid.row(r);
        // Only a valid sample would need the division, so a mask without any valid sample succeeds
        // even with a zero cell size, and the buffer stays untouched.
        if (cell == 0)
        {
            for (int64_t c = 0; c < depth.cols; c++)
                if (validRow[c]) return KernelStatus::DivisionByZero();
            continue;
        }
        const double *uRow = u.row(r), *vRow = v.row(r), *depthRow = depth.row(r);
        for (int64_t c = 0; c < depth.cols; c++)
        {
            // Skipping comes before any arithmetic, so masked samples may hold NaN or positions
            // far outside the grid without causing an error.
            if (!validRow[c]) continue;
            const int64_t x = ClampedCell(uRow[c] / cellSize, width);
            const double qy = vRow[c] / cellSize;
            // Written as a negated comparison so that NaN fails too, along with infinities and
            // values too large for the cast below.
            if (!(std::fabs(qy) < Int64Limit))
                return KernelStatus::IndexOutOfRange("sample (%lld, %lld) has the cell row v / cell = %g, which is "
                                                     "not a row of the z-buffer",
                                                     static_cast<long long>(r), static_cast<long long>(c), qy);
            const int64_t y = static_cast<int64_t>(qy);
            int64_t k;
            // The builtins return true on overflow, which stops a huge row from wrapping round to
            // an index that looks valid.
            if (__builtin_mul_overflow(y, width, &k) || __builtin_add_overflow(k, x, &k))
                return KernelStatus::IndexOutOfRange("sample (%lld, %lld) lies in cell row %lld, outside the "
                                                     "z-buffer of %lld elements",
                                                     static_cast<long long>(r), static_cast<long long>(c),
                                                     static_cast<long long>(y), static_cast<long long>(zbuf.size));
            // With width 4 and 12 elements, row -1 and column 1 give k = -3 and so element 9. A k
            // of -13 becomes -1 and is rejected below.
            const int64_t index = k < 0 ? k + zbuf.size : k;
            // Returning here does not undo earlier samples, whose depths remain in the buffer.
            if (index < 0 || index >= zbuf.size)
                return KernelStatus::IndexOutOfRange("sample (%lld, %lld) maps to z-buffer index %lld, outside the "
                                                     "z-buffer of %lld elements",
                                                     static_cast<long long>(r), static_cast<long long>(c),
                                                     static_cast<long long>(k), static_cast<long long>(zbuf.size));
            const float d = static_cast<float>(depthRow[c]);
            // Once a cell holds NaN, no number compares below it, so the explicit NaN test is what
            // lets one in and the comparison is what keeps it.
            if (std::isnan(d) || d < zbuf[index]) zbuf[index] = d;
        }
    }
    return KernelStatus::Success();
}

KernelStatus ZBufferTestFloat64(Matrix<uint8_t> visible, Vector<const float> zbuf, Matrix<const double> u,
                                Matrix<const double> v, Matrix<const double> depth, int64_t width, int64_t height,
                                int64_t cell, double tol)
{
    return ZBufferTest(visible, zbuf, u, v, depth, width, height, cell, tol);
}

KernelStatus ZBufferTestStridedFloat64(Matrix<uint8_t> visible, Vector<const float> zbuf, StridedMatrix<const double> u,
                                       StridedMatrix<const double> v, StridedMatrix<const double> depth, int64_t width,
                                       int64_t height, int64_t cell, double tol)
{
    return ZBufferTest(visible, zbuf, u, v, depth, width, height, cell, tol);
}
} // namespace Kernels
} // namespace Velmora
