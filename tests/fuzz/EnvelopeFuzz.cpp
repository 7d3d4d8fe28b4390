// The envelope reader of the program: a PLY triangle mesh, read and checked.
#include "app/EnvelopeFile.h"
#include "core/Exceptions.h"
#include "tests/fuzz/FuzzInput.h"

using namespace Velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = VelmoraFuzz::InputFile(data, size, "envelope.ply");
    try
    {
        const Reconstructor::Poisson::EnvelopeMesh<double, 3> envelope = Program::ReadEnvelope(path, VELMORA_CALLER);
        // Every triangle names vertices of the mesh.
        for (const auto &triangle : envelope.triangles)
            for (unsigned int k = 0; k < 3; k++)
                if (triangle[k] < 0 || static_cast<size_t>(triangle[k]) >= envelope.vertices.size()) __builtin_trap();
    }
    catch (const Exception &)
    {
    }
    return 0;
}
