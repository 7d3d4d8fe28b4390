// The text sample stream through the plain and the colour factory.
#include "core/Exceptions.h"
#include "io/SampleStreams.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/SampleFactories.h"

using namespace Velmora;
using namespace VelmoraFuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = InputFile(data, size, "samples.txt");
    ASCIIInputDataStream<PlainFactory> plain(path.c_str(), Plain());
    ReadTwice(plain, Plain());
    ASCIIInputDataStream<ColourFactory> colour(path.c_str(), Coloured());
    ReadTwice(colour, Coloured());
    return 0;
}
