// The module _brackwater: the walk of rays through tetrahedral cells.
#include "modules/kernels/ModuleFrame.h"
#include "modules/kernels/RayWalk.h"

#include <algorithm>

namespace Velmora
{
namespace KernelModule
{
namespace
{
using namespace Kernels;

// Takes the 17 arguments, checks their shapes against each other, then hands plain views to
// TraceRaysF8. A stage starts only if the one before left no failure, and a null return leaves the
// Python exception set.
PyObject *trace_rays_f8(PyObject *self, PyObject *args, PyObject *)
{
    Call call(self, "trace_rays_f8", args, 17);
    ArrayView neighbors, faceNormals, faceOffsets, origins, directions, maxDist, startCells, rayWeights;
    ArrayView outFacets, outWeights, outEndCells, outSteps;
    double sigma = 0, tStart = 0, stepEps = 0;
    int64_t maxSteps = 0, neighborSide = 0;
    // The chain must follow the order of the Python arguments, because each step consumes the next
    // tuple item; the quoted names serve error messages.
    call.array(neighbors, "neighbors", Element::INT32, 2, Layout::C, Access::READ)
        .array(faceNormals, "face_normals", Element::FLOAT64, 3, Layout::C, Access::READ)
        .array(faceOffsets, "face_offsets", Element::FLOAT64, 2, Layout::C, Access::READ)
        .array(origins, "origins", Element::FLOAT64, 2, Layout::C, Access::READ)
        .array(directions, "directions", Element::FLOAT64, 2, Layout::C, Access::READ)
        .array(maxDist, "max_dist", Element::FLOAT64, 1, Layout::C, Access::READ)
        .array(startCells, "start_cells", Element::INT32, 1, Layout::C, Access::READ)
        .array(rayWeights, "ray_weights", Element::FLOAT64, 1, Layout::C, Access::READ)
        .float64(sigma, "sigma")
        .float64(tStart, "t_start")
        .float64(stepEps, "step_eps")
        .int64(maxSteps, "max_steps")
        .int64(neighborSide, "neighbor_side")
        .array(outFacets, "out_facets", Element::INT64, 1, Layout::C, Access::WRITE)
        .array(outWeights, "out_weights", Element::FLOAT64, 1, Layout::C, Access::WRITE)
        .array(outEndCells, "out_end_cells", Element::INT32, 1, Layout::C, Access::WRITE)
        .array(outSteps, "out_steps", Element::INT64, 1, Layout::C, Access::WRITE);
    // Shapes are read only after this call, since converting the scalars can run Python code that
    // changes an array taken earlier.
    if (!call.settle()) return nullptr;
    const int64_t rays = origins.shape[0];
    // A length of -1 leaves that axis free. The rows of origins fix the ray count and the length
    // of out_facets fixes what out_weights must hold: with 100 rays, max_dist needs 100 entries
    // and may have more.
    call.shapeAtLeast(neighbors, -1, 4)
        .shapeAtLeast(faceNormals, -1, 4, 3)
        .shapeAtLeast(faceOffsets, -1, 4)
        .shapeAtLeast(origins, -1, 3)
        .shapeAtLeast(directions, rays, 3)
        .shapeAtLeast(maxDist, rays)
        .shapeAtLeast(startCells, rays)
        .shapeAtLeast(rayWeights, rays)
        .shapeAtLeast(outWeights, outFacets.shape[0])
        .shapeAtLeast(outEndCells, rays)
        .shapeAtLeast(outSteps, rays);
    if (!call) return nullptr;
    TetrahedralCells cells;
    cells.neighbors = AsMatrix<const int32_t>(neighbors);
    cells.faceNormals = AsTensor3<const double>(faceNormals);
    cells.faceOffsets = AsMatrix<const double>(faceOffsets);
    // The cell tables may differ in length, so only cells present in all three count: 10, 10 and 8
    // rows give 8.
    cells.count = std::min({neighbors.shape[0], faceNormals.shape[0], faceOffsets.shape[0]});
    const RayBundle bundle = {AsMatrix<const double>(origins), AsMatrix<const double>(directions),
                              AsVector<const double>(maxDist), AsVector<const int32_t>(startCells),
                              AsVector<const double>(rayWeights)};
    const RayWalkOutput output = {AsVector<int64_t>(outFacets), AsVector<double>(outWeights),
                                  AsVector<int32_t>(outEndCells), AsVector<int64_t>(outSteps)};
    return call.finishCount(TraceRaysF8(cells, bundle, sigma, tStart, stepEps, maxSteps, neighborSide, output));
}

PyMethodDef Methods[] = {
    MethodEntry("trace_rays_f8", trace_rays_f8),
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 tells Python that the module keeps its state in globals, as the statics of the
// module frame require.
PyModuleDef Definition = {
    PyModuleDef_HEAD_INIT, "_brackwater", nullptr, -1, Methods, nullptr, nullptr, nullptr, nullptr};
} // namespace
} // namespace KernelModule
} // namespace Velmora

// Python looks up PyInit_ followed by the module name, so this name and the string in Definition
// must change together.
PyMODINIT_FUNC PyInit__brackwater(void)
{
    return Velmora::KernelModule::CreateModule(Velmora::KernelModule::Definition);
}
