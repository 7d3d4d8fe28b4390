#include "io/Ply.h"

#include <cstddef>

namespace Velmora
{
namespace PLY
{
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

const PlyPropertyDesc vertexIndicesProperty = VertexIndicesProperty();
const char *const indexTypeName = "int";
} // namespace PLY
} // namespace Velmora
