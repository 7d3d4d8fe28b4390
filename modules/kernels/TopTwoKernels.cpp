/*
 * Keeps a running best and runner-up view for each pixel and turns such a pair into an output
 * image. Both accumulate kernels pass each pixel through Offer, one indexing the accumulators
 * directly, the other wrapping negative image positions first. The ranking lives in the
 * accumulators between calls, so their scores need starting values before the first view is
 * offered. Finalizing takes its colours, weights and masks as separate inputs and writes only the
 * output image.
 */
#include "modules/kernels/TopTwoKernels.h"

namespace Velmora
{
namespace Kernels
{
namespace
{
inline void CopyColour(uint8_t *to, const uint8_t *from)
{
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

// Adds the length once: with length 5, -1 becomes 4, while -6 becomes -1 and is still outside.
inline int64_t Wrapped(int64_t index, int64_t length) { return index < 0 ? index + length : index; }

// One image pixel (R, C) of the accumulators, each accumulator counting a negative index from its own end.
struct PixelRef
{
    float *bestScore, *secondScore;
    uint8_t *bestRgb, *secondRgb;
    int16_t *bestView, *secondView;
};

inline PixelRef Pixel(const TopTwoAccumulators &a, int64_t R, int64_t C)
{
    auto at = [R, C](const auto &m) { return &m(Wrapped(R, m.rows), Wrapped(C, m.cols)); };
    auto colour = [R, C](const Tensor3<uint8_t> &m) { return m.at(Wrapped(R, m.rows), Wrapped(C, m.cols)); };
    return {at(a.bestScore),     at(a.secondScore), colour(a.bestRgb),
            colour(a.secondRgb), at(a.bestView),    at(a.secondView)};
}

// Offers score s and colour rgb of view `view` to one pixel; true when the pixel changed.
inline bool Offer(const PixelRef &p, float s, const uint8_t *rgb, int16_t view)
{
    // The old best must move down before it is overwritten, or it would be lost. With 0.8 and 0.5
    // held, 0.9 leaves 0.9 and 0.8; a tie at 0.8 fails this test but passes the next, leaving 0.8
    // twice with the earlier view still best.
    if (s > *p.bestScore)
    {
        *p.secondScore = *p.bestScore;
        CopyColour(p.secondRgb, p.bestRgb);
        *p.secondView = *p.bestView;
        *p.bestScore = s;
        CopyColour(p.bestRgb, rgb);
        *p.bestView = view;
        return true;
    }
    if (s > *p.secondScore)
    {
        *p.secondScore = s;
        CopyColour(p.secondRgb, rgb);
        *p.secondView = view;
        return true;
    }
    return false;
}
} // namespace

KernelStatus Top2Accumulate(const TopTwoAccumulators &accumulators, Tensor3<const uint8_t> rgb,
                            Matrix<const float> score, int16_t view)
{
    const TopTwoAccumulators &a = accumulators;
    int64_t changed = 0;
    for (int64_t r = 0; r < score.rows; r++)
        for (int64_t c = 0; c < score.cols; c++)
        {
            const PixelRef p = {&a.bestScore(r, c),   &a.secondScore(r, c), a.bestRgb.at(r, c),
                                a.secondRgb.at(r, c), &a.bestView(r, c),    &a.secondView(r, c)};
            changed += Offer(p, score(r, c), rgb.at(r, c), view);
        }
    return KernelStatus::Success(changed);
}

KernelStatus Top2AccumulateWindow(const TopTwoAccumulators &accumulators, Tensor3<const uint8_t> rgb,
                                  Matrix<const float> score, int16_t view, int64_t row0, int64_t col0)
{
    int64_t changed = 0;
    // Wrapping is done per pixel, so three window rows from row0 = -2 update the last two image
    // rows and then row 0.
    for (int64_t r = 0; r < score.rows; r++)
        for (int64_t c = 0; c < score.cols; c++)
            changed += Offer(Pixel(accumulators, row0 + r, col0 + c), score(r, c), rgb.at(r, c), view);
    return KernelStatus::Success(changed);
}

KernelStatus Top2Finalize(Tensor3<uint8_t> outRgb, Matrix<const float> bestWeight, Matrix<const float> secondWeight,
                          Tensor3<const uint8_t> bestRgb, Tensor3<const uint8_t> secondRgb, Matrix<const float> mix,
                          Matrix<const uint8_t> blend, Matrix<const uint8_t> hasBest)
{
    for (int64_t r = 0; r < hasBest.rows; r++)
        for (int64_t c = 0; c < hasBest.cols; c++)
        {
            uint8_t *out = outRgb.at(r, c);
            // Blend is tested first, so it decides even where hasBest is zero.
            if (blend(r, c))
            {
                const float a = bestWeight(r, c), b = secondWeight(r, c), t = mix(r, c);
                const float sum = a + b;
                const float d = sum < 1e-6f ? 1e-6f : sum; // a NaN sum stays
                const uint8_t *best = bestRgb.at(r, c), *second = secondRgb.at(r, c);
                for (int k = 0; k < 3; k++)
                {
                    const float p = best[k], q = second[k];
                    // With a = 3, b = 1, p = 200, q = 100 and t = 0.5 the average is 175 and x is
                    // 187.5, stored as 187.
                    const float x = ((a * p + b * q) / d) * t + p * (1.0f - t);
                    // The negated test catches NaN, and both bounds are settled before the cast
                    // because converting an out-of-range float is undefined.
                    out[k] = !(x >= 0.0f) ? 0 : x > 255.0f ? 255 : static_cast<uint8_t>(x);
                }
            }
            else if (hasBest(r, c))
                CopyColour(out, bestRgb.at(r, c));
            else
                out[0] = out[1] = out[2] = 255;
        }
    return KernelStatus::Success();
}
} // namespace Kernels
} // namespace Velmora
