// Per-pixel data along the seams between differently labelled regions of a raster.
#pragma once

#include "modules/kernels/KernelTypes.h"

namespace Velmora
{
namespace Kernels
{
// Multiplier of the lower label in a pair key.
constexpr int32_t PairKeyMultiplier = 4096;

// Over weightA's shape: pairKey = min(a, b) * 4096 + max(a, b) of the labels a, b; pairSign = -1 where
// a > b, else +1; pairMask = weightA > 0 and weightB > 1e-6 (float32). The other arrays cover weightA's shape.
KernelStatus SeamPrepareInt16(Matrix<const int16_t> labelA, Matrix<const int16_t> labelB, Matrix<const float> weightA,
                              Matrix<const float> weightB, Matrix<int32_t> pairKey, Matrix<float> pairSign,
                              Matrix<uint8_t> pairMask);

// Over frac's shape: splits first and second field between the two sides of a seam with the ramp h
// (frac / 2 on the positive side, 1 - frac / 2 on the other inside the band; 0 and 1 outside it): on the
// positive side (side > 0) a = -h f and b = (1 - h) f, on the other a = (1 - h) f and b = -h f.
// The other arrays cover frac's shape.
KernelStatus SeamShiftFields(Matrix<float> shiftA1, Matrix<float> shiftA2, Matrix<float> shiftB1, Matrix<float> shiftB2,
                             Matrix<const float> side, Matrix<const float> frac, Matrix<const uint8_t> band,
                             Matrix<const float> firstField, Matrix<const float> secondField);

// Copies srcA to dstA and srcB to dstB at the pixels of rows row0 .. row1-1 and columns col0 .. col1-1 whose
// label equals `label`; negative rows and columns count once from the end of each array's own dimension.
// The window lies inside all five arrays.
KernelStatus SeamAssignPairWindow(Matrix<const int32_t> labels, Matrix<const float> srcA, Matrix<const float> srcB,
                                  Matrix<float> dstA, Matrix<float> dstB, int64_t label, int64_t row0, int64_t row1,
                                  int64_t col0, int64_t col1);
} // namespace Kernels
} // namespace Velmora
