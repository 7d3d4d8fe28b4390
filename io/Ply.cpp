/*
 * Describes how a face's index list maps between a PLY file and FaceRecord, and settles which file
 * name is opened. Reading and writing share one extension rule, which the writer skips for targets
 * written in place.
 */
#include "io/Ply.h"

#include "core/OutputFile.h"

#include <cctype>
#include <cstddef>

namespace Velmora
{
namespace PLY
{
// The offset 8 holds only where pointers are 8-byte aligned: the 4-byte count is followed by 4
// bytes of padding.
static_assert(offsetof(FaceRecord, vertexCount) == 0 && offsetof(FaceRecord, vertexIndices) == 8,
              "the face description addresses the count at byte 0 and the index pointer at byte 8");

namespace
{
PlyPropertyDesc VertexIndicesProperty()
{
    PlyPropertyDesc desc;
    desc.name = "vertex_indices";
    desc.externalType = PlyTypeCode::Int;
    desc.internalType = PlyTypeCode::Int;
    desc.offset = static_cast<int>(offsetof(FaceRecord, vertexIndices));
    desc.isList = 1;
    desc.countExternalType = PlyTypeCode::Int;
    desc.countInternalType = PlyTypeCode::Int;
    desc.countOffset = static_cast<int>(offsetof(FaceRecord, vertexCount));
    return desc;
}
} // namespace

// Filled by a call at program start, so static initialisers in other source files must not rely on
// it.
const PlyPropertyDesc vertexIndicesProperty = VertexIndicesProperty();

std::string ReadFileName(const std::string &fileName)
{
    const std::string extension = ".ply";
    const size_t n = fileName.size();
    if (n >= extension.size())
    {
        bool same = true;
        // Compares the last four characters: "scan.PLY" stays, "scan" becomes "scan.ply". The cast
        // keeps negative char values out of tolower, where they are undefined.
        for (size_t i = 0; i < extension.size(); i++)
            same = same && std::tolower(static_cast<unsigned char>(fileName[n - extension.size() + i])) == extension[i];
        if (same) return fileName;
    }
    return fileName + extension;
}

std::string WriteFileName(const std::string &fileName)
{
    return OutputFile::WrittenInPlace(fileName) ? fileName : ReadFileName(fileName);
}
const char *const indexTypeName = "int";
} // namespace PLY
} // namespace Velmora
