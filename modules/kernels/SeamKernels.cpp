/*
 * Prepares and applies per-pixel data where two labelled regions meet. One kernel encodes each
 * pixel's label pair as a key, a sign and a mask, another splits two fields between the sides of
 * the seam, and the third copies values back for one label inside a window. They share no state
 * and pass data only through the caller's arrays, whose extents they do not check.
 */
#include "modules/kernels/SeamKernels.h"

namespace Velmora
{
namespace Kernels
{
namespace
{
// One row of the seam split. Instantiated with restrict-qualified pointers where no output overlaps another
// array, and with plain ones otherwise.
template <typename Output, typename Input, typename Mask>
void ShiftRow(int64_t cols, Output a1, Output a2, Output b1, Output b2, Input side, Input frac, Mask band, Input first,
              Input second)
{
    for (int64_t c = 0; c < cols; c++)
    {
        // Flat selects, so that the loop vectorises: side and band vary from pixel to pixel.
        const bool positive = side[c] > 0.0f;
        // The band test only chooses between the ramp and its end values; the sign of side is
        // applied separately, so the four combinations need no branch.
        const bool inBand = band[c] != 0;
        const float half = frac[c] * 0.5f;
        // For frac = 0.4, h is 0.2 on the positive side and 0.8 on the other.
        const float hInBand = positive ? half : 1.0f - half;
        const float hOutside = positive ? 0.0f : 1.0f;
        const float h = inBand ? hInBand : hOutside;
        // Both fields are read before the first write, so an output that shares this very pixel's
        // memory with a field still gets results from the original values.
        const float f1 = first[c], f2 = second[c];
        // The side of the seam decides which pair of portions takes -h and which 1 - h.
        const float towardA = positive ? -h : 1.0f - h;
        // With frac = 0.4 and f = 10 in the band, the positive side gives a = -2 and b = 8, the
        // other a = 2 and b = -8. The difference b - a is thus f on the positive side and -f on
        // the other.
        const float towardB = positive ? 1.0f - h : -h;
        a1[c] = towardA * f1;
        a2[c] = towardA * f2;
        b1[c] = towardB * f1;
        b2[c] = towardB * f2;
    }
}
} // namespace

KernelStatus SeamPrepareInt16(Matrix<const int16_t> labelA, Matrix<const int16_t> labelB, Matrix<const float> weightA,
                              Matrix<const float> weightB, Matrix<int32_t> pairKey, Matrix<float> pairSign,
                              Matrix<uint8_t> pairMask)
{
    for (int64_t r = 0; r < weightA.rows; r++)
    {
        const int16_t *aRow = labelA.row(r), *bRow = labelB.row(r);
        const float *weightARow = weightA.row(r), *weightBRow = weightB.row(r);
        int32_t *keyRow = pairKey.row(r);
        float *signRow = pairSign.row(r);
        uint8_t *maskRow = pairMask.row(r);
        for (int64_t c = 0; c < weightA.cols; c++)
        {
            const int32_t a = aRow[c], b = bRow[c];
            // The order of the labels does not matter: 5 and 3 give 3 * 4096 + 5 = 12293 either
            // way. Keys of different pairs stay distinct while labels lie in 0 .. 4095, and int16
            // labels cannot overflow the int32 key.
            keyRow[c] = (a < b ? a : b) * PairKeyMultiplier + (a < b ? b : a);
            // The sign keeps the order that the key drops; equal labels give +1.
            signRow[c] = a > b ? -1.0f : 1.0f;
            // The single & evaluates both comparisons without a branch, and a NaN weight makes its
            // comparison false.
            maskRow[c] = (weightARow[c] > 0.0f) & (weightBRow[c] > 1e-6f);
        }
    }
    return KernelStatus::Success();
}

KernelStatus SeamShiftFields(Matrix<float> shiftA1, Matrix<float> shiftA2, Matrix<float> shiftB1, Matrix<float> shiftB2,
                             Matrix<const float> side, Matrix<const float> frac, Matrix<const uint8_t> band,
                             Matrix<const float> firstField, Matrix<const float> secondField)
{
    const int64_t rows = frac.rows, cols = frac.cols;
    // Nine arrays are more than the compiler's run-time overlap checks cover; tell it when they are apart.
    const bool apart = Disjoint({Extent(shiftA1, rows, cols), Extent(shiftA2, rows, cols), Extent(shiftB1, rows, cols),
                                 Extent(shiftB2, rows, cols)},
                                {Extent(side, rows, cols), Extent(frac, rows, cols), Extent(band, rows, cols),
                                 Extent(firstField, rows, cols), Extent(secondField, rows, cols)});
    for (int64_t r = 0; r < rows; r++)
    {
        // The restrict qualifiers are a promise to the compiler, and breaking it is undefined
        // behaviour, so this instantiation may be used only under the overlap test above.
        if (apart)
            ShiftRow<float *__restrict, const float *__restrict, const uint8_t *__restrict>(
                cols, shiftA1.row(r), shiftA2.row(r), shiftB1.row(r), shiftB2.row(r), side.row(r), frac.row(r),
                band.row(r), firstField.row(r), secondField.row(r));
        else
            ShiftRow<float *, const float *, const uint8_t *>(cols, shiftA1.row(r), shiftA2.row(r), shiftB1.row(r),
                                                              shiftB2.row(r), side.row(r), frac.row(r), band.row(r),
                                                              firstField.row(r), secondField.row(r));
    }
    return KernelStatus::Success();
}

KernelStatus SeamAssignPairWindow(Matrix<const int32_t> labels, Matrix<const float> srcA, Matrix<const float> srcB,
                                  Matrix<float> dstA, Matrix<float> dstB, int64_t label, int64_t row0, int64_t row1,
                                  int64_t col0, int64_t col1)
{
    // An empty window must return before any indexing, because its bounds need not lie inside the
    // arrays.
    if (row1 <= row0 || col1 <= col0) return KernelStatus::Success();
    auto at = [](const auto &m, int64_t r, int64_t c) -> auto &
    {
        // Each array resolves a negative index by its own size: row -1 is row 99 of an array with
        // 100 rows and row 79 of one with 80.
        return m(r < 0 ? r + m.rows : r, c < 0 ? c + m.cols : c);
    };
    // A window may run across zero: rows -2 to 1 of a 10-row array visit rows 8, 9 and 0.
    for (int64_t r = row0; r < row1; r++)
        for (int64_t c = col0; c < col1; c++)
            if (static_cast<int64_t>(at(labels, r, c)) == label)
            {
                at(dstA, r, c) = at(srcA, r, c);
                at(dstB, r, c) = at(srcB, r, c);
            }
    return KernelStatus::Success();
}
} // namespace Kernels
} // namespace Velmora
