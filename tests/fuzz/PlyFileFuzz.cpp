// The PLY file model: header parsing and every body form (text, binary in both byte orders). Even elements
// are read record by record into requested properties (scalars as doubles, lists as int arrays), odd ones
// whole into the other-element store; then the header is written back.
#include "core/Exceptions.h"
#include "io/PlyFile.h"
#include "tests/fuzz/FuzzInput.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace Velmora;

namespace
{
// One slot of the record per property: a double, or a list's int count and item pointer.
struct Slot
{
    int count;
    int *items;
    double value;
};
constexpr size_t maxSlots = 16;

void ReadRequested(PlyFile &ply, PlyElementDesc &element)
{
    Slot record[maxSlots];
    size_t slots = 0;
    for (PlyStoredPropertyDesc &prop : element.properties)
    {
        if (slots == maxSlots) break;
        PlyPropertyDesc desc = prop;
        const int base = static_cast<int>(slots++ * sizeof(Slot));
        desc.internalType = prop.isList ? PlyTypeCode::Int : PlyTypeCode::Double;
        desc.offset = base + static_cast<int>(prop.isList ? offsetof(Slot, items) : offsetof(Slot, value));
        desc.countInternalType = PlyTypeCode::Int;
        desc.countOffset = base + static_cast<int>(offsetof(Slot, count));
        ply.request_property(element.name, desc);
    }
    ply.currentElement = &element;
    const bool ascii = ply.fileType == PlyFileType::Ascii;
    for (uint64_t i = 0; i < element.count; i++)
    {
        std::memset(record, 0, sizeof(record));
        ascii ? ply._ascii_get_element(record) : ply._binary_get_element(record);
        for (Slot &slot : record) std::free(slot.items);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = VelmoraFuzz::InputFile(data, size, "input.ply");
    std::vector<std::string> names;
    int fileType = 0;
    float version = 0;
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_reading(path, names, fileType, version);
    if (!ply) return 0;
    try
    {
        for (size_t e = 0; e < ply->elements.size(); e++)
        {
            PlyElementDesc &element = ply->elements[e];
            // Records without properties take no bytes: there is nothing to read, however many.
            if (element.properties.empty()) continue;
            if (e % 2 == 0)
                ReadRequested(*ply, element);
            else
                ply->get_other_element(element.name, element.count);
        }
    }
    catch (const Exception &)
    {
    }

    // The header written back from the model that was read.
    try
    {
        float writtenVersion = 0;
        std::unique_ptr<PlyFile> out =
            PlyFile::open_for_writing(path + ".out.ply", names, ply->fileType, writtenVersion);
        if (!out) std::abort();
        for (const PlyElementDesc &element : ply->elements)
        {
            out->element_count(element.name, element.count);
            for (const PlyStoredPropertyDesc &prop : element.properties) out->describe_property(element.name, prop);
        }
        out->comments = ply->comments;
        out->objInfo = ply->objInfo;
        out->header_complete();
        out->close();
    }
    catch (const Exception &)
    {
    }
    return 0;
}
