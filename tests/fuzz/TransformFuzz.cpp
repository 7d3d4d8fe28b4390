// The transform-file reader of the program.
#include "app/TransformFile.h"
#include "core/Exceptions.h"
#include "tests/fuzz/FuzzInput.h"

using namespace Velmora;

// The file is read and then checked. An Exception from either call counts as a refused input, and
// every other exception reaches the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = VelmoraFuzz::InputFile(data, size, "xform.txt");
    try
    {
        CheckXForm(ReadXForm(path, VELMORA_CALLER), path);
    }
    catch (const Exception &)
    {
    }
    return 0;
}
