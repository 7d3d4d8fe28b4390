/*
 * Folds many elements into a smaller array in place, as a minimum per index or a bounding box per
 * label. Neither kernel initialises its output, so the caller's starting values take part in the
 * result.
 */
#include "modules/kernels/ScatterKernels.h"

#include <cmath>

namespace Velmora
{
namespace Kernels
{
KernelStatus MinimumAtFloat32(Vector<float> target, Vector<const int64_t> indices, Vector<const float> values)
{
    const int64_t n = target.size;
    for (int64_t i = 0; i < indices.size; i++)
    {
        const int64_t given = indices[i];
        // With n = 10, -1 becomes 9 and -11 becomes -1, which the range check then rejects.
        const int64_t k = given < 0 ? given + n : given;
        if (k < 0 || k >= n)
            return KernelStatus::IndexOutOfRange("indices[%lld] = %lld is out of bounds for a target of %lld elements",
                                                 static_cast<long long>(i), static_cast<long long>(given),
                                                 static_cast<long long>(n));
        const float x = values[i];
        // A NaN stays once stored, because no number compares less than it.
        if (std::isnan(x) || x < target[k]) target[k] = x;
    }
    return KernelStatus::Success();
}

KernelStatus PairBoundsInt32(Matrix<const int32_t> labels, Matrix<int32_t> bounds)
{
    const int64_t labelCount = bounds.rows;
    for (int64_t i = 0; i < labels.rows; i++)
    {
        const int32_t *labelRow = labels.row(i);
        for (int64_t j = 0; j < labels.cols; j++)
        {
            const int64_t b = labelRow[j];
            if (b < 0 || b >= labelCount) continue;
            int32_t *box = bounds.row(b);
            // These tests are independent, not else-branches, since the first pixel of a label may
            // have to move both ends of an inverted starting box.
            if (i < box[0]) box[0] = static_cast<int32_t>(i);
            if (i > box[1]) box[1] = static_cast<int32_t>(i);
            if (j < box[2]) box[2] = static_cast<int32_t>(j);
            if (j > box[3]) box[3] = static_cast<int32_t>(j);
        }
    }
    return KernelStatus::Success();
}
} // namespace Kernels
} // namespace Velmora
