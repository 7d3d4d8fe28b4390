// Reductions into a smaller array by index: minima scattered into a target, and per-label bounding boxes.
#pragma once

#include "modules/kernels/KernelTypes.h"

namespace Velmora
{
namespace Kernels
{
// For i = 0 .. indices.size-1 in order: target[k] = values[i] when values[i] is NaN or less than target[k],
// k = indices[i] (a negative k counts once from the end). An index outside -target.size .. target.size-1
// stops with INDEX_OUT_OF_RANGE, the earlier updates staying done. values.size >= indices.size.
KernelStatus MinimumAtFloat32(Vector<float> target, Vector<const int64_t> indices, Vector<const float> values);

// Widens row b of bounds (first row, last row, first column, last column) to every pixel (i, j) whose label
// is b, for 0 <= b < bounds.rows; other labels are skipped. bounds.cols >= 4.
KernelStatus PairBoundsInt32(Matrix<const int32_t> labels, Matrix<int32_t> bounds);
} // namespace Kernels
} // namespace Velmora
