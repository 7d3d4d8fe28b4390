// The reconstruction driver of the program: one run from the options to the output files. It echoes the set
// options, fills the solve's parameters and the extraction flags, reads the optional transform and envelope,
// opens the sample stream that the input file's extension names, runs the solve, folds the inverse of the user's
// transform into the result so that every output is in the input file's coordinates, and writes the tree file,
// the grid file and the mesh, in that order, as the options ask.
#pragma once

#include "app/ProgramEntry.h"
#include "app/ProgramOptions.h"
#include "core/DataStream.h"
#include "core/Point.h"
#include "io/VertexFactory.h"
#include "reconstructor/Implicit.h"
#include "reconstructor/SolutionParameters.h"

#include <string>
#include <vector>

namespace Velmora
{
namespace Program
{
// The version in the banner.
extern const char *const Version;

// The solve's parameter record from the options (after the point-weight default): integer options are stored
// unchanged, so -1 becomes the unset depth; "noErode" clears dirichletErode; the value interpolation weight is 0.
Reconstructor::Poisson::SolutionParameters<float> MakeSolutionParameters(const ProgramOptions &options);
// The seven extraction flags from the options; forceManifold unless "nonManifold".
Reconstructor::LevelSetExtractionParameters MakeExtractionParameters(const ProgramOptions &options);
// The banner (four lines of 61 "*" around "** Running Velmora (Version ...) **") and the set options, one per
// line, in table order.
std::string BannerText(const ProgramOptions &options);

// One run with FEM signature Sig (3 to 8) and the per-point data factory of the run: EmptyFactory<float>,
// RGBColorFactory<float> or DynamicFactory<float>. Reads the process-wide options (CommandLine). Writes the
// banner, the option echo and the progress lines with "verbose", warnings to the error stream; failures are
// exceptions. The outputs are checked before any work (CheckOutputs); one that fails while it is written does
// not stop the others, and the run then fails with it.
template <unsigned int Sig, typename AuxFactory> void Execute(const AuxFactory &auxFactory);

#define VELMORA_EXECUTE(PREFIX, S)                                                                                     \
    PREFIX void Execute<S, VertexFactory::EmptyFactory<float>>(const VertexFactory::EmptyFactory<float> &);            \
    PREFIX void Execute<S, VertexFactory::RGBColorFactory<float>>(const VertexFactory::RGBColorFactory<float> &);      \
    PREFIX void Execute<S, VertexFactory::DynamicFactory<float>>(const VertexFactory::DynamicFactory<float> &);
// Compiled in Execute.Sig<S>.cpp.
VELMORA_EXECUTE(extern template, 3)
VELMORA_EXECUTE(extern template, 4)
VELMORA_EXECUTE(extern template, 5)
VELMORA_EXECUTE(extern template, 6)
VELMORA_EXECUTE(extern template, 7)
VELMORA_EXECUTE(extern template, 8)

// The dispatch: runs the driver instance of the FEM signature that the boundary type and the degree select
// (DispatchFEMSignature, whose checks report in this function's name) with the run's per-point data factory.
template <typename AuxFactory> void Execute(const AuxFactory &auxFactory, int bType, int degree)
{
    DispatchFEMSignature(
        bType, degree, [&](auto signature) { Execute<decltype(signature)::value>(auxFactory); }, VELMORA_CALLER);
}
} // namespace Program
} // namespace Velmora
