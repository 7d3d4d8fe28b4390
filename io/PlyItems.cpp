// The value forms of PLY items and their conversions: the type-code table, byte order, the five forms of
// `PlyItemForms`, stored items (`get_stored_item`, `store_item`) and binary items in both directions. A value
// converts through its forms; the direct paths of ConvertItem (PlyFile.internal.h) give the same results.

#include "io/PlyFile.h"

#include "core/Exceptions.h"
#include "io/FileItems.h"
#include "io/PlyFile.internal.h"
#include "io/PlyInput.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace Velmora
{
// The type code is the index here and in plyTypeSizes, so an entry added, removed or moved in one
// table must change in the other and in PlyTypeCode too. "uint16" sits at index 14, where
// plyTypeSizes holds 2.
const char *const plyTypeNames[PlyTypeCode::Count] = {
    "invalid", "char",  "short", "int",    "longlong", "uchar",  "ushort", "uint",   "ulonglong", "float",  "double",
    "int8",    "uint8", "int16", "uint16", "int32",    "uint32", "int64",  "uint64", "float32",   "float64"};

// The zero at index 0 is what the get_binary_item functions test to refuse a type that was not
// recognised.
const int plyTypeSizes[PlyTypeCode::Count] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

int ply_type_code(const std::string &name)
{
    // Names match exactly, case included. The search starts past index 0, so the word "invalid" is
    // treated like an unknown name, which gives Invalid instead of an exception.
    for (int code = 1; code < PlyTypeCode::Count; code++)
        if (name == plyTypeNames[code]) return code;
    return PlyTypeCode::Invalid;
}

// --- Items ---

PlyItemForms PlyItemForms::FromSigned(long long value)
{
    PlyItemForms forms;
    // Integer sources wrap into narrower or unsigned forms, unlike FromDouble, which clamps: -1
    // gives uintValue 4294967295 and doubleValue -1.
    forms.intValue = static_cast<int>(value);
    forms.uintValue = static_cast<unsigned int>(value);
    forms.int64Value = value;
    forms.uint64Value = static_cast<unsigned long long>(value);
    forms.doubleValue = static_cast<double>(value);
    return forms;
}

PlyItemForms PlyItemForms::FromUnsigned(unsigned long long value)
{
    PlyItemForms forms;
    forms.intValue = static_cast<int>(value);
    forms.uintValue = static_cast<unsigned int>(value);
    forms.int64Value = static_cast<long long>(value);
    forms.uint64Value = value;
    // Above 2^53 a double cannot hold every integer, so this form may be rounded while uint64Value
    // stays exact.
    forms.doubleValue = static_cast<double>(value);
    return forms;
}

PlyItemForms PlyItemForms::FromDouble(double value)
{
    PlyItemForms forms;
    forms.doubleValue = value;
    // NaN fails every comparison below and would reach the integer casts, which are undefined for
    // it. The integer forms therefore keep what a new PlyItemForms holds.
    if (std::isnan(value)) return forms;
    const double t = std::trunc(value);
    // Casting a double outside the target's range is undefined, so each form is truncated toward
    // zero and clamped first: 3.9 gives 3, and 1e10 gives intValue 2147483647 but int64Value
    // 10000000000.
    forms.intValue = t <= INT_MIN ? INT_MIN : t >= INT_MAX ? INT_MAX : static_cast<int>(t);
    forms.uintValue = t <= 0 ? 0u : t >= UINT_MAX ? UINT_MAX : static_cast<unsigned int>(t);
    // LLONG_MAX and ULLONG_MAX have no exact double and would round up to these powers of two. The
    // upper tests thus use >= against the powers themselves, while -2^63 fits a long long and is
    // cast.
    const double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
    forms.int64Value = t < -two63 ? LLONG_MIN : t >= two63 ? LLONG_MAX : static_cast<long long>(t);
    forms.uint64Value = t <= 0 ? 0ull : t >= two64 ? ULLONG_MAX : static_cast<unsigned long long>(t);
    return forms;
}

// Expects the value in the machine's byte order, so bytes from a file must be swapped beforehand.
// The copies through memcpy let ptr have any alignment, as values in a record read from a file
// may.
void get_stored_item(const void *ptr, int type, PlyItemForms &forms)
{
    const char *p = static_cast<const char *>(ptr);
    // Aliases fold onto their base type, so ten cases cover the whole table. A bad code goes to
    // the default branch and throws without reaching BaseType.
    switch (ValidTypeCode(type) ? BaseType(type) : PlyTypeCode::Invalid)
    {
    case PlyTypeCode::Char:
    {
        // Whether plain char is signed depends on the platform; with signed char the byte 0xFF
        // reads as -1 everywhere.
        signed char v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromSigned(v);
        break;
    }
    case PlyTypeCode::Short:
    {
        int16_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromSigned(v);
        break;
    }
    case PlyTypeCode::Int:
    {
        int32_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromSigned(v);
        break;
    }
    case PlyTypeCode::LongLong:
    {
        int64_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromSigned(v);
        break;
    }
    case PlyTypeCode::UChar:
    {
        unsigned char v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromUnsigned(v);
        break;
    }
    case PlyTypeCode::UShort:
    {
        uint16_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromUnsigned(v);
        break;
    }
    case PlyTypeCode::UInt:
    {
        uint32_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromUnsigned(v);
        break;
    }
    case PlyTypeCode::ULongLong:
    {
        uint64_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromUnsigned(v);
        break;
    }
    case PlyTypeCode::Float:
    {
        float v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromDouble(v);
        break;
    }
    case PlyTypeCode::Double:
    {
        double v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromDouble(v);
        break;
    }
    default:
        VELMORA_THROW("Bad type: ", type);
    }
}

namespace
{
// The bytes of one value of a valid type, built from the form that serves it; returns the byte count.
int ItemBytes(int type, const PlyItemForms &forms, unsigned char bytes[8])
{
    switch (BaseType(type))
    {
    case PlyTypeCode::Char:
    {
        // Narrowing keeps the low bits and does not clamp: an intValue of 300 is stored as 44.
        const signed char v = static_cast<signed char>(forms.intValue);
        std::memcpy(bytes, &v, 1);
        return 1;
    }
    case PlyTypeCode::Short:
    {
        const int16_t v = static_cast<int16_t>(forms.intValue);
        std::memcpy(bytes, &v, 2);
        return 2;
    }
    case PlyTypeCode::Int:
    {
        const int32_t v = forms.intValue;
        std::memcpy(bytes, &v, 4);
        return 4;
    }
    case PlyTypeCode::LongLong:
    {
        // The 64-bit types take their own integer forms, because going through double would lose
        // low digits of large values.
        const int64_t v = forms.int64Value;
        std::memcpy(bytes, &v, 8);
        return 8;
    }
    case PlyTypeCode::UChar:
    {
        // The result for a negative value depends on its source: an integer -1 has wrapped to
        // 4294967295 and gives 255, while a double -1.0 was clamped and gives 0.
        const unsigned char v = static_cast<unsigned char>(forms.uintValue);
        std::memcpy(bytes, &v, 1);
        return 1;
    }
    case PlyTypeCode::UShort:
    {
        const uint16_t v = static_cast<uint16_t>(forms.uintValue);
        std::memcpy(bytes, &v, 2);
        return 2;
    }
    case PlyTypeCode::UInt:
    {
        const uint32_t v = forms.uintValue;
        std::memcpy(bytes, &v, 4);
        return 4;
    }
    case PlyTypeCode::ULongLong:
    {
        const uint64_t v = forms.uint64Value;
        std::memcpy(bytes, &v, 8);
        return 8;
    }
    case PlyTypeCode::Float:
    {
        const float v = static_cast<float>(forms.doubleValue);
        std::memcpy(bytes, &v, 4);
        return 4;
    }
    // Double is served here, and so would be a code that is no type at all; callers must check
    // ValidTypeCode first.
    default:
    {
        const double v = forms.doubleValue;
        std::memcpy(bytes, &v, 8);
        return 8;
    }
    }
}
} // namespace

PlyItemForms FormsOfBytes(int type, const unsigned char *bytes)
{
    PlyItemForms forms;
    get_stored_item(bytes, type, forms);
    return forms;
}

// The type is checked before ptr is touched, and exactly the type's size is written there, at any
// alignment.
void store_item(void *ptr, int type, const PlyItemForms &forms)
{
    if (!ValidTypeCode(type)) VELMORA_THROW("Bad type: ", type);
    unsigned char bytes[8];
    const int size = ItemBytes(type, forms, bytes);
    std::memcpy(ptr, bytes, size);
}

void get_binary_item(FILE *fp, int fileType, int type, PlyItemForms &forms)
{
    // This only keeps the table lookups in bounds; the unrecognised type passes and is caught by
    // its zero size.
    if (type < 0 || type >= PlyTypeCode::Count) VELMORA_THROW("Bad type: ", type);
    unsigned char bytes[8];
    const int size = plyTypeSizes[type];
    // A type that was not recognised has no size: the read of zero bytes counts as failed.
    if (size == 0 || std::fread(bytes, size, 1, fp) != 1)
        VELMORA_THROW("fread() failed -- aborting: ", plyTypeNames[type]);
    // FormsOfBytes reads machine order, so the reversal has to come first.
    if (SwapBytes(fileType, size)) ReverseBytes(bytes, size);
    forms = FormsOfBytes(type, bytes);
}

// The result points either into the input's buffer or at the caller's bytes array, so it must be
// used before the next read from input or reuse of that array.
const unsigned char *get_binary_item(PlyInput &input, int fileType, int type, unsigned char bytes[8],
                                     const PlyItemPlace &place)
{
    if (type < 0 || type >= PlyTypeCode::Count) VELMORA_THROW("Bad type: ", type);
    const size_t size = static_cast<size_t>(plyTypeSizes[type]);
    // A take of zero bytes would succeed with a non-null pointer, so an unknown type must not get
    // that far.
    const unsigned char *read = size > 0 ? input.take(size) : nullptr;
    if (!read)
    {
        // A failed take consumes nothing, so available() still counts the leftover bytes, such as
        // 3 of 8.
        if (size == 0)
            VELMORA_WARN(place.text(), ": the type of the property is not one this reader knows");
        else
            VELMORA_WARN(place.text(), ": the file ends inside the value, which has ", input.available(), " of its ",
                         size, " bytes");
        VELMORA_THROW("fread() failed -- aborting: ", plyTypeNames[type]);
    }
    if (!SwapBytes(fileType, static_cast<int>(size))) return read;
    // The input's buffer is read-only to callers, so the reversal works on a copy.
    std::memcpy(bytes, read, size);
    ReverseBytes(bytes, static_cast<int>(size));
    return bytes;
}

// Fills at most 8 bytes, in the file's order, and returns how many; AppendBinaryRecord relies on
// that limit when it reserves room.
int BinaryItemBytes(int fileType, const PlyItemForms &forms, int type, unsigned char bytes[8])
{
    if (!ValidTypeCode(type)) VELMORA_THROW("Bad type: ", type);
    const int size = ItemBytes(type, forms, bytes);
    if (SwapBytes(fileType, size)) ReverseBytes(bytes, size);
    return size;
}

void write_binary_item(FILE *fp, int fileType, const PlyItemForms &forms, int type)
{
    unsigned char bytes[8];
    const int size = BinaryItemBytes(fileType, forms, type, bytes);
    // The value is written as one item, so a partial write also counts as a failure.
    if (std::fwrite(bytes, size, 1, fp) != 1) VELMORA_THROW("Failed to write binary item");
}
} // namespace Velmora
