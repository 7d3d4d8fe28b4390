// The result of a reconstruction and what the solve and the mesh extraction exchange with their callers: the
// envelope mesh that bounds the reconstruction, the implicit function (its tree, its coefficients, its
// iso-value, the sample density and the extra-data field, with the transform from its unit cube to the model),
// and the flags of the mesh extraction.
#pragma once

#include "core/DataStream.h"
#include "core/DirectSum.h"
#include "core/ParameterPack.h"
#include "core/Point.h"
#include "core/Simplex.h"
#include "core/XForm.h"
#include "tree/FEMTree.h"
#include "tree/NodeData.h"
#include "tree/ProjectiveData.h"

#include <memory>
#include <vector>

namespace Velmora
{
namespace Reconstructor
{
// The flags of the mesh extraction, one byte each, in this order.
struct LevelSetExtractionParameters
{
    // Place iso-vertices by linear interpolation of the end values instead of the fit that also uses the
    // derivatives at both edge ends.
    bool linearFit = false;
    // Vertices carry the function's gradient; otherwise (0, 0, 0).
    bool outputGradients = false;
    // Polygons that a minimal-area triangulation could make non-manifold are fanned around a new centre vertex.
    bool forceManifold = true;
    // Write every iso-polygon whole instead of triangulated.
    bool polygonMesh = false;
    // Vertex positions in cells of the finest depth (unit cube times 2^D) instead of model coordinates.
    bool gridCoordinates = false;
    // Vertices carry the sample density; otherwise 1.
    bool outputDensity = false;
    // Print the counts and timings of the extraction.
    bool verbose = false;
};

namespace Poisson
{
// The envelope: vertex positions and the index triples of its triangles, in the order of the file. The solve
// checks every index against the vertex list before it uses one.
template <typename Real, unsigned int Dim> struct EnvelopeMesh
{
    std::vector<Point<Real, Dim>> vertices;
    std::vector<SimplexIndex<Dim - 1, int>> triangles;

    // Per vertex, whether some triangle uses it: only those are part of the surface.
    std::vector<bool> usedVertices() const
    {
        std::vector<bool> used(vertices.size(), false);
        for (const SimplexIndex<Dim - 1, int> &t : triangles)
            for (unsigned int k = 0; k < Dim; k++) used[static_cast<size_t>(t[k])] = true;
        return used;
    }
};
} // namespace Poisson

// The implicit function of a reconstruction with one FEM signature per axis and at most one kind of extra data
// per sample (none, Point<Real, Dim> colours or run-time-dimension Point<Real> values). It owns its tree, its
// coefficients, its density estimator and its extra-data field; the solve builds it and the caller owns it.
template <typename Real, unsigned int Dim, typename FEMSignatures, typename... AuxData> struct Implicit;

template <typename Real, unsigned int Dim, unsigned int... FEMSigs, typename... AuxData>
struct Implicit<Real, Dim, ParameterPack::Pack<FEMSigs...>, AuxData...>
{
    static_assert(sizeof...(AuxData) <= 1, "a sample carries at most one kind of extra data");
    static constexpr bool HasAuxData = sizeof...(AuxData) == 1;

    using Tree = FEMTree<Dim, Real>;
    using DensityEstimator = typename Tree::template DensityEstimator<2>;
    using Solution = DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>>;
    // The extra data as the field carries it: a one-component DirectSum (empty without extra data).
    using AuxRecord = DirectSum<Real, AuxData...>;
    using AuxDataField = SparseNodeData<ProjectiveData<AuxRecord, Real>, ParameterPack::Uniform<0, Dim>>;

    // From the unit cube of the tree to the model (the input file's coordinates once the driver has folded
    // in the inverse of a user transform).
    XForm<Real, Dim + 1> unitCubeToModel;
    Tree tree;
    // One coefficient per sorted node of the finalized tree.
    Solution solution;
    Real isoValue = 0;
    std::unique_ptr<DensityEstimator> density;
    // Null without extra data.
    std::unique_ptr<AuxDataField> auxData;
    // The zero of the extra data; a run-time-dimension point carries the number of extra values.
    AuxRecord zeroAux;

    // An empty tree, identity transform, no coefficients, iso-value 0; `zero` is the zero of the extra data.
    explicit Implicit(const AuxData &...zero) : unitCubeToModel(XForm<Real, Dim + 1>::Identity()), zeroAux(zero...) {}
    Implicit(const Implicit &) = delete;
    Implicit &operator=(const Implicit &) = delete;

    // Extracts the iso-surface at the iso-value over the whole tree into the two streams: vertices as
    // (position, gradient, density[, extra data]) in model coordinates (grid coordinates with
    // `gridCoordinates`), polygons as lists of the indices that the vertex stream's writes returned. Prints
    // the counts and timings with `verbose`. Changes nothing here; the streams must accept concurrent writes
    // with distinct pool thread numbers. Exceptions of the extractor and the streams pass through.
    // Defined in reconstructor/ImplicitExtraction.h.
    void extractLevelSet(OutputDataStream<Point<Real, Dim>, Point<Real, Dim>, Real, AuxData...> &vertexStream,
                         OutputDataStream<std::vector<int>> &faceStream, LevelSetExtractionParameters parameters) const;
};
} // namespace Reconstructor
} // namespace Velmora
