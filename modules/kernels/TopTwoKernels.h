// Per-pixel choice of the two best views among views offered one after another, and the output colour
// blended from them.
#pragma once

#include "modules/kernels/KernelTypes.h"

namespace Velmora
{
namespace Kernels
{
// The per-pixel accumulators: score, colour (channels 0 to 2 of a pixel's colour record) and view id of the
// best and of the second-best view offered so far.
struct TopTwoAccumulators
{
    Matrix<float> bestScore, secondScore;
    Tensor3<uint8_t> bestRgb, secondRgb;
    Matrix<int16_t> bestView, secondView;
};

// Merges one view into the accumulators: a score above the best moves the best to second place and takes
// its place; else a score above the second replaces the second. Comparisons are strict, so equal and NaN
// scores replace nothing. Result: the number of pixels changed. The accumulators cover score's shape, and
// rgb and the colour accumulators have at least three channels.
KernelStatus Top2Accumulate(const TopTwoAccumulators &accumulators, Tensor3<const uint8_t> rgb,
                            Matrix<const float> score, int16_t view);

// As Top2Accumulate for a window of the image: window pixel (r, c) updates image pixel (row0 + r, col0 + c),
// a negative image row or column counting once from the end of each accumulator's own dimension. Every
// accumulator holds the whole window.
KernelStatus Top2AccumulateWindow(const TopTwoAccumulators &accumulators, Tensor3<const uint8_t> rgb,
                                  Matrix<const float> score, int16_t view, int64_t row0, int64_t col0);

// Output colour per pixel of hasBest's shape: where blend, the best colour mixed by `mix` with the
// weight-averaged pair, x = ((a p + b q) / max(1e-6, a + b)) t + p (1 - t) in float32, clamped to 0..255 and
// truncated (NaN gives 0); else the best colour where hasBest; else white.
KernelStatus Top2Finalize(Tensor3<uint8_t> outRgb, Matrix<const float> bestWeight, Matrix<const float> secondWeight,
                          Tensor3<const uint8_t> bestRgb, Tensor3<const uint8_t> secondRgb, Matrix<const float> mix,
                          Matrix<const uint8_t> blend, Matrix<const uint8_t> hasBest);
} // namespace Kernels
} // namespace Velmora
