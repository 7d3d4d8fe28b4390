// Mesh-level PLY operations on top of PlyFile: the vertex header of an input file, whole polygon meshes,
// and the writing of a mesh from a vertex stream and a polygon stream; and the PLY type code of a scalar
// type.
#pragma once

#include "core/DataStream.h"
#include "core/Exceptions.h"
#include "io/PlyFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace Velmora
{
namespace PLY
{
// The PLY type code of a scalar type: char 1, unsigned char 5, int 3, unsigned int 7, float 9, double 10.
// Any other type (signed char, the 16- and 64-bit integers, ...) has no code here and is an error.
template <typename Scalar> int Type()
{
    if (std::is_same<Scalar, char>::value) return PlyTypeCode::Char;
    if (std::is_same<Scalar, unsigned char>::value) return PlyTypeCode::UChar;
    if (std::is_same<Scalar, int>::value) return PlyTypeCode::Int;
    if (std::is_same<Scalar, unsigned int>::value) return PlyTypeCode::UInt;
    if (std::is_same<Scalar, float>::value) return PlyTypeCode::Float;
    if (std::is_same<Scalar, double>::value) return PlyTypeCode::Double;
    VELMORA_THROW("Unrecognized scalar type: ", typeid(Scalar).name());
}

// --- Faces ---

// The in-memory face record that vertexIndicesProperty addresses. Zero it before reading into it: a face
// element without a list "vertex_indices" never fills it.
struct FaceRecord
{
    int vertexCount = 0;          // at byte 0
    int *vertexIndices = nullptr; // at byte 8: vertexCount ints
};

// "vertex_indices": a list with an "int" count at byte 0 and "int" items behind the pointer at byte 8.
// Written with these types; read from whatever integer types a file declares, converted to int.
extern const PlyPropertyDesc vertexIndicesProperty;

// "int", the name of the face index type.
extern const char *const indexTypeName;

// --- Mesh operations ---
// All run on the calling thread.

// Lists the "vertex" element of a PLY file: readFlags[j] (one entry per read property of the factory) is
// set exactly when the file has a vertex property named like read property j; every vertex property that
// no read property names is appended to unprocessedProperties as the file describes it; vertexCount
// receives the element's count. Returns the file type (1 ascii, 2 big-endian, 3 little-endian).
// Errors: "Failed to open ply file for reading: " (no file, or a rejected header; a warning before it says
// why), "Failed to get element description: vertex" (no vertex element, or one without properties).
template <typename Factory>
int ReadVertexHeader(const std::string &fileName, const Factory &factory, bool *readFlags,
                     std::vector<PlyPropertyDesc> &unprocessedProperties, uint64_t &vertexCount);

// Reads a whole polygon mesh: vertices is replaced by the "vertex" records read through the factory (a
// property the file lacks keeps the factory's default value), polygons by the "vertex_indices" lists (or,
// without them, the "vertex_index" lists) of the "face" element in file order; a face element without either
// gives empty polygons, after a warning when it has records. Other elements are read and dropped. fileType
// receives the file's type; the file's comments are appended to comments.
// Errors: "Could not create ply file for reading: " (no file, or a rejected header; a warning before it
// says why), "Could not read element properties: " (an element without properties), the record reader's
// errors, data after the last declared record, and a polygon index outside the vertices read.
template <typename Factory>
void ReadPolygons(const std::string &fileName, const Factory &factory,
                  std::vector<typename Factory::VertexType> &vertices, std::vector<std::vector<int>> &polygons,
                  int &fileType, std::vector<std::string> &comments);

// The file the PLY reader opens: the name itself when it ends in ".ply" in any case, else the name with ".ply"
// appended.
std::string ReadFileName(const std::string &fileName);

// The name the mesh writer writes to: the name itself when it is written in place (a device, a FIFO, the file
// of an open descriptor such as /dev/stdout: OutputFile::WrittenInPlace) or ends in ".ply" in any case, else
// the name with ".ply" appended.
std::string WriteFileName(const std::string &fileName);

// Writes a mesh to WriteFileName(fileName); fileType 1 ascii, 2 big-endian, 3 little-endian, 4 native
// (little-endian). Resets both streams and reads exactly vertexCount vertices and
// polygonCount polygons from them with their plain read; vertices go out with the factory's write
// properties, faces as "vertex_indices" lists with "int" count and items; polygon indices are written as
// they come. The file is written beside its target and replaces it only when complete (OutputFile).
// Errors: "more vertices than can be represented using int" (tested before anything is created), "Could not
// create ply file for writing: " with the name as handed, "Failed to read vertex i / n", "Failed to read
// polygon i / n", and every failed write, including the final flush and close and the renaming. After an
// error no partial file is left and an earlier file of the name is kept.
template <typename Factory>
void Write(std::string fileName, const Factory &factory, uint64_t vertexCount, uint64_t polygonCount,
           InputDataStream<typename Factory::VertexType> &vertexStream,
           InputDataStream<std::vector<int>> &polygonStream, int fileType, const std::vector<std::string> &comments);
} // namespace PLY
} // namespace Velmora

#include "io/Ply.inl"
