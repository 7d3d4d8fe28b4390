// The module _tarnwick: texturing kernels over NumPy arrays. Each function converts and checks its
// arguments through the module frame and runs its kernel on the caller's buffers.
#include "modules/kernels/ModuleFrame.h"
#include "modules/kernels/ProjectionKernels.h"
#include "modules/kernels/QualityKernels.h"
#include "modules/kernels/RemapKernels.h"
#include "modules/kernels/ZBufferKernels.h"

namespace Velmora
{
namespace KernelModule
{
namespace
{
using namespace Kernels;

constexpr Element BOOL = Element::BOOL;
constexpr Element FLOAT32 = Element::FLOAT32;
constexpr Element FLOAT64 = Element::FLOAT64;
constexpr Element INT64 = Element::INT64;
constexpr Layout C = Layout::C;
constexpr Layout A = Layout::A;
constexpr Access READ = Access::READ;
constexpr Access WRITE = Access::WRITE;

// --- Projection ---

PyObject *project_float64(PyObject *, PyObject *args, PyObject *)
{
    Call call("project_float64", args, 11);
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
    if (!call.settle()) return nullptr;
    const int64_t rows = zs.shape[0], cols = zs.shape[1];
    call.shapeAtLeast(xs, cols)
        .shapeAtLeast(ys, rows)
        .shapeAtLeast(P, 12)
        .shapeAtLeast(u, rows, cols)
        .shapeAtLeast(v, rows, cols)
        .shapeAtLeast(depth, rows, cols);
    if (!call) return nullptr;
    return call.finish(ProjectFloat64(AsVector<const double>(xs), AsVector<const double>(ys),
                                      AsMatrix<const double>(zs), AsVector<const double>(P), fx, fy, cx, cy,
                                      AsMatrix<double>(u), AsMatrix<double>(v), AsMatrix<double>(depth)));
}

PyObject *project_visible_float64(PyObject *, PyObject *args, PyObject *)
{
    Call call("project_visible_float64", args, 15);
    ArrayView xs, ys, zs, P, u, v, depth, visible, colRange;
    double fx = 0, fy = 0, cx = 0, cy = 0;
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

PyObject *projection_quality_strided_float64(PyObject *, PyObject *args, PyObject *)
{
    Call call("projection_quality_strided_float64", args, 12);
    ArrayView u, v, depth, zs, valid, quality;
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
        .array(quality, "quality", FLOAT32, 2, C, WRITE);
    if (!call.settle()) return nullptr;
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

PyObject *apply_occlusion_quality_float32(PyObject *, PyObject *args, PyObject *)
{
    Call call("apply_occlusion_quality_float32", args, 4);
    ArrayView quality, visible, weight;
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

PyObject *prepare_remap_float64(PyObject *, PyObject *args, PyObject *)
{
    Call call("prepare_remap_float64", args, 5);
    ArrayView u, v, valid, mapX, mapY;
    call.array(u, "u", FLOAT64, 2, C, READ)
        .array(v, "v", FLOAT64, 2, C, READ)
        .array(valid, "valid", BOOL, 2, C, READ)
        .array(mapX, "map_x", FLOAT32, 2, C, WRITE)
        .array(mapY, "map_y", FLOAT32, 2, C, WRITE);
    if (!call.settle()) return nullptr;
    const int64_t rows = valid.shape[0], cols = valid.shape[1];
    call.shapeAtLeast(u, rows, cols)
        .shapeAtLeast(v, rows, cols)
        .shapeAtLeast(mapX, rows, cols)
        .shapeAtLeast(mapY, rows, cols);
    if (!call) return nullptr;
    return call.finish(PrepareRemapFloat64(AsMatrix<const double>(u), AsMatrix<const double>(v),
                                           AsMatrix<const uint8_t>(valid), AsMatrix<float>(mapX),
                                           AsMatrix<float>(mapY)));
}

PyObject *prepare_remap_strided_float64(PyObject *, PyObject *args, PyObject *)
{
    Call call("prepare_remap_strided_float64", args, 5);
    ArrayView u, v, valid, mapX, mapY;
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

PyObject *prepare_remap_quality_strided_float64(PyObject *, PyObject *args, PyObject *)
{
    Call call("prepare_remap_quality_strided_float64", args, 14);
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
    return call.finish(PrepareRemapQualityStridedFloat64(
        AsStrided<const double>(u), AsStrided<const double>(v), AsStrided<const double>(depth),
        AsStrided<const float>(zs), AsStrided<const uint8_t>(valid), cx, cy, fx, fy, zLevel, gain,
        AsMatrix<float>(mapX), AsMatrix<float>(mapY), AsMatrix<float>(quality)));
}

// --- Z-buffer ---

PyObject *zbuffer_accumulate_float64(PyObject *, PyObject *args, PyObject *)
{
    Call call("zbuffer_accumulate_float64", args, 7);
    ArrayView zbuf, u, v, depth, valid;
    int64_t width = 0, cell = 0;
    call.array(zbuf, "zbuf", FLOAT32, 1, C, WRITE)
        .array(u, "u", FLOAT64, 2, C, READ)
        .array(v, "v", FLOAT64, 2, C, READ)
        .array(depth, "depth", FLOAT64, 2, C, READ)
        .array(valid, "valid", BOOL, 2, C, READ)
        .int64(width, "width")
        .int64(cell, "cell");
    if (!call.settle()) return nullptr;
    const int64_t rows = depth.shape[0], cols = depth.shape[1];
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
    int64_t cells = 0;
    call.require(width >= 1 && height >= 1, "width and height must be at least 1, got %lld and %lld",
                 static_cast<long long>(width), static_cast<long long>(height))
        .require(!__builtin_mul_overflow(width, height, &cells) && cells <= zbuf.shape[0],
                 "argument %d 'zbuf' has %lld elements but the grid of %lld x %lld cells needs more", zbuf.position,
                 static_cast<long long>(zbuf.shape[0]), static_cast<long long>(width), static_cast<long long>(height));
}

PyObject *zbuffer_test_float64(PyObject *, PyObject *args, PyObject *)
{
    Call call("zbuffer_test_float64", args, 9);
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
    call.shapeAtLeast(visible, rows, cols).shapeAtLeast(u, rows, cols).shapeAtLeast(v, rows, cols);
    RequireZBufferGrid(call, zbuf, width, height);
    if (!call) return nullptr;
    return call.finish(ZBufferTestFloat64(AsMatrix<uint8_t>(visible), AsVector<const float>(zbuf),
                                          AsMatrix<const double>(u), AsMatrix<const double>(v),
                                          AsMatrix<const double>(depth), width, height, cell, tol));
}

PyObject *zbuffer_test_strided_float64(PyObject *, PyObject *args, PyObject *)
{
    Call call("zbuffer_test_strided_float64", args, 9);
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
    RequireZBufferGrid(call, zbuf, width, height);
    if (!call) return nullptr;
    return call.finish(ZBufferTestStridedFloat64(AsMatrix<uint8_t>(visible), AsVector<const float>(zbuf),
                                                 AsStrided<const double>(u), AsStrided<const double>(v),
                                                 AsStrided<const double>(depth), width, height, cell, tol));
}

// --- Module ---

// One method-table entry: positional arguments in a tuple, keywords accepted and ignored, no docstring.
PyMethodDef Entry(const char *name, PyCFunctionWithKeywords function)
{
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function)),
            METH_VARARGS | METH_KEYWORDS, nullptr};
}

// In alphabetical order.
PyMethodDef Methods[] = {
    Entry("apply_occlusion_quality_float32", apply_occlusion_quality_float32),
    Entry("prepare_remap_float64", prepare_remap_float64),
    Entry("prepare_remap_quality_strided_float64", prepare_remap_quality_strided_float64),
    Entry("prepare_remap_strided_float64", prepare_remap_strided_float64),
    Entry("project_float64", project_float64),
    Entry("project_visible_float64", project_visible_float64),
    Entry("projection_quality_strided_float64", projection_quality_strided_float64),
    Entry("zbuffer_accumulate_float64", zbuffer_accumulate_float64),
    Entry("zbuffer_test_float64", zbuffer_test_float64),
    Entry("zbuffer_test_strided_float64", zbuffer_test_strided_float64),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef Definition = {PyModuleDef_HEAD_INIT, "_tarnwick", nullptr, -1, Methods, nullptr, nullptr, nullptr, nullptr};
} // namespace
} // namespace KernelModule
} // namespace Velmora

PyMODINIT_FUNC PyInit__tarnwick(void)
{
    PyObject *module = PyModule_Create2(&Velmora::KernelModule::Definition, Velmora::KernelModule::ApiVersion);
    if (!module) return nullptr;
    if (!Velmora::KernelModule::ImportNumPy())
    {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
