/*
 * Checks how single float values are converted to and from each disk type, in binary and in text,
 * and how disk types map to PLY type codes. Writes are captured as bytes and compared with
 * literals or with the bytes of an integer; reads go through a temporary file. Out-of-range values
 * follow two rules: the one-byte types and UInt keep the low bits, while Int, Int64 and UInt64
 * clamp to their limits. The last test ties both halves together by comparing the written width of
 * each mapped code with the PLY size table.
 */
#include "io/VertexIO.h"

#include "io/Ply.h"
#include "tests/io/IoTestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace Velmora
{
namespace VertexFactory
{
using IoTest::ThrownMessage;
using IoTest::WrittenBytes;

namespace
{
std::string Binary(DiskType type, float value)
{
    return WrittenBytes([&](FILE *fp) { VertexIO<float>::WriteBinary(fp, type, value); });
}

std::string Text(DiskType type, float value)
{
    return WrittenBytes([&](FILE *fp) { VertexIO<float>::WriteASCII(fp, type, value); });
}

// Gives the value's bytes as they lie in memory, so expectations follow the byte order of the
// machine.
template <typename T> std::string Bytes(T value)
{
    std::string bytes(sizeof(T), '\0');
    std::memcpy(&bytes[0], &value, sizeof(T));
    return bytes;
}

// Reads one value of the type from the given bytes.
bool ReadFrom(const std::string &bytes, DiskType type, float &value)
{
    // The stream is rewound between writing and reading, and closed before the result is returned.
    // If ReadBinary throws, the close is skipped.
    FILE *fp = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::rewind(fp);
    const bool ok = VertexIO<float>::ReadBinary(fp, type, value);
    std::fclose(fp);
    return ok;
}

// Makes disk types from bare numbers, so the tests can pass codes such as 14 that the calls must
// refuse.
DiskType Code(unsigned int code) { return static_cast<DiskType>(code); }
} // namespace

TEST(VertexIO, ConversionsOfTheExamples)
{
    EXPECT_EQ(Binary(DiskType::UChar, 300.f), std::string("\x2c", 1)); // 44
    // Negative values wrap too: -1 becomes 255 in one byte and 4294967295 as UInt.
    EXPECT_EQ(Binary(DiskType::UChar, -1.f), std::string("\xff", 1));
    EXPECT_EQ(Text(DiskType::UInt, -1.f), " 4294967295");
    EXPECT_EQ(Text(DiskType::Float, 1.5f), " 1.500000");
    EXPECT_EQ(Text(DiskType::Double, -0.25f), " -0.250000");
    // The fraction is cut toward zero, not rounded: -3.7 becomes -3, stored as 0xfd, and reads
    // back as -3.
    EXPECT_EQ(Binary(DiskType::Char, -3.7f), std::string("\xfd", 1));
    float value = 0;
    ASSERT_TRUE(ReadFrom(Binary(DiskType::Char, -3.7f), DiskType::Char, value));
    EXPECT_EQ(value, -3.f);
    ASSERT_TRUE(ReadFrom(Bytes<uint64_t>(UINT64_MAX), DiskType::UInt64, value));
    // A float cannot hold the largest 64-bit value, so the result is rounded up to 2^64. In the
    // same way 4294967295 below reads back as 4294967296.
    EXPECT_EQ(value, 1.8446744e19f);
    ASSERT_TRUE(ReadFrom(Bytes<uint32_t>(UINT32_MAX), DiskType::UInt32, value));
    EXPECT_EQ(value, 4294967296.f);
    ASSERT_TRUE(ReadFrom(Bytes<double>(0.1), DiskType::Double, value));
    EXPECT_EQ(value, 0.1f);
}

TEST(VertexIO, EveryTypeHasItsWidthAndFormat)
{
    struct Case
    {
        DiskType type;
        unsigned int width;
        const char *text; // of 65.9
    };
    const Case cases[] = {
        {DiskType::Char, 1, " 65"},   {DiskType::UChar, 1, " 65"},        {DiskType::Int, 4, " 65"},
        {DiskType::UInt, 4, " 65"},   {DiskType::Float, 4, " 65.900002"}, {DiskType::Double, 8, " 65.900002"},
        {DiskType::Int8, 1, " 65"},   {DiskType::UInt8, 1, " 65"},        {DiskType::Int16, 2, " 65"},
        {DiskType::UInt16, 2, " 65"}, {DiskType::Int32, 4, " 65"},        {DiskType::UInt32, 4, " 65"},
        {DiskType::Int64, 8, " 65"},  {DiskType::UInt64, 8, " 65"},
    };
    for (const Case &c : cases)
    {
        const std::string bytes = Binary(c.type, 65.9f);
        EXPECT_EQ(bytes.size(), c.width) << static_cast<unsigned>(c.type);
        // 65.9 has no exact float form, so six decimals show 65.900002, for Double as well because
        // the value starts as a float.
        EXPECT_EQ(Text(c.type, 65.9f), c.text) << static_cast<unsigned>(c.type);
        float back = 0;
        ASSERT_TRUE(ReadFrom(bytes, c.type, back));
        const bool floating = c.type == DiskType::Float || c.type == DiskType::Double;
        EXPECT_EQ(back, floating ? 65.9f : 65.f) << static_cast<unsigned>(c.type);

        // A value cut short is not read, and the target keeps its value.
        float kept = 7;
        // For the one-byte types this leaves an empty file, so the case covers both a partial
        // value and none at all.
        EXPECT_FALSE(ReadFrom(bytes.substr(0, bytes.size() - 1), c.type, kept));
        EXPECT_EQ(kept, 7.f);
    }
}

TEST(VertexIO, NaNAndOutOfRangeValuesAreClamped)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN has no nearest integer and is written as 0, in every integer type tested here.
    EXPECT_EQ(Binary(DiskType::Int, nan), Bytes<int32_t>(0));
    EXPECT_EQ(Binary(DiskType::Int, 1e20f), Bytes<int32_t>(INT32_MAX));
    EXPECT_EQ(Binary(DiskType::Int32, -inf), Bytes<int32_t>(INT32_MIN));
    EXPECT_EQ(Binary(DiskType::Int64, 1e30f), Bytes<int64_t>(INT64_MAX));
    EXPECT_EQ(Binary(DiskType::Int64, -1e30f), Bytes<int64_t>(INT64_MIN));
    // A negative value clamps to 0 for UInt64, unlike UInt, where it wraps.
    EXPECT_EQ(Binary(DiskType::UInt64, -5.f), Bytes<uint64_t>(0));
    EXPECT_EQ(Binary(DiskType::UInt64, nan), Bytes<uint64_t>(0));
    EXPECT_EQ(Binary(DiskType::UInt64, 1e30f), Bytes<uint64_t>(UINT64_MAX));
    // 1e19 is above the signed 64-bit maximum but fits the unsigned range, so it must neither be
    // clamped nor pass through a signed integer.
    EXPECT_EQ(Binary(DiskType::UInt64, 1e19f), Bytes<uint64_t>(static_cast<uint64_t>(1e19f)));
    EXPECT_EQ(Binary(DiskType::UChar, nan), std::string("\0", 1));
    // UInt keeps the low 32 bits instead of clamping: 5000000000 - 4294967296 = 705032704.
    EXPECT_EQ(Binary(DiskType::UInt, 5e9f), Bytes<uint32_t>(static_cast<uint32_t>(5000000000LL % 4294967296LL)));
    EXPECT_EQ(Text(DiskType::Int, inf), " 2147483647");
    EXPECT_EQ(Text(DiskType::UInt64, 1e19f), " " + std::to_string(static_cast<uint64_t>(1e19f)));
    EXPECT_EQ(Text(DiskType::Int64, nan), " 0");
}

TEST(VertexIO, UnknownCodesAreErrors)
{
    float value = 0;
    // Eight bytes would satisfy the widest type, so the error can come only from the code and not
    // from a short file.
    EXPECT_EQ(ThrownMessage([&] { ReadFrom("abcdefgh", Code(14), value); }), "Unrecognized type: 14");
    EXPECT_EQ(ThrownMessage([&] { Binary(Code(14), 1.f); }), "Unrecongized type: 14");
    EXPECT_EQ(ThrownMessage([&] { Text(Code(99), 1.f); }), "Unrecongized type: 99");
}

TEST(VertexIO, PlyTypeMaps)
{
    EXPECT_EQ(ToPlyType(DiskType::Int32), 3);
    EXPECT_EQ(ToPlyType(DiskType::UInt8), 5);
    EXPECT_EQ(ToPlyType(DiskType::Float), 9);
    EXPECT_EQ(ToPlyType(DiskType::Double), 10);
    EXPECT_EQ(ToPlyType(DiskType::Char), 1);
    EXPECT_EQ(ToPlyType(DiskType::UInt), 7);
    // The text of a type name depends on the compiler, so the expected message is built from the
    // same name at run time.
    const std::string shortName = typeid(int16_t).name();
    EXPECT_EQ(ThrownMessage([] { ToPlyType(DiskType::Int16); }), "Unrecognized scalar type: " + shortName);
    EXPECT_NE(ThrownMessage([] { ToPlyType(DiskType::UInt64); }).find("Unrecognized scalar type: "), std::string::npos);
    EXPECT_EQ(ThrownMessage([] { ToPlyType(Code(14)); }), "Unrecognized type: 14");

    // The range covers every mapped code and goes one past each end, so 0 and 21 are tested as
    // refused codes, along with the gaps 2, 4, 6 and 8.
    for (int code = 0; code <= 21; code++)
    {
        const bool mapped =
            code == 1 || code == 3 || code == 5 || code == 7 || code == 9 || code == 10 || (code >= 11 && code <= 20);
        const std::string message = ThrownMessage([&] { FromPlyType(code); });
        if (!mapped)
        {
            EXPECT_EQ(message, "Unrecognized type: " + std::to_string(code));
            // The width check below would throw for a code without a mapping.
            continue;
        }
        EXPECT_EQ(message, "") << code;
        // Every mapped type writes a value of the same width as the PLY type.
        EXPECT_EQ(Binary(FromPlyType(code), 1.f).size(), static_cast<size_t>(plyTypeSizes[code])) << code;
    }
    // The codes 19 and 20 lead to the plain Float and Double types, so the mapping from PLY codes
    // is not one to one.
    EXPECT_EQ(FromPlyType(19), DiskType::Float);
    EXPECT_EQ(FromPlyType(20), DiskType::Double);
    EXPECT_EQ(FromPlyType(12), DiskType::UInt8);

    EXPECT_EQ(PLY::Type<unsigned int>(), 7);
    EXPECT_EQ(PLY::Type<char>(), 1);
    // In C++ signed char is a type of its own, distinct from char even where char is signed, and
    // it has no PLY code here.
    EXPECT_NE(ThrownMessage([] { PLY::Type<signed char>(); }).find("Unrecognized scalar type: "), std::string::npos);
}
} // namespace VertexFactory
} // namespace Velmora
