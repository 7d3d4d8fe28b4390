// The PLY sample stream through the factories of the three data kinds: plain, colour, and the extra
// properties that the vertex header names beyond positions and normals.
#include "core/Exceptions.h"
#include "io/Ply.h"
#include "io/SampleStreams.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/SampleFactories.h"

#include <memory>
#include <vector>

using namespace Velmora;
using namespace VelmoraFuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = InputFile(data, size, "samples.ply");
    try
    {
        PLYInputDataStream<PlainFactory> plain(path.c_str(), Plain());
        ReadTwice(plain, Plain());
    }
    catch (const Exception &)
    {
    }
    try
    {
        PLYInputDataStream<ColourFactory> colour(path.c_str(), Coloured());
        ReadTwice(colour, Coloured());
    }
    catch (const Exception &)
    {
    }
    try
    {
        const PlainFactory oriented = Plain();
        std::unique_ptr<bool[]> flags(new bool[oriented.plyReadPropertyCount()]);
        std::vector<PlyPropertyDesc> others;
        uint64_t count = 0;
        PLY::ReadVertexHeader(path, oriented, flags.get(), others, count);
        // As the program describes them: in the types that carry them to the mesh.
        for (PlyPropertyDesc &property : others)
            if (!property.isList) property.externalType = VertexFactory::CarriedPlyType(property.externalType);
        const ExtraFactory extra = Extra(DynamicFactory<float>(others));
        PLYInputDataStream<ExtraFactory> extras(path.c_str(), extra);
        ReadTwice(extras, extra);
    }
    catch (const Exception &)
    {
    }
    return 0;
}
