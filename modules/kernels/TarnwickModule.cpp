// The module _tarnwick: texturing kernels over NumPy arrays. Each function converts and checks its
// arguments through the module frame and runs its kernel on the caller's buffers.
#include "modules/kernels/ModuleFrame.h"
#include "modules/kernels/ProjectionKernels.h"
#include "modules/kernels/QualityKernels.h"
#include "modules/kernels/RemapKernels.h"
#include "modules/kernels/ScatterKernels.h"
#include "modules/kernels/SeamKernels.h"
#include "modules/kernels/TopTwoKernels.h"
#include "modules/kernels/ZBufferKernels.h"

#include <array>

namespace Velmora
{
namespace KernelModule
{
namespace
{
using namespace Kernels;

// These aliases keep the argument tables below short. An array declared BOOL is handed to its
// kernel as uint8_t, where zero means false.
constexpr Element BOOL = Element::BOOL;
constexpr Element UINT8 = Element::UINT8;
constexpr Element INT16 = Element::INT16;
constexpr Element INT32 = Element::INT32;
constexpr Element FLOAT32 = Element::FLOAT32;
constexpr Element FLOAT64 = Element::FLOAT64;
constexpr Element INT64 = Element::INT64;
// The layout given here and the view made later belong together: arguments converted with C go to
// the kernels through AsVector, AsMatrix or AsTensor3, which carry no separate strides, and those
// converted with A go through AsStrided. Changing one without the other would make a kernel step
// through memory wrongly.
constexpr Layout C = Layout::C;
constexpr Layout A = Layout::A;
// READ arguments are viewed with const elements and WRITE arguments with mutable ones. WRITE is
// also used for arrays whose previous contents matter, such as the target of a running minimum.
constexpr Access READ = Access::READ;
constexpr Access WRITE = Access::WRITE;

// --- Projection ---

PyObject *project_float64(PyObject *self, PyObject *args, PyObject *)
{
    // The functions below share this sequence: state the name and number of arguments, convert
    // them in positional order, settle, check extents, then run the kernel. The number must equal
    // the count of chained conversions, here seven arrays and four scalars, and reordering the
    // chain changes the Python signature.
    Call call(self, "project_float64", args, 11);
    ArrayView xs, ys, zs, P, u, v, depth;
    double fx = 0, fy = 0, cx = 0, cy = 0;
    call.array(xs, "xs", FLOAT64, 1, C, READ)
        .array(ys, "ys", FLOAT64, 1, C, READ)
        .array(zs, "zs", FLOAT64, 2, C, READ)
        .array(P, "P", FLOAT64, 1, C, READ)
        .float64(fx, "fx")
        .float64(fy, "fy")
        .float64(cx, "cx")
        .float64(cy, "cy")
        .array(u, "u", FLOAT64, 2, C, WRITE)
        .array(v, "v", FLOAT64, 2, C, WRITE)
        .array(depth, "depth", FLOAT64, 2, C, WRITE);
    // The shapes below may be read only once the conversions have succeeded. Returning nullptr
    // tells the interpreter that the call failed.
    if (!call.settle()) return nullptr;
    // zs alone defines the grid; the other arrays are measured against it and may be larger.
    const int64_t rows = zs.shape[0], cols = zs.shape[1];
    // xs runs along the columns and ys along the rows, so a zs of 200 x 300 needs at least 300
    // elements in xs and 200 in ys.
    call.shapeAtLeast(xs, cols)
        .shapeAtLeast(ys, rows)
        .shapeAtLeast(P, 12)
        .shapeAtLeast(u, rows, cols)
        .shapeAtLeast(v, rows, cols)
        .shapeAtLeast(depth, rows, cols);
    // The chained checks leave their outcome in call, and this one test covers them all. It has to
    // stand before the kernel runs, since the kernel works directly on the caller's memory.
    if (!call) return nullptr;
    return call.finish(ProjectFloat64(AsVector<const double>(xs), AsVector<const double>(ys),
                                      AsMatrix<const double>(zs), AsVector<const double>(P), fx, fy, cx, cy,
                                      AsMatrix<double>(u), AsMatrix<double>(v), AsMatrix<double>(depth)));
}

PyObject *project_visible_float64(PyObject *self, PyObject *args, PyObject *)
{
    // The first eight arguments match those of project_float64; width and height come between them
    // and the outputs, which makes fifteen.
    Call call(self, "project_visible_float64", args, 15);
    ArrayView xs, ys, zs, P, u, v, depth, visible, colRange;
    double fx = 0, fy = 0, cx = 0, cy = 0;
    // These are plain numbers passed on to the kernel. No array extent depends on them, so they
    // take no part in the shape checks.
    int64_t width = 0, height = 0;
    call.array(xs, "xs", FLOAT64, 1, C, READ)
        .array(ys, "ys", FLOAT64, 1, C, READ)
        .array(zs, "zs", FLOAT64, 2, C, READ)
        .array(P, "P", FLOAT64, 1, C, READ)
        .float64(fx, "fx")
        .float64(fy, "fy")
        .float64(cx, "cx")
        .float64(cy, "cy")
        .int64(width, "width")
        .int64(height, "height")
        .array(u, "u", FLOAT64, 2, C, WRITE)
        .array(v, "v", FLOAT64, 2, C, WRITE)
        .array(depth, "depth", FLOAT64, 2, C, WRITE)
        .array(visible, "visible", BOOL, 2, C, WRITE)
        .array(colRange, "col_range", INT64, 1, C, WRITE);
    if (!call.settle()) return nullptr;
    const int64_t rows = zs.shape[0], cols = zs.shape[1];
    // colRange is the one output that does not follow the grid: it needs two elements however
    // large zs is.
    call.shapeAtLeast(xs, cols)
        .shapeAtLeast(ys, rows)
        .shapeAtLeast(P, 12)
        .shapeAtLeast(u, rows, cols)
        .shapeAtLeast(v, rows, cols)
        .shapeAtLeast(depth, rows, cols)
        .shapeAtLeast(visible, rows, cols)
        .shapeAtLeast(colRange, 2);
    if (!call) return nullptr;
    return call.finish(ProjectVisibleFloat64(
        AsVector<const double>(xs), AsVector<const double>(ys), AsMatrix<const double>(zs), AsVector<const double>(P),
        fx, fy, cx, cy, width, height, AsMatrix<double>(u), AsMatrix<double>(v), AsMatrix<double>(depth),
        AsMatrix<uint8_t>(visible), AsVector<int64_t>(colRange)));
}

// --- View quality ---

PyObject *projection_quality_strided_float64(PyObject *self, PyObject *args, PyObject *)
{
    // The scalars come in the order cx, cy, fx, fy here, while the projection functions take fx,
    // fy first. All are doubles passed by position, so mixing up the two orders raises no
    // conversion error.
    Call call(self, "projection_quality_strided_float64", args, 12);
    ArrayView u, v, depth, zs, valid, quality;
    double cx = 0, cy = 0, fx = 0, fy = 0, zLevel = 0, gain = 0;
    // The inputs may have any strides, which allows transposed or sliced views without a copy by
    // the caller; only the output has to be C-ordered. Note that zs is float32 here but float64 in
    // the projection functions.
    call.array(u, "u", FLOAT64, 2, A, READ)
        .array(v, "v", FLOAT64, 2, A, READ)
        .array(depth, "depth", FLOAT64, 2, A, READ)
        .array(zs, "zs", FLOAT32, 2, A, READ)
        .array(valid, "valid", BOOL, 2, A, READ)
        .float64(cx, "cx")
        .float64(cy, "cy")
        .float64(fx, "fx")
        .float64(fy, "fy")
        .float64(zLevel, "z_level")
        .float64(gain, "gain")
        .array(quality, "quality", FLOAT32, 2, C, WRITE);
    if (!call.settle()) return nullptr;
    // The mask defines the grid, so the numeric inputs and the output must cover every element of
    // valid, including the masked ones.
    const int64_t rows = valid.shape[0], cols = valid.shape[1];
    call.shapeAtLeast(u, rows, cols)
        .shapeAtLeast(v, rows, cols)
        .shapeAtLeast(depth, rows, cols)
        .shapeAtLeast(zs, rows, cols)
        .shapeAtLeast(quality, rows, cols);
    if (!call) return nullptr;
    return call.finish(ProjectionQualityStridedFloat64(AsStrided<const double>(u), AsStrided<const double>(v),
                                                       AsStrided<const double>(depth), AsStrided<const float>(zs),
                                                       AsStrided<const uint8_t>(valid), cx, cy, fx, fy, zLevel, gain,
                                                       AsMatrix<float>(quality)));
}

PyObject *apply_occlusion_quality_float32(PyObject *self, PyObject *args, PyObject *)
{
    // quality comes first, is the only writable argument and also defines the grid that visible
    // and weight must cover.
    Call call(self, "apply_occlusion_quality_float32", args, 4);
    ArrayView quality, visible, weight;
    // Converted as a single-precision number, matching the float32 arrays it is used with.
    float factor = 0;
    call.array(quality, "quality", FLOAT32, 2, C, WRITE)
        .array(visible, "visible", BOOL, 2, C, READ)
        .array(weight, "weight", FLOAT32, 2, C, READ)
        .float32(factor, "factor");
    if (!call.settle()) return nullptr;
    const int64_t rows = quality.shape[0], cols = quality.shape[1];
    call.shapeAtLeast(visible, rows, cols).shapeAtLeast(weight, rows, cols);
    if (!call) return nullptr;
    return call.finish(ApplyOcclusionQualityFloat32(AsMatrix<float>(quality), AsMatrix<const uint8_t>(visible),
                                                    AsMatrix<const float>(weight), factor));
}

// --- Remap ---

PyObject *prepare_remap_float64(PyObject *self, PyObject *args, PyObject *)
{
    // The two maps are separate arrays supplied by the caller, so the function allocates no result
    // array and the same buffers can serve for many calls.
    Call call(self, "prepare_remap_float64", args, 5);
    ArrayView u, v, valid, mapX, mapY;
    call.array(u, "u", FLOAT64, 2, C, READ)
        .array(v, "v", FLOAT64, 2, C, READ)
        .array(valid, "valid", BOOL, 2, C, READ)
        .array(mapX, "map_x", FLOAT32, 2, C, WRITE)
        .array(mapY, "map_y", FLOAT32, 2, C, WRITE);
    if (!call.settle()) return nullptr;
    const int64_t rows = valid.shape[0], cols = valid.shape[1];
    // The kernel loops over the rows and columns of valid without looking at the other extents, so
    // these four checks are what keeps it inside the buffers.
    call.shapeAtLeast(u, rows, cols)
        .shapeAtLeast(v, rows, cols)
        .shapeAtLeast(mapX, rows, cols)
        .shapeAtLeast(mapY, rows, cols);
    if (!call) return nullptr;
    return call.finish(PrepareRemapFloat64(AsMatrix<const double>(u), AsMatrix<const double>(v),
                                           AsMatrix<const uint8_t>(valid), AsMatrix<float>(mapX),
                                           AsMatrix<float>(mapY)));
}

PyObject *prepare_remap_strided_float64(PyObject *self, PyObject *args, PyObject *)
{
    // Takes the same arguments in the same order as prepare_remap_float64, so a caller can switch
    // between the two according to the layout of its inputs.
    Call call(self, "prepare_remap_strided_float64", args, 5);
    ArrayView u, v, valid, mapX, mapY;
    // Only the inputs are relaxed to any layout. The maps stay C-ordered because the kernel writes
    // them through plain row pointers.
    call.array(u, "u", FLOAT64, 2, A, READ)
        .array(v, "v", FLOAT64, 2, A, READ)
        .array(valid, "valid", BOOL, 2, A, READ)
        .array(mapX, "map_x", FLOAT32, 2, C, WRITE)
        .array(mapY, "map_y", FLOAT32, 2, C, WRITE);
    if (!call.settle()) return nullptr;
    const int64_t rows = valid.shape[0], cols = valid.shape[1];
    call.shapeAtLeast(u, rows, cols)
        .shapeAtLeast(v, rows, cols)
        .shapeAtLeast(mapX, rows, cols)
        .shapeAtLeast(mapY, rows, cols);
    if (!call) return nullptr;
    return call.finish(PrepareRemapStridedFloat64(AsStrided<const double>(u), AsStrided<const double>(v),
                                                  AsStrided<const uint8_t>(valid), AsMatrix<float>(mapX),
                                                  AsMatrix<float>(mapY)));
}

PyObject *prepare_remap_quality_strided_float64(PyObject *self, PyObject *args, PyObject *)
{
    // Eight arrays and six scalars make fourteen; the three outputs stand together at the end.
    Call call(self, "prepare_remap_quality_strided_float64", args, 14);
    ArrayView u, v, depth, zs, valid, mapX, mapY, quality;
    double cx = 0, cy = 0, fx = 0, fy = 0, zLevel = 0, gain = 0;
    call.array(u, "u", FLOAT64, 2, A, READ)
        .array(v, "v", FLOAT64, 2, A, READ)
        .array(depth, "depth", FLOAT64, 2, A, READ)
        .array(zs, "zs", FLOAT32, 2, A, READ)
        .array(valid, "valid", BOOL, 2, A, READ)
        .float64(cx, "cx")
        .float64(cy, "cy")
        .float64(fx, "fx")
        .float64(fy, "fy")
        .float64(zLevel, "z_level")
        .float64(gain, "gain")
        .array(mapX, "map_x", FLOAT32, 2, C, WRITE)
        .array(mapY, "map_y", FLOAT32, 2, C, WRITE)
        .array(quality, "quality", FLOAT32, 2, C, WRITE);
    if (!call.settle()) return nullptr;
    const int64_t rows = valid.shape[0], cols = valid.shape[1];
    call.shapeAtLeast(u, rows, cols)
        .shapeAtLeast(v, rows, cols)
        .shapeAtLeast(depth, rows, cols)
        .shapeAtLeast(zs, rows, cols)
        .shapeAtLeast(mapX, rows, cols)
        .shapeAtLeast(mapY, rows, cols)
        .shapeAtLeast(quality, rows, cols);
    if (!call) return nullptr;
    // A zero fx or fy is not refused beforehand, because it matters only if some element is valid.
    // When the kernel then reports the division, the maps and quality up to that element have
    // already been overwritten.
    return call.finish(PrepareRemapQualityStridedFloat64(
        AsStrided<const double>(u), AsStrided<const double>(v), AsStrided<const double>(depth),
        AsStrided<const float>(zs), AsStrided<const uint8_t>(valid), cx, cy, fx, fy, zLevel, gain,
        AsMatrix<float>(mapX), AsMatrix<float>(mapY), AsMatrix<float>(quality)));
}

// --- Scatter ---

PyObject *minimum_at_float32(PyObject *self, PyObject *args, PyObject *)
{
    // target is updated in place, so it has to hold its starting values, for example positive
    // infinity, before the call.
    Call call(self, "minimum_at_float32", args, 3);
    ArrayView target, indices, values;
    call.array(target, "target", FLOAT32, 1, C, WRITE)
        .array(indices, "indices", INT64, 1, C, READ)
        .array(values, "values", FLOAT32, 1, C, READ);
    if (!call.settle()) return nullptr;
    // Only values is measured against indices. The length of target sets no condition here, since
    // the kernel checks each index against it as it goes.
    call.shapeAtLeast(values, indices.shape[0]);
    if (!call) return nullptr;
    // An index out of range ends the call with an error after the earlier elements have been
    // applied, so target may be partly updated when the exception is raised.
    return call.finish(
        MinimumAtFloat32(AsVector<float>(target), AsVector<const int64_t>(indices), AsVector<const float>(values)));
}

PyObject *pair_bounds_int32(PyObject *self, PyObject *args, PyObject *)
{
    // bounds is read as well as written: the boxes are widened from what they hold, which allows
    // one set of boxes to be accumulated over several calls.
    Call call(self, "pair_bounds_int32", args, 2);
    ArrayView labels, bounds;
    call.array(labels, "labels", INT32, 2, C, READ).array(bounds, "bounds", INT32, 2, C, WRITE);
    if (!call.settle()) return nullptr;
    // No extent is below -1, so this leaves the number of rows free and demands only the four
    // columns of a box. The rows decide which labels count: with 5 rows, labels 0 to 4 are boxed
    // and the rest are skipped.
    call.shapeAtLeast(bounds, -1, 4);
    if (!call) return nullptr;
    return call.finish(PairBoundsInt32(AsMatrix<const int32_t>(labels), AsMatrix<int32_t>(bounds)));
}

// --- Best two views ---

// The six accumulators of the best-two-view kernels, converted in their argument order.
struct Accumulators
{
    // The arrays come in pairs of equal type and rank, best before second, so a swap within a pair
    // would pass the conversions unnoticed.
    ArrayView bestScore, secondScore, bestRgb, secondRgb, bestView, secondView;

    // These are the first six positional arguments of both accumulate functions, so this must run
    // before any other conversion on the same call.
    void convert(Call &call)
    {
        call.array(bestScore, "best_score", FLOAT32, 2, C, WRITE)
            .array(secondScore, "second_score", FLOAT32, 2, C, WRITE)
            .array(bestRgb, "best_rgb", UINT8, 3, C, WRITE)
            .array(secondRgb, "second_rgb", UINT8, 3, C, WRITE)
            .array(bestView, "best_view", INT16, 2, C, WRITE)
            .array(secondView, "second_view", INT16, 2, C, WRITE);
    }
    // The pointers refer to members of this object and are valid only while it exists. The order
    // is that of the conversions, so the checks report problems in argument order.
    std::array<const ArrayView *, 6> all() const
    {
        return {&bestScore, &secondScore, &bestRgb, &secondRgb, &bestView, &secondView};
    }
    // May be called only after the conversions have settled. The braces fill the fields by
    // position, so their order has to follow the declaration of TopTwoAccumulators.
    TopTwoAccumulators views() const
    {
        return {AsMatrix<float>(bestScore),    AsMatrix<float>(secondScore), AsTensor3<uint8_t>(bestRgb),
                AsTensor3<uint8_t>(secondRgb), AsMatrix<int16_t>(bestView),  AsMatrix<int16_t>(secondView)};
    }
};

// Whether positions first .. first + count - 1, negative ones counting once from the end, lie in 0 .. length-1.
bool WindowFits(int64_t first, int64_t count, int64_t length)
{
    // For a length of 100 and a count of 10, first may be -100 to 90. A start of -5 covers 95 to
    // 99 and then 0 to 4. Comparing with length - count avoids forming first + count, which could
    // overflow for a huge first, and an empty range fits anywhere.
    return count <= 0 || (first >= -length && first <= length - count);
}

// Shared body of the two accumulate functions. Both take the six accumulators, rgb, score and
// view; the window form adds row0 and col0, which accounts for 9 and 11 arguments, and has its own
// name for the frame.
PyObject *Top2(PyObject *self, PyObject *args, bool window)
{
    Call call(self, window ? "top2_accumulate_window" : "top2_accumulate", args, window ? 11 : 9);
    Accumulators accumulators;
    ArrayView rgb, score;
    int16_t view = 0;
    int64_t row0 = 0, col0 = 0;
    accumulators.convert(call);
    call.array(rgb, "rgb", UINT8, 3, C, READ).array(score, "score", FLOAT32, 2, C, READ).int16(view, "view");
    // Without a window both offsets keep their zeros and are not used further.
    if (window) call.int64(row0, "row0").int64(col0, "col0");
    if (!call.settle()) return nullptr;
    // score gives the size of the tile being merged, and rgb has to supply three channels for each
    // of its pixels.
    const int64_t rows = score.shape[0], cols = score.shape[1];
    call.shapeAtLeast(rgb, rows, cols, 3);
    for (const ArrayView *each : accumulators.all())
    {
        const ArrayView &accumulator = *each;
        // The colour accumulators need three channels in either mode. Their rows and columns are
        // left open here because the next check treats them together with the flat arrays.
        if (accumulator.ndim == 3) call.shapeAtLeast(accumulator, -1, -1, 3);
        // Without a window the accumulators start at the same pixel as the tile and need only be
        // as large. With one, the tile may lie anywhere inside them: 64 rows at row0 = -64 fill
        // the last 64 rows of a 512-row array. Each accumulator is tested by its own size, since a
        // negative offset counts from its own end.
        if (!window)
            call.shapeAtLeast(accumulator, rows, cols);
        else
            call.requireIndex(
                WindowFits(row0, rows, accumulator.shape[0]) && WindowFits(col0, cols, accumulator.shape[1]),
                "the window of %lld x %lld pixels at row %lld, column %lld does not lie inside "
                "argument %d '%s' of %lld x %lld pixels",
                static_cast<long long>(rows), static_cast<long long>(cols), static_cast<long long>(row0),
                static_cast<long long>(col0), accumulator.position, accumulator.name,
                static_cast<long long>(accumulator.shape[0]), static_cast<long long>(accumulator.shape[1]));
    }
    if (!call) return nullptr;
    // Both accumulate kernels report through finishCount, unlike the other functions in this
    // module, which use finish.
    if (!window)
        return call.finishCount(
            Top2Accumulate(accumulators.views(), AsTensor3<const uint8_t>(rgb), AsMatrix<const float>(score), view));
    return call.finishCount(Top2AccumulateWindow(accumulators.views(), AsTensor3<const uint8_t>(rgb),
                                                 AsMatrix<const float>(score), view, row0, col0));
}

PyObject *top2_accumulate(PyObject *self, PyObject *args, PyObject *) { return Top2(self, args, false); }

PyObject *top2_accumulate_window(PyObject *self, PyObject *args, PyObject *) { return Top2(self, args, true); }

PyObject *top2_finalize(PyObject *self, PyObject *args, PyObject *)
{
    // The output is the first argument here, not the last, and the six accumulate arguments do not
    // map directly onto this list: the weights, mix and the two masks are arrays of their own.
    Call call(self, "top2_finalize", args, 8);
    ArrayView outRgb, bestWeight, secondWeight, bestRgb, secondRgb, mix, blend, hasBest;
    call.array(outRgb, "out_rgb", UINT8, 3, C, WRITE)
        .array(bestWeight, "best_weight", FLOAT32, 2, C, READ)
        .array(secondWeight, "second_weight", FLOAT32, 2, C, READ)
        .array(bestRgb, "best_rgb", UINT8, 3, C, READ)
        .array(secondRgb, "second_rgb", UINT8, 3, C, READ)
        .array(mix, "mix", FLOAT32, 2, C, READ)
        .array(blend, "blend", BOOL, 2, C, READ)
        .array(hasBest, "has_best", BOOL, 2, C, READ);
    if (!call.settle()) return nullptr;
    // The last argument, has_best, defines the grid. The three colour arrays must also have at
    // least three channels.
    const int64_t rows = hasBest.shape[0], cols = hasBest.shape[1];
    call.shapeAtLeast(outRgb, rows, cols, 3)
        .shapeAtLeast(bestWeight, rows, cols)
        .shapeAtLeast(secondWeight, rows, cols)
        .shapeAtLeast(bestRgb, rows, cols, 3)
        .shapeAtLeast(secondRgb, rows, cols, 3)
        .shapeAtLeast(mix, rows, cols)
        .shapeAtLeast(blend, rows, cols);
    if (!call) return nullptr;
    return call.finish(Top2Finalize(AsTensor3<uint8_t>(outRgb), AsMatrix<const float>(bestWeight),
                                    AsMatrix<const float>(secondWeight), AsTensor3<const uint8_t>(bestRgb),
                                    AsTensor3<const uint8_t>(secondRgb), AsMatrix<const float>(mix),
                                    AsMatrix<const uint8_t>(blend), AsMatrix<const uint8_t>(hasBest)));
}

// --- Seams ---

PyObject *seam_prepare_int16(PyObject *self, PyObject *args, PyObject *)
{
    Call call(self, "seam_prepare_int16", args, 7);
    ArrayView labelA, labelB, weightA, weightB, pairKey, pairSign, pairMask;
    // The labels are int16 while the pair key is int32, because the key combines two labels in one
    // number and would not fit the narrower type.
    call.array(labelA, "label_a", INT16, 2, C, READ)
        .array(labelB, "label_b", INT16, 2, C, READ)
        .array(weightA, "weight_a", FLOAT32, 2, C, READ)
        .array(weightB, "weight_b", FLOAT32, 2, C, READ)
        .array(pairKey, "pair_key", INT32, 2, C, WRITE)
        .array(pairSign, "pair_sign", FLOAT32, 2, C, WRITE)
        .array(pairMask, "pair_mask", BOOL, 2, C, WRITE);
    if (!call.settle()) return nullptr;
    const int64_t rows = weightA.shape[0], cols = weightA.shape[1];
    // weightA is missing from the list because it supplies rows and cols. An array added to the
    // signature must be added here as well, or its extent would go unchecked.
    for (const ArrayView *other : {&labelA, &labelB, &weightB, &pairKey, &pairSign, &pairMask})
        call.shapeAtLeast(*other, rows, cols);
    if (!call) return nullptr;
    return call.finish(SeamPrepareInt16(AsMatrix<const int16_t>(labelA), AsMatrix<const int16_t>(labelB),
                                        AsMatrix<const float>(weightA), AsMatrix<const float>(weightB),
                                        AsMatrix<int32_t>(pairKey), AsMatrix<float>(pairSign),
                                        AsMatrix<uint8_t>(pairMask)));
}

PyObject *seam_shift_fields(PyObject *self, PyObject *args, PyObject *)
{
    // The four outputs come first and the five inputs after them.
    Call call(self, "seam_shift_fields", args, 9);
    ArrayView shiftA1, shiftA2, shiftB1, shiftB2, side, frac, band, firstField, secondField;
    call.array(shiftA1, "shift_a1", FLOAT32, 2, C, WRITE)
        .array(shiftA2, "shift_a2", FLOAT32, 2, C, WRITE)
        .array(shiftB1, "shift_b1", FLOAT32, 2, C, WRITE)
        .array(shiftB2, "shift_b2", FLOAT32, 2, C, WRITE)
        .array(side, "side", FLOAT32, 2, C, READ)
        .array(frac, "frac", FLOAT32, 2, C, READ)
        .array(band, "band", BOOL, 2, C, READ)
        .array(firstField, "first_field", FLOAT32, 2, C, READ)
        .array(secondField, "second_field", FLOAT32, 2, C, READ);
    if (!call.settle()) return nullptr;
    const int64_t rows = frac.shape[0], cols = frac.shape[1];
    // frac is left out, being the array that defines the grid. The remaining eight are checked in
    // argument order.
    for (const ArrayView *other : {&shiftA1, &shiftA2, &shiftB1, &shiftB2, &side, &band, &firstField, &secondField})
        call.shapeAtLeast(*other, rows, cols);
    if (!call) return nullptr;
    // Overlap between the arrays is not refused here. The kernel tests for it and falls back to a
    // loop that makes no assumption about it.
    return call.finish(SeamShiftFields(AsMatrix<float>(shiftA1), AsMatrix<float>(shiftA2), AsMatrix<float>(shiftB1),
                                       AsMatrix<float>(shiftB2), AsMatrix<const float>(side),
                                       AsMatrix<const float>(frac), AsMatrix<const uint8_t>(band),
                                       AsMatrix<const float>(firstField), AsMatrix<const float>(secondField)));
}

PyObject *seam_assign_pair_window(PyObject *self, PyObject *args, PyObject *)
{
    Call call(self, "seam_assign_pair_window", args, 10);
    ArrayView labels, srcA, srcB, dstA, dstB;
    // All five are 64-bit, so a label that no int32 element can hold simply matches nothing
    // instead of being truncated to one that might.
    int64_t label = 0, row0 = 0, row1 = 0, col0 = 0, col1 = 0;
    call.array(labels, "labels", INT32, 2, C, READ)
        .array(srcA, "src_a", FLOAT32, 2, C, READ)
        .array(srcB, "src_b", FLOAT32, 2, C, READ)
        .array(dstA, "dst_a", FLOAT32, 2, C, WRITE)
        .array(dstB, "dst_b", FLOAT32, 2, C, WRITE)
        .int64(label, "label")
        .int64(row0, "row0")
        .int64(row1, "row1")
        .int64(col0, "col0")
        .int64(col1, "col1");
    if (!call.settle()) return nullptr;
    // An empty window, such as rows 5 to 5, is accepted whatever its position, and the kernel then
    // does nothing. Otherwise each array is tested by its own size: with 100 rows, row0 may go
    // down to -100 and row1, which is exclusive, up to 100. The arrays need not be equally large,
    // because negative positions are resolved separately for each.
    if (row1 > row0 && col1 > col0)
        for (const ArrayView *array : {&labels, &srcA, &srcB, &dstA, &dstB})
            call.requireIndex(row0 >= -array->shape[0] && row1 <= array->shape[0] && col0 >= -array->shape[1] &&
                                  col1 <= array->shape[1],
                              "rows %lld to %lld and columns %lld to %lld do not lie inside argument %d '%s' of "
                              "%lld x %lld pixels",
                              static_cast<long long>(row0), static_cast<long long>(row1), static_cast<long long>(col0),
                              static_cast<long long>(col1), array->position, array->name,
                              static_cast<long long>(array->shape[0]), static_cast<long long>(array->shape[1]));
    if (!call) return nullptr;
    return call.finish(SeamAssignPairWindow(AsMatrix<const int32_t>(labels), AsMatrix<const float>(srcA),
                                            AsMatrix<const float>(srcB), AsMatrix<float>(dstA), AsMatrix<float>(dstB),
                                            label, row0, row1, col0, col1));
}

// --- Z-buffer ---

PyObject *zbuffer_accumulate_float64(PyObject *self, PyObject *args, PyObject *)
{
    // No height is passed; the extent of the buffer reaches the kernel only as the length of zbuf.
    Call call(self, "zbuffer_accumulate_float64", args, 7);
    ArrayView zbuf, u, v, depth, valid;
    int64_t width = 0, cell = 0;
    // zbuf is one-dimensional, unlike the sample arrays, and is updated in place, so the caller
    // prepares its contents before the first view is accumulated.
    call.array(zbuf, "zbuf", FLOAT32, 1, C, WRITE)
        .array(u, "u", FLOAT64, 2, C, READ)
        .array(v, "v", FLOAT64, 2, C, READ)
        .array(depth, "depth", FLOAT64, 2, C, READ)
        .array(valid, "valid", BOOL, 2, C, READ)
        .int64(width, "width")
        .int64(cell, "cell");
    if (!call.settle()) return nullptr;
    const int64_t rows = depth.shape[0], cols = depth.shape[1];
    // depth defines the grid of samples, which is independent of the size of the buffer. The width
    // is checked in the same chain, so a zero or negative one is refused before the kernel sees
    // it.
    call.shapeAtLeast(u, rows, cols)
        .shapeAtLeast(v, rows, cols)
        .shapeAtLeast(valid, rows, cols)
        .require(width >= 1, "width must be at least 1, got %lld", static_cast<long long>(width));
    if (!call) return nullptr;
    return call.finish(ZBufferAccumulateFloat64(AsVector<float>(zbuf), AsMatrix<const double>(u),
                                                AsMatrix<const double>(v), AsMatrix<const double>(depth),
                                                AsMatrix<const uint8_t>(valid), width, cell));
}

// Checks the z-buffer grid of the test kernels: at least one cell, and a buffer that holds all of them.
void RequireZBufferGrid(Call &call, const ArrayView &zbuf, int64_t width, int64_t height)
{
    // The product needs the overflow test because both factors are arbitrary 64-bit numbers: 2^32
    // x 2^32 would wrap to 0 and seem to fit any buffer.
    int64_t cells = 0;
    // The first condition is needed beside the second, since -2 x -3 gives 6 cells and could pass
    // the size test alone. Failures are only recorded in call, so the caller has to test it before
    // running a kernel.
    call.require(width >= 1 && height >= 1, "width and height must be at least 1, got %lld and %lld",
                 static_cast<long long>(width), static_cast<long long>(height))
        .require(!__builtin_mul_overflow(width, height, &cells) && cells <= zbuf.shape[0],
                 "argument %d 'zbuf' has %lld elements but the grid of %lld x %lld cells needs more", zbuf.position,
                 static_cast<long long>(zbuf.shape[0]), static_cast<long long>(width), static_cast<long long>(height));
}

PyObject *zbuffer_test_float64(PyObject *self, PyObject *args, PyObject *)
{
    // Here zbuf is only read and visible receives the result, the reverse of the accumulate step
    // that fills the buffer.
    Call call(self, "zbuffer_test_float64", args, 9);
    ArrayView visible, zbuf, u, v, depth;
    int64_t width = 0, height = 0, cell = 0;
    double tol = 0;
    call.array(visible, "visible", BOOL, 2, C, WRITE)
        .array(zbuf, "zbuf", FLOAT32, 1, C, READ)
        .array(u, "u", FLOAT64, 2, C, READ)
        .array(v, "v", FLOAT64, 2, C, READ)
        .array(depth, "depth", FLOAT64, 2, C, READ)
        .int64(width, "width")
        .int64(height, "height")
        .int64(cell, "cell")
        .float64(tol, "tol");
    if (!call.settle()) return nullptr;
    const int64_t rows = depth.shape[0], cols = depth.shape[1];
    // These checks concern the grid of samples, given by depth. The buffer has a size of its own,
    // width x height cells, and is checked separately below.
    call.shapeAtLeast(visible, rows, cols).shapeAtLeast(u, rows, cols).shapeAtLeast(v, rows, cols);
    RequireZBufferGrid(call, zbuf, width, height);
    if (!call) return nullptr;
    return call.finish(ZBufferTestFloat64(AsMatrix<uint8_t>(visible), AsVector<const float>(zbuf),
                                          AsMatrix<const double>(u), AsMatrix<const double>(v),
                                          AsMatrix<const double>(depth), width, height, cell, tol));
}

PyObject *zbuffer_test_strided_float64(PyObject *self, PyObject *args, PyObject *)
{
    // Keeps the argument order of zbuffer_test_float64, so the two are interchangeable for a
    // caller whose samples are C-ordered.
    Call call(self, "zbuffer_test_strided_float64", args, 9);
    ArrayView visible, zbuf, u, v, depth;
    int64_t width = 0, height = 0, cell = 0;
    double tol = 0;
    call.array(visible, "visible", BOOL, 2, C, WRITE)
        .array(zbuf, "zbuf", FLOAT32, 1, C, READ)
        .array(u, "u", FLOAT64, 2, A, READ)
        .array(v, "v", FLOAT64, 2, A, READ)
        .array(depth, "depth", FLOAT64, 2, A, READ)
        .int64(width, "width")
        .int64(height, "height")
        .int64(cell, "cell")
        .float64(tol, "tol");
    if (!call.settle()) return nullptr;
    const int64_t rows = depth.shape[0], cols = depth.shape[1];
    call.shapeAtLeast(visible, rows, cols).shapeAtLeast(u, rows, cols).shapeAtLeast(v, rows, cols);
    // The same grid rules as in the dense variant apply, because the layout of the samples has no
    // bearing on the buffer.
    RequireZBufferGrid(call, zbuf, width, height);
    if (!call) return nullptr;
    return call.finish(ZBufferTestStridedFloat64(AsMatrix<uint8_t>(visible), AsVector<const float>(zbuf),
                                                 AsStrided<const double>(u), AsStrided<const double>(v),
                                                 AsStrided<const double>(depth), width, height, cell, tol));
}

// --- Module ---

// In alphabetical order.
PyMethodDef Methods[] = {
    MethodEntry("apply_occlusion_quality_float32", apply_occlusion_quality_float32),
    MethodEntry("minimum_at_float32", minimum_at_float32),
    MethodEntry("pair_bounds_int32", pair_bounds_int32),
    MethodEntry("prepare_remap_float64", prepare_remap_float64),
    MethodEntry("prepare_remap_quality_strided_float64", prepare_remap_quality_strided_float64),
    MethodEntry("prepare_remap_strided_float64", prepare_remap_strided_float64),
    MethodEntry("project_float64", project_float64),
    MethodEntry("project_visible_float64", project_visible_float64),
    MethodEntry("projection_quality_strided_float64", projection_quality_strided_float64),
    MethodEntry("seam_assign_pair_window", seam_assign_pair_window),
    MethodEntry("seam_prepare_int16", seam_prepare_int16),
    MethodEntry("seam_shift_fields", seam_shift_fields),
    MethodEntry("top2_accumulate", top2_accumulate),
    MethodEntry("top2_accumulate_window", top2_accumulate_window),
    MethodEntry("top2_finalize", top2_finalize),
    MethodEntry("zbuffer_accumulate_float64", zbuffer_accumulate_float64),
    MethodEntry("zbuffer_test_float64", zbuffer_test_float64),
    MethodEntry("zbuffer_test_strided_float64", zbuffer_test_strided_float64),
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 declares that the module keeps no per-module state and does not support
// sub-interpreters. The method table has no length field, so its closing null entry must stay
// last.
PyModuleDef Definition = {PyModuleDef_HEAD_INIT, "_tarnwick", nullptr, -1, Methods, nullptr, nullptr, nullptr, nullptr};
} // namespace
} // namespace KernelModule
} // namespace Velmora

// The interpreter finds this function by name: PyInit_ followed by the module name _tarnwick,
// hence the double underscore. Renaming the module means changing this name and the one in
// Definition together.
PyMODINIT_FUNC PyInit__tarnwick(void) { return Velmora::KernelModule::CreateModule(Velmora::KernelModule::Definition); }
