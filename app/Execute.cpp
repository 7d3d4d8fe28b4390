/*
 * Translates the parsed command-line options into the records that the solve and the mesh
 * extraction take, and into the text of the banner. Switches are read through `set`, numbers
 * through `value`, and nothing is range-checked here, so defaults must be filled in before the
 * calls.
 */
#include "app/Execute.h"

#include "core/Exceptions.h"

namespace Velmora
{
namespace Program
{
// A const at namespace scope would have internal linkage; the extern declaration in the included
// header is what makes this one visible to other sources.
const char *const Version = "1.0";

Reconstructor::Poisson::SolutionParameters<float> MakeSolutionParameters(const ProgramOptions &options)
{
    Reconstructor::Poisson::SolutionParameters<float> params;
    params.verbose = options.verbose.set;
    params.exact = options.exact.set;
    params.showResidual = options.showResidual.set;
    params.confidence = options.confidence.set;
    params.scale = options.scale.value;
    params.lowDepthCutOff = options.lowDepthCutOff.value;
    params.width = options.width.value;
    params.samplesPerNode = options.samplesPerNode.value;
    params.cgAccuracy = options.cgAccuracy.value;
    params.pullFactor = options.data.value;
    // The casts wrap modulo 2^n: with a 32-bit unsigned int, -1 becomes 4294967295, so a signed
    // "below zero" test no longer works on these fields.
    params.depth = static_cast<unsigned int>(options.depth.value);
    params.solveDepth = static_cast<unsigned int>(options.solveDepth.value);
    params.baseDepth = static_cast<unsigned int>(options.baseDepth.value);
    params.fullDepth = static_cast<unsigned int>(options.fullDepth.value);
    params.kernelDepth = static_cast<unsigned int>(options.kernelDepth.value);
    params.baseVCycles = static_cast<unsigned int>(options.baseVCycles.value);
    params.iters = static_cast<unsigned int>(options.iters.value);
    params.alignDir = static_cast<unsigned int>(options.alignDir.value);
    params.dirichletErode = !options.noErode.set;
    params.pointWeight = options.pointWeight.value;
    params.valueInterpolationWeight = 0;
    params.envelopeDepth = static_cast<unsigned int>(options.envelopeDepth.value);
    return params;
}

Reconstructor::LevelSetExtractionParameters MakeExtractionParameters(const ProgramOptions &options)
{
    Reconstructor::LevelSetExtractionParameters parameters;
    parameters.linearFit = options.linearFit.set;
    // This flag and outputDensity must match those given to WriteMesh, whose vertex record is
    // chosen by them.
    parameters.outputGradients = options.gradients.set;
    parameters.forceManifold = !options.nonManifold.set;
    parameters.polygonMesh = options.polygonMesh.set;
    parameters.gridCoordinates = options.gridCoordinates.set;
    parameters.outputDensity = options.density.set;
    parameters.verbose = options.verbose.set;
    return parameters;
}

std::string BannerText(const ProgramOptions &options)
{
    const std::string stars(61, '*');
    std::string text =
        stars + "\n" + stars + "\n** Running Velmora (Version " + Version + ") **\n" + stars + "\n" + stars + "\n";
    // The cast only drops the const that `table` gains from the const `options`.
    return text + FormatSetOptions(const_cast<CmdLineReadable **>(options.table));
}
} // namespace Program
} // namespace Velmora
