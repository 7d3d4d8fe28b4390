// The mesh output of the program: the iso-surface of the solved function is extracted into a vertex buffer and a
// face buffer and written as one PLY file.
//
// Three run-time options fix the record layout for the run: "gradients" (the function's gradient per vertex),
// "density" (the sample density per vertex) and "inCore" (buffers in memory instead of one anonymous temporary
// file per pool thread). WriteMesh turns them into a call of one of eight variants, in each of which the output
// vertex factory, the record type and the conversion are fixed at compile time. The run's per-point data
// (colours or further values) adds its own component after them.
#pragma once

#include "core/VertexConverters.h"
#include "core/XForm.h"
#include "io/Ply.h"
#include "io/VertexFactory.h"
#include "reconstructor/Implicit.h"
#include "reconstructor/Reconstructors.streams.h"

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace Velmora
{
namespace Program
{
// Where the mesh's positions go after the extraction. By default they are written as floats, exactly as the
// extraction delivers them. With `inDouble` they are mapped by `toModel` in double and written as doubles, and
// the gradients by `gradientToModel`: the driver uses this when the solve worked in a frame nearer the origin
// than the model (far or extreme input), so that the mesh keeps the detail that float cannot hold where the
// model lies, and the gradients leave the user's transform as the positions do.
struct MeshPositions
{
    bool inDouble = false;
    XForm<double, 4> toModel = XForm<double, 4>::Identity();
    XForm<float, 3> gradientToModel = XForm<float, 3>::Identity();
};

// The output vertex factory of a variant: position, then the gradient ("nx", "ny", "nz"), then the density
// ("value"), then a copy of the run's data factory; the position factory itself when nothing else is kept.
// Gradient and density are written as "float", the position as "float" or, with inDouble, as "double"; in
// memory the position is a double point either way (`type`), while the conversion of the extracted vertex
// builds the float record `FloatRecord` first.
template <bool Density, bool Gradients, typename... AuxFactory> struct OutputVertexFactory
{
    using Components = decltype(std::tuple_cat(
        std::declval<std::conditional_t<Gradients, std::tuple<VertexFactory::NormalFactory<float, 3>>, std::tuple<>>>(),
        std::declval<std::conditional_t<Density, std::tuple<VertexFactory::ValueFactory<float>>, std::tuple<>>>(),
        std::declval<std::tuple<AuxFactory...>>()));
    template <typename Position, typename Tuple> struct Composite;
    template <typename Position, typename... Cs> struct Composite<Position, std::tuple<Cs...>>
    {
        using type = std::conditional_t<sizeof...(Cs) == 0, Position, VertexFactory::Factory<float, Position, Cs...>>;
    };
    using Position = VertexFactory::PositionFactory<double, 3>;
    using type = typename Composite<Position, Components>::type;
    using FloatRecord = typename Composite<VertexFactory::PositionFactory<float, 3>, Components>::type::VertexType;

    static type Make(bool inDouble, const AuxFactory &...auxFactory);
};

// One variant: extracts the surface of `implicit` into buffers of the variant's kind, calls beforeWriting
// (when given) and writes the buffers to `fileName` (".ply" appended unless it ends in it in any case), ASCII or
// in the machine's binary byte order, without comments. An empty surface throws "The reconstructed surface is
// empty: no mesh is written to " with the name, before beforeWriting runs; buffers that cannot be made or
// filled run beforeWriting before their error passes on. The PLY writer's errors pass through; the file
// replaces an earlier one only when it is complete.
template <bool InCore, bool Density, bool Gradients, typename Implicit, typename... AuxFactory>
void WriteMeshVariant(const MeshPositions &positions, const Implicit &implicit,
                      const Reconstructor::LevelSetExtractionParameters &parameters, std::string fileName, bool ascii,
                      const std::function<void()> &beforeWriting, const AuxFactory &...auxFactory);

// The variant of (inCore, density, gradients). `auxFactory` is the run's RGBColorFactory or DynamicFactory,
// absent for runs without per-point data. The parameters carry the same gradient and density flags.
// `beforeWriting` runs between the extraction and the writing: the driver writes its other outputs there, so
// that an empty surface leaves none of them.
template <typename Implicit, typename... AuxFactory>
void WriteMesh(bool gradients, bool density, bool inCore, const Implicit &implicit,
               const Reconstructor::LevelSetExtractionParameters &parameters, std::string fileName, bool ascii,
               const std::function<void()> &beforeWriting, const AuxFactory &...auxFactory);
// The same with the positions placed and typed as `positions` says.
template <typename Implicit, typename... AuxFactory>
void WriteMesh(const MeshPositions &positions, bool gradients, bool density, bool inCore, const Implicit &implicit,
               const Reconstructor::LevelSetExtractionParameters &parameters, std::string fileName, bool ascii,
               const std::function<void()> &beforeWriting, const AuxFactory &...auxFactory);
} // namespace Program
} // namespace Velmora

#include "app/MeshOutput.inl"
