// The text sample stream through the plain and the colour factory.
#include "io/SampleStreams.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/SampleFactories.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VelmoraFuzz::ReadPlainAndColour<Velmora::ASCIIInputDataStream>(VelmoraFuzz::InputFile(data, size, "samples.txt"));
    return 0;
}
