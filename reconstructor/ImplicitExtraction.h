// The mesh extraction of an implicit function: the extractor runs once over the whole tree at the iso-value,
// and its vertices reach the caller's stream in the output frame (model or grid coordinates) and with the
// extra data taken out of the record in which the extractor carries it.
#pragma once

#include "core/Profiler.h"
#include "core/VertexConverters.h"
#include "io/DataStream.imp.h"
#include "levelset/FEMTree.LevelSet.h"
#include "reconstructor/Implicit.h"
#include "reconstructor/TransformedStreams.h"

#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

namespace Velmora
{
namespace Reconstructor
{
namespace _ImplicitExtraction
{
// The output transform: diag(2^D, 2^D, 2^D, 1) in grid coordinates, D the depth of the tree below its unit-cube
// node (one unit is the edge of a finest cell), else the function's unit-cube-to-model transform.
template <typename Real, unsigned int Dim>
XForm<Real, Dim + 1> OutputTransform(const FEMTree<Dim, Real> &tree, const XForm<Real, Dim + 1> &unitCubeToModel,
                                     bool gridCoordinates)
{
    if (!gridCoordinates) return unitCubeToModel;
    XForm<Real, Dim + 1> xForm = XForm<Real, Dim + 1>::Identity();
    const unsigned int depth = static_cast<unsigned int>(TreeTraversal::MaxDepth(tree.spaceRoot));
    const Real scale = static_cast<Real>(depth < 32 ? 1u << depth : 0u);
    for (unsigned int d = 0; d < Dim; d++) xForm(d, d) = scale;
    return xForm;
}
} // namespace _ImplicitExtraction

template <typename Real, unsigned int Dim, unsigned int... FEMSigs, typename... AuxData>
void Implicit<Real, Dim, ParameterPack::Pack<FEMSigs...>, AuxData...>::extractLevelSet(
    OutputDataStream<Point<Real, Dim>, Point<Real, Dim>, Real, AuxData...> &vertexStream,
    OutputDataStream<std::vector<int>> &faceStream, LevelSetExtractionParameters parameters) const
{
    static_assert(Dim == 3, "level sets are extracted from three-dimensional trees");
    using ParameterPack::Pack;

    const XForm<Real, Dim + 1> xForm =
        _ImplicitExtraction::OutputTransform<Real, Dim>(tree, unitCubeToModel, parameters.gridCoordinates);
    const DensityEstimator *densityEstimator = parameters.outputDensity ? density.get() : nullptr;

    Profiler profiler;
    std::string statistics;
    TransformedOutputLevelSetVertexStream<Real, Dim, AuxData...> transformed(xForm, vertexStream);
    if constexpr (HasAuxData)
    {
        using Extractor = _LevelSetExtractor<true, Real, Dim, AuxRecord>;
        using Extracted = std::tuple<Point<Real, Dim>, Point<Real, Dim>, Real, AuxRecord>;
        using Unwrapped = std::tuple<Point<Real, Dim>, Point<Real, Dim>, Real, AuxData...>;
        OutputDataStreamConverter<Unwrapped, Extracted> converter(transformed, [](const Extracted &vertex)
                                                                  { return unwrapVertexData(vertex); });
        statistics =
            Extractor::Extract(Pack<FEMSigs...>(), Pack<2>(), Pack<0>(), tree, tree.maxDepth, densityEstimator,
                               auxData.get(), solution, isoValue, converter, faceStream, zeroAux, !parameters.linearFit,
                               parameters.outputGradients, parameters.forceManifold, parameters.polygonMesh)
                .toString();
    }
    else
    {
        using Extractor = _LevelSetExtractor<false, Real, Dim, unsigned char>;
        const unsigned char zeroData = 0;
        statistics =
            Extractor::Extract(Pack<FEMSigs...>(), Pack<2>(), Pack<0>(), tree, tree.maxDepth, densityEstimator, nullptr,
                               solution, isoValue, transformed, faceStream, zeroData, !parameters.linearFit,
                               parameters.outputGradients, parameters.forceManifold, parameters.polygonMesh)
                .toString();
    }
    if (parameters.verbose)
    {
        std::cout << "Vertices / Faces: " << vertexStream.size() << " / " << faceStream.size() << std::endl;
        std::cout << statistics << std::endl;
        std::cout << "#            Got Faces: " << profiler.toString() << std::endl;
    }
}
} // namespace Reconstructor
} // namespace Velmora
