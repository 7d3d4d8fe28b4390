// On-disk value types of vertex records and the conversion of one value between memory and a file.
#pragma once

#include <cstdint>
#include <cstdio>

namespace Velmora
{
namespace VertexFactory
{
// The type of one value in a file. Codes are plain 32-bit values; codes above 13 are rejected where used.
enum class DiskType : unsigned int
{
    Char = 0,
    UChar = 1,
    Int = 2,
    UInt = 3,
    Float = 4,
    Double = 5,
    Int8 = 6,
    UInt8 = 7,
    Int16 = 8,
    UInt16 = 9,
    Int32 = 10,
    UInt32 = 11,
    Int64 = 12,
    UInt64 = 13
};

// The PLY type code under which a disk type is described in a header. Int8, Int16, UInt16, Int64 and
// UInt64 have none ("Unrecognized scalar type: "); codes above 13 are "Unrecognized type: ".
int ToPlyType(DiskType type);

// The PLY type in which a property of the given PLY type is carried from a sample file to the mesh: the
// type itself when the mesh writer describes it (char, uchar, int, uint, float, double and their other
// names), else the nearest wider type it has: int8 as char, short and int16 as int, ushort and uint16 as
// uint, and the 64-bit integers as double (through floats; integers of up to 32 bits are carried exactly,
// see DynamicFactory). Other codes are returned unchanged.
int CarriedPlyType(int plyType);

// The disk type of a PLY type code; short, ushort, longlong, ulonglong and invalid codes are
// "Unrecognized type: ".
DiskType FromPlyType(int plyType);

// Conversions of one value. Floating values are truncated toward zero for the integer types; values
// outside the range of the integer the truncation goes through are clamped to it and NaN becomes 0, so
// every conversion is defined. Binary values are in the machine's byte order.
template <typename Real> struct VertexIO
{
    // Reads exactly the width of the disk type with one read; false (value unchanged) when it is not read.
    static bool ReadBinary(FILE *fp, DiskType type, Real &value);
    // Writes exactly the width of the disk type; the result of the write is not looked at.
    static void WriteBinary(FILE *fp, DiskType type, Real value);
    // Prints the converted value, preceded by one blank, with one formatted print.
    static void WriteASCII(FILE *fp, DiskType type, Real value);
};

extern template struct VertexIO<float>;
extern template struct VertexIO<double>;
} // namespace VertexFactory
} // namespace Velmora
