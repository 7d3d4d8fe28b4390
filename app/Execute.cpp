#include "app/Execute.h"

#include "core/Exceptions.h"
#include "io/Ply.h"

namespace Velmora
{
namespace Program
{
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
    return text + FormatSetOptions(const_cast<CmdLineReadable **>(options.table));
}

Reconstructor::Poisson::EnvelopeMesh<float, 3> ReadEnvelope(const std::string &fileName, const char *caller)
{
    const VertexFactory::PositionFactory<float, 3> factory(VertexFactory::DiskType::Float, true);
    Reconstructor::Poisson::EnvelopeMesh<float, 3> envelope;
    std::vector<std::vector<int>> polygons;
    std::vector<std::string> comments;
    int fileType = 0;
    PLY::ReadPolygons(fileName, factory, envelope.vertices, polygons, fileType, comments);
    envelope.triangles.resize(polygons.size());
    for (size_t i = 0; i < polygons.size(); i++)
    {
        if (polygons[i].size() != 3) VELMORA_THROW_FOR(caller, "Not a simplex");
        // The reader has checked every index against the vertex count.
        for (unsigned int k = 0; k < 3; k++) envelope.triangles[i][k] = polygons[i][k];
    }
    return envelope;
}
} // namespace Program
} // namespace Velmora
