// Helpers shared by the parts of the PLY reader and writer: the value forms and byte order, inline where
// the record readers meet them per value, and the text-word helpers the header and records use. Not
// for use outside io/Ply*.cpp.
#pragma once

#include "io/PlyFile.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Velmora
{
// Value forms and byte order (PlyItems.cpp).

inline bool ValidTypeCode(int code) { return code > 0 && code < PlyTypeCode::Count; }

// Byte size of a type code; 0 for codes outside the table.
inline int TypeSize(int code) { return code >= 0 && code < PlyTypeCode::Count ? plyTypeSizes[code] : 0; }

// Codes 11 to 20 are other names for codes 1 to 10: int8 is char, uint8 uchar, int16 short, and so on.
inline int BaseType(int code)
{
    static const int base[PlyTypeCode::Count] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 5, 2, 6, 3, 7, 4, 8, 9, 10};
    return code >= 0 && code < PlyTypeCode::Count ? base[code] : PlyTypeCode::Invalid;
}

inline bool HostIsLittleEndian()
{
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Binary values are reversed when the file's byte order is not the machine's.
inline bool SwapBytes(int fileType, int size)
{
    static const bool hostLittle = HostIsLittleEndian();
    return size > 1 && (fileType == PlyFileType::BinaryLittleEndian) != hostLittle;
}

inline void ReverseBytes(unsigned char *bytes, int size) { std::reverse(bytes, bytes + size); }

// The five forms of the value of a valid type held in bytes (machine order).
PlyItemForms FormsOfBytes(int type, const unsigned char *bytes);

// The file's bytes of one value of type `type` (in the file's byte order); returns their count.
int BinaryItemBytes(int fileType, const PlyItemForms &forms, int type, unsigned char bytes[8]);

template <typename T> double LoadAsDouble(const unsigned char *bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return static_cast<double>(value);
}

// The double form of the value of a valid base type held in bytes.
inline double DoubleOfBytes(int base, const unsigned char *bytes)
{
    switch (base)
    {
    case PlyTypeCode::Char:
        return LoadAsDouble<signed char>(bytes);
    case PlyTypeCode::Short:
        return LoadAsDouble<int16_t>(bytes);
    case PlyTypeCode::Int:
        return LoadAsDouble<int32_t>(bytes);
    case PlyTypeCode::LongLong:
        return LoadAsDouble<int64_t>(bytes);
    case PlyTypeCode::UChar:
        return LoadAsDouble<unsigned char>(bytes);
    case PlyTypeCode::UShort:
        return LoadAsDouble<uint16_t>(bytes);
    case PlyTypeCode::UInt:
        return LoadAsDouble<uint32_t>(bytes);
    case PlyTypeCode::ULongLong:
        return LoadAsDouble<uint64_t>(bytes);
    case PlyTypeCode::Float:
        return LoadAsDouble<float>(bytes);
    default:
        return LoadAsDouble<double>(bytes);
    }
}

// Copies one value of size 1, 2, 4 or 8 bytes.
inline void CopyValue(char *target, const unsigned char *bytes, int size)
{
    switch (size)
    {
    case 1:
        std::memcpy(target, bytes, 1);
        return;
    case 2:
        std::memcpy(target, bytes, 2);
        return;
    case 4:
        std::memcpy(target, bytes, 4);
        return;
    default:
        std::memcpy(target, bytes, 8);
    }
}

// Stores the value of the valid type sourceType held in bytes (machine order) at target as targetType: the
// result of the five forms (get_stored_item, then store_item), reached directly where the record reader
// meets it most (same type, or a floating target).
inline void ConvertItem(const unsigned char *bytes, int sourceType, char *target, int targetType)
{
    const int source = BaseType(sourceType), base = ValidTypeCode(targetType) ? BaseType(targetType) : 0;
    if (source == base)
        CopyValue(target, bytes, plyTypeSizes[base]);
    else if (base == PlyTypeCode::Float)
    {
        const float value = static_cast<float>(DoubleOfBytes(source, bytes));
        std::memcpy(target, &value, sizeof(value));
    }
    else if (base == PlyTypeCode::Double)
    {
        const double value = DoubleOfBytes(source, bytes);
        std::memcpy(target, &value, sizeof(value));
    }
    else
        store_item(target, targetType, FormsOfBytes(sourceType, bytes));
}

// Text words (PlyWords.cpp).

// The item count of a list: a whole value in [0, 2^31 - 1]; false for any other.
bool ListCount(int countType, const PlyItemForms &forms, int &count);

// The value of a list count for a message, in the form its type reads.
std::string CountText(int countType, const PlyItemForms &forms);

// Refuses a failed print, in the name of `caller`, the VELMORA_CALLER of the writer.
void CheckedPrint(int written, const char *caller);

// Splits text, a line without its end, into words at blanks, tabs and carriage returns, which the text
// keeps as blanks.
void SplitLine(std::string &text, std::vector<std::string> &words);
} // namespace Velmora
