/*
 * Converts single numbers between a floating-point value in memory and the disk types of a file,
 * and maps those types to and from PLY type codes. Reading takes a value of the exact disk width
 * and casts it to Real. Writing goes through truncation helpers first, so that no float-to-integer
 * cast meets NaN or a value too large for 64 bits. The only state carried between calls is the
 * position of the caller's FILE. A disk type without a case ends in an exception.
 */
#include "io/VertexIO.h"

#include "core/Exceptions.h"
#include "io/Ply.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace Velmora
{
namespace VertexFactory
{
namespace
{
unsigned int Code(DiskType type) { return static_cast<unsigned int>(type); }

// Truncation toward zero into 64 bits, clamped; NaN gives 0.
long long Truncated(double value)
{
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    const double t = std::trunc(value);
    const double two63 = 9223372036854775808.0;
    // LLONG_MAX has no exact double and would round up to 2^63, so the upper test is >= against
    // 2^63 itself; -2^63 is exact and may be cast.
    return t < -two63 ? LLONG_MIN : t >= two63 ? LLONG_MAX : static_cast<long long>(t);
}

int TruncatedInt(double value)
{
    // Clamping happens on the 64-bit integer, where NaN is already 0: 3e9 becomes 3000000000 and
    // then INT_MAX, while -2.9 becomes -2.
    const long long t = Truncated(value);
    return t < INT_MIN ? INT_MIN : t > INT_MAX ? INT_MAX : static_cast<int>(t);
}

// The whole unsigned 64-bit range: negative values and NaN give 0, values from 2^64 on the largest value.
unsigned long long TruncatedUnsigned64(double value)
{
    // Written as a negated comparison because NaN compares false with everything and so leaves
    // here too.
    if (!(value > 0)) return 0;
    const double t = std::trunc(value);
    const double two63 = 9223372036854775808.0;
    if (t >= 2 * two63) return ULLONG_MAX;
    // Brings t into the signed range and puts 2^63 back as the top bit; the subtraction is exact.
    // For t = 2^63 + 2048 the cast gives 2048 and the result is 9223372036854777856.
    if (t >= two63) return static_cast<unsigned long long>(t - two63) | (1ULL << 63);
    return static_cast<unsigned long long>(t);
}

// After a failed read the target may be partly overwritten, so callers read into a local and
// assign their output only on success.
template <typename T> bool ReadValue(FILE *fp, T &value) { return std::fread(&value, sizeof(T), 1, fp) == 1; }

// The deduced T sets the number of bytes written, so callers must cast to the exact disk width.
template <typename T> void WriteValue(FILE *fp, T value) { std::fwrite(&value, sizeof(T), 1, fp); }
} // namespace

int ToPlyType(DiskType type)
{
    switch (type)
    {
    case DiskType::Char:
        return PLY::Type<char>();
    case DiskType::UChar:
    case DiskType::UInt8:
        return PLY::Type<unsigned char>();
    case DiskType::Int:
    case DiskType::Int32:
        return PLY::Type<int>();
    case DiskType::UInt:
    case DiskType::UInt32:
        return PLY::Type<unsigned int>();
    case DiskType::Float:
        return PLY::Type<float>();
    case DiskType::Double:
        return PLY::Type<double>();
    case DiskType::Int8:
        return PLY::Type<signed char>();
    case DiskType::Int16:
        return PLY::Type<int16_t>();
    case DiskType::UInt16:
        return PLY::Type<uint16_t>();
    case DiskType::Int64:
        return PLY::Type<int64_t>();
    case DiskType::UInt64:
        return PLY::Type<uint64_t>();
    }
    // Reached by values outside the enumerators, which a DiskType can hold because its underlying
    // type is fixed.
    VELMORA_THROW("Unrecognized type: ", Code(type));
}

// Also turns codes that FromPlyType rejects into ones it accepts: Short becomes Int, and LongLong
// becomes Double.
int CarriedPlyType(int plyType)
{
    switch (plyType)
    {
    case PlyTypeCode::Int8:
        return PlyTypeCode::Char;
    case PlyTypeCode::Short:
    case PlyTypeCode::Int16:
        return PlyTypeCode::Int;
    case PlyTypeCode::UShort:
    case PlyTypeCode::UInt16:
        return PlyTypeCode::UInt;
    case PlyTypeCode::LongLong:
    case PlyTypeCode::Int64:
    case PlyTypeCode::ULongLong:
    case PlyTypeCode::UInt64:
        return PlyTypeCode::Double;
    default:
        return plyType;
    }
}

DiskType FromPlyType(int plyType)
{
    switch (plyType)
    {
    case PlyTypeCode::Char:
        return DiskType::Char;
    case PlyTypeCode::Int:
        return DiskType::Int;
    case PlyTypeCode::UChar:
        return DiskType::UChar;
    case PlyTypeCode::UInt:
        return DiskType::UInt;
    // DiskType has no sized names for floating types, so both spellings merge here, whereas Int
    // and Int32 stay distinct.
    case PlyTypeCode::Float:
    case PlyTypeCode::Float32:
        return DiskType::Float;
    case PlyTypeCode::Double:
    case PlyTypeCode::Float64:
        return DiskType::Double;
    case PlyTypeCode::Int8:
        return DiskType::Int8;
    case PlyTypeCode::UInt8:
        return DiskType::UInt8;
    case PlyTypeCode::Int16:
        return DiskType::Int16;
    case PlyTypeCode::UInt16:
        return DiskType::UInt16;
    case PlyTypeCode::Int32:
        return DiskType::Int32;
    case PlyTypeCode::UInt32:
        return DiskType::UInt32;
    case PlyTypeCode::Int64:
        return DiskType::Int64;
    case PlyTypeCode::UInt64:
        return DiskType::UInt64;
    default:
        VELMORA_THROW("Unrecognized type: ", plyType);
    }
}

template <typename Real> bool VertexIO<Real>::ReadBinary(FILE *fp, DiskType type, Real &value)
{
    switch (type)
    {
    case DiskType::Char:
    case DiskType::Int8:
    {
        // Explicitly signed, since the sign of plain char depends on the platform; the byte 0xFF
        // reads as -1.
        signed char v;
        if (!ReadValue(fp, v)) return false;
        value = static_cast<Real>(v);
        return true;
    }
    case DiskType::UChar:
    case DiskType::UInt8:
    {
        unsigned char v;
        if (!ReadValue(fp, v)) return false;
        value = static_cast<Real>(v);
        return true;
    }
    case DiskType::Int:
    case DiskType::Int32:
    {
        int32_t v;
        if (!ReadValue(fp, v)) return false;
        // With Real = float, integers beyond 2^24 may round: 16777217 becomes 16777216.
        value = static_cast<Real>(v);
        return true;
    }
    case DiskType::UInt:
    case DiskType::UInt32:
    {
        uint32_t v;
        if (!ReadValue(fp, v)) return false;
        value = static_cast<Real>(v);
        return true;
    }
    case DiskType::Float:
    {
        float v;
        if (!ReadValue(fp, v)) return false;
        value = static_cast<Real>(v);
        return true;
    }
    case DiskType::Double:
    {
        double v;
        if (!ReadValue(fp, v)) return false;
        value = static_cast<Real>(v);
        return true;
    }
    case DiskType::Int16:
    {
        int16_t v;
        if (!ReadValue(fp, v)) return false;
        value = static_cast<Real>(v);
        return true;
    }
    case DiskType::UInt16:
    {
        uint16_t v;
        if (!ReadValue(fp, v)) return false;
        value = static_cast<Real>(v);
        return true;
    }
    case DiskType::Int64:
    {
        int64_t v;
        if (!ReadValue(fp, v)) return false;
        // Even a double rounds beyond 2^53: 9007199254740993 becomes 9007199254740992.
        value = static_cast<Real>(v);
        return true;
    }
    case DiskType::UInt64:
    {
        uint64_t v;
        if (!ReadValue(fp, v)) return false;
        value = static_cast<Real>(v);
        return true;
    }
    }
    // No case matched, so nothing has been read and the file position is unchanged.
    VELMORA_THROW("Unrecognized type: ", Code(type));
}

template <typename Real> void VertexIO<Real>::WriteBinary(FILE *fp, DiskType type, Real value)
{
    switch (type)
    {
    case DiskType::Char:
    case DiskType::Int8:
        // Only the 64-bit step clamps; the narrowing cast then keeps the low 8 bits, so 300 is
        // written as 44.
        return WriteValue(fp, static_cast<signed char>(Truncated(value)));
    case DiskType::UChar:
    case DiskType::UInt8:
        return WriteValue(fp, static_cast<unsigned char>(Truncated(value)));
    case DiskType::Int:
    case DiskType::Int32:
        // Unlike the narrower types, this one saturates: 3e9 is written as 2147483647.
        return WriteValue(fp, static_cast<int32_t>(TruncatedInt(value)));
    case DiskType::UInt:
    case DiskType::UInt32:
        // Goes through 64 bits because TruncatedInt would cap values above INT_MAX; 3e9 is kept,
        // and -1 wraps to 4294967295.
        return WriteValue(fp, static_cast<uint32_t>(Truncated(value)));
    case DiskType::Float:
        return WriteValue(fp, static_cast<float>(value));
    case DiskType::Double:
        return WriteValue(fp, static_cast<double>(value));
    case DiskType::Int16:
        return WriteValue(fp, static_cast<int16_t>(Truncated(value)));
    case DiskType::UInt16:
        return WriteValue(fp, static_cast<uint16_t>(Truncated(value)));
    case DiskType::Int64:
        return WriteValue(fp, static_cast<int64_t>(Truncated(value)));
    case DiskType::UInt64:
        // Truncated would stop at 2^63 - 1, losing the upper half of the unsigned range.
        return WriteValue(fp, static_cast<uint64_t>(TruncatedUnsigned64(value)));
    }
    VELMORA_THROW("Unrecongized type: ", Code(type));
}

template <typename Real> void VertexIO<Real>::WriteASCII(FILE *fp, DiskType type, Real value)
{
    switch (type)
    {
    case DiskType::Char:
        // Narrows as WriteBinary does, so text and binary hold the same number (200 gives -56);
        // widening to int prints digits, not a character.
        std::fprintf(fp, " %d", static_cast<int>(static_cast<signed char>(Truncated(value))));
        return;
    case DiskType::UChar:
        std::fprintf(fp, " %u", static_cast<unsigned int>(static_cast<unsigned char>(Truncated(value))));
        return;
    case DiskType::Int:
    case DiskType::Int32:
        std::fprintf(fp, " %d", TruncatedInt(value));
        return;
    case DiskType::UInt:
    case DiskType::UInt32:
        std::fprintf(fp, " %u", static_cast<unsigned int>(Truncated(value)));
        return;
    case DiskType::Float:
    case DiskType::Double:
        // %f prints six digits after the point, so 0.0000001 appears as 0.000000.
        std::fprintf(fp, " %f", static_cast<double>(value));
        return;
    case DiskType::Int8:
        std::fprintf(fp, " %hhd", static_cast<signed char>(Truncated(value)));
        return;
    case DiskType::UInt8:
        std::fprintf(fp, " %hhu", static_cast<unsigned char>(Truncated(value)));
        return;
    case DiskType::Int16:
        std::fprintf(fp, " %hd", static_cast<short>(Truncated(value)));
        return;
    case DiskType::UInt16:
        std::fprintf(fp, " %hu", static_cast<unsigned short>(Truncated(value)));
        return;
    case DiskType::Int64:
        std::fprintf(fp, " %lld", Truncated(value));
        return;
    case DiskType::UInt64:
        std::fprintf(fp, " %llu", TruncatedUnsigned64(value));
        return;
    }
    VELMORA_THROW("Unrecongized type: ", Code(type));
}

// The member templates are defined only in this source file, so another Real needs its own
// instantiation here, or its users fail to link.
template struct VertexIO<float>;
template struct VertexIO<double>;
} // namespace VertexFactory
} // namespace Velmora
