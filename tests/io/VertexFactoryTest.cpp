/*
 * Tests the factories that describe, read and write the parts of a point sample: position, normal,
 * colour, single value, run-time property list, and nested combinations of these. Each factory is
 * checked on several paths that must agree: its PLY property descriptions, the found flags of a
 * header, text and binary records, and the flat buffer that toBuffer and fromBuffer exchange with
 * a record. Composites shift indices and offsets by what the earlier components occupy, so many
 * expected numbers are sums over the components. The helpers build factories with fixed disk types
 * and turn literal bytes into files that a test reads and closes itself. The run-time factory also
 * carries state between calls: the first record it loads sets the bases for large integers.
 */
#include "io/VertexFactory.h"

#include "tests/io/IoTestFiles.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Velmora
{
namespace VertexFactory
{
using IoTest::CapturedWarnings;
using IoTest::ThrownMessage;
using IoTest::WrittenBytes;

namespace
{
using Position = PositionFactory<float, 3>;
using Normal = NormalFactory<float, 3>;
using Colour = RGBColorFactory<float>;
using Value = ValueFactory<float>;
using Dynamic = DynamicFactory<float>;
using P3 = Point<float, 3>;

// The second argument selects raw floats for binary records whatever the disk type. Colour passes
// false, so its binary form goes through the disk type and takes one byte per channel.
Position position() { return Position(DiskType::Float, true); }
Normal normal() { return Normal(DiskType::Float, true); }
Colour colour() { return Colour(DiskType::UChar, false); }

// Describes one property as a header would give it. The count type is set for lists only, and the
// offset is left as the descriptor's constructor made it.
PlyPropertyDesc Property(const std::string &name, int type, bool list = false)
{
    PlyPropertyDesc desc;
    desc.name = name;
    desc.externalType = type;
    desc.isList = list ? 1 : 0;
    if (list) desc.countExternalType = PlyTypeCode::UChar;
    return desc;
}

// Builds the factory inside CapturedWarnings so that construction warnings go to the capture. The
// result is returned as a copy of the built object, so whatever a factory shares with its copies
// must outlive the original, which dies here.
Dynamic Dynamics(std::vector<PlyPropertyDesc> props)
{
    std::unique_ptr<Dynamic> made;
    CapturedWarnings([&] { made.reset(new Dynamic(props)); });
    return *made;
}

// A temporary file holding the given bytes, positioned at its start.
FILE *FileOf(const std::string &bytes)
{
    // The file has no name to clean up: it disappears when the caller closes it, so each test must
    // call fclose.
    FILE *fp = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    // Switching a stream from writing to reading needs a reposition in between. Without it the
    // read would also start behind the last byte.
    std::rewind(fp);
    return fp;
}

// Gives the values in the byte order of the machine, four bytes each, which is how raw float
// records are compared here.
std::string Floats(std::vector<float> values)
{
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(&bytes[0], values.data(), bytes.size());
    return bytes;
}

// Collects the names in index order, so one comparison covers the count, the order and the
// spelling.
template <typename F> std::vector<std::string> ReadNames(const F &factory)
{
    std::vector<std::string> names;
    for (unsigned int i = 0; i < factory.plyReadPropertyCount(); i++) names.push_back(factory.plyReadProperty(i).name);
    return names;
}
} // namespace

TEST(ComponentFactories, CountsNamesOffsetsAndTypes)
{
    const Position p = position();
    EXPECT_EQ(p.plyReadPropertyCount(), 3u);
    EXPECT_EQ(p.plyWritePropertyCount(), 3u);
    EXPECT_EQ(p.bufferSize(), 12u);
    EXPECT_EQ(ReadNames(p), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(ReadNames(normal()), (std::vector<std::string>{"nx", "ny", "nz"}));
    const Colour c = colour();
    // A colour can be read under long or short names, hence six read properties for three
    // channels. Only the long names are written, and both sets share the same 12 buffer bytes.
    EXPECT_EQ(ReadNames(c), (std::vector<std::string>{"red", "green", "blue", "r", "g", "b"}));
    EXPECT_EQ(c.plyWritePropertyCount(), 3u);
    EXPECT_EQ(c.bufferSize(), 12u);
    const Value v(DiskType::Float, true);
    EXPECT_EQ(ReadNames(v), std::vector<std::string>{"value"});
    EXPECT_EQ(v.bufferSize(), 4u);
    EXPECT_EQ(EmptyFactory<float>().bufferSize(), 0u);

    for (unsigned int i = 0; i < 3; i++)
    {
        // Static descriptions give offsets into the record in memory, the plain ones offsets into
        // the flat buffer. For a lone component of three floats both come to 0, 4 and 8.
        const PlyPropertyDesc desc = p.plyStaticReadProperty(i);
        EXPECT_EQ(desc.offset, static_cast<int>(4 * i));
        EXPECT_EQ(desc.externalType, PlyTypeCode::Float);
        EXPECT_EQ(desc.internalType, PlyTypeCode::Float);
        EXPECT_EQ(desc.isList, 0);
        EXPECT_EQ(p.plyReadProperty(i).offset, static_cast<int>(4 * i));
    }
    // The short names reuse the channels of the long ones: read index 4 is channel 4 - 3 = 1, at
    // byte 4, and index 5 is channel 2, at byte 8.
    EXPECT_EQ(c.plyReadProperty(4).name, "g");
    EXPECT_EQ(c.plyReadProperty(4).offset, 4);
    EXPECT_EQ(c.plyStaticReadProperty(5).offset, 8);
    EXPECT_EQ(c.plyWriteProperty(2).externalType, PlyTypeCode::UChar);
    EXPECT_EQ(v.plyStaticWriteProperty(0).offset, 0);
}

TEST(ComponentFactories, IndexesBeyondTheCountsAreErrors)
{
    EXPECT_EQ(ThrownMessage([] { position().plyReadProperty(3); }), "read property out of bounds");
    EXPECT_EQ(ThrownMessage([] { position().plyStaticWriteProperty(3); }), "write property out of bounds");
    EXPECT_EQ(ThrownMessage([] { colour().plyWriteProperty(3); }), "write property out of bounds");
    // Index 3 is past the end for writing but is the short name "r" for reading, so this call must
    // not throw.
    EXPECT_EQ(ThrownMessage([] { colour().plyReadProperty(3); }), "");
    EXPECT_EQ(ThrownMessage([] { Value(DiskType::Float, true).plyReadProperty(1); }), "read property out of bounds");
    EXPECT_EQ(ThrownMessage([] { EmptyFactory<float>().plyReadProperty(0); }), "read property out of bounds");
    EXPECT_EQ(ThrownMessage([] { EmptyFactory<float>().plyStaticWriteProperty(0); }), "write property out of bounds");
}

TEST(ComponentFactories, FoundFlagsThatSuffice)
{
    const Colour c = colour();
    // Flags follow the read order red, green, blue, r, g, b. Channel i counts as found if flag i
    // or flag i + 3 is set, so names may be mixed: here red and blue come from the long names and
    // green from "g".
    const bool redGBlue[6] = {true, false, true, false, true, false};
    // Blue is missing under both names (flags 2 and 5), which makes the whole colour invalid.
    const bool redGreenOnly[6] = {true, true, false, false, false, false};
    const bool shortNames[6] = {false, false, false, true, true, true};
    EXPECT_TRUE(c.plyValidReadProperties(redGBlue));
    EXPECT_FALSE(c.plyValidReadProperties(redGreenOnly));
    EXPECT_TRUE(c.plyValidReadProperties(shortNames));
    const bool xy[3] = {true, true, false};
    const bool xyz[3] = {true, true, true};
    EXPECT_FALSE(position().plyValidReadProperties(xy));
    EXPECT_TRUE(position().plyValidReadProperties(xyz));
    const bool none[1] = {false};
    EXPECT_FALSE(Value(DiskType::Float, true).plyValidReadProperties(none));
    // With no properties there is no flag to look at, so a null array is accepted.
    EXPECT_TRUE(EmptyFactory<float>().plyValidReadProperties(nullptr));
}

TEST(ComponentFactories, TextAndBinaryForms)
{
    const Position p = position();
    P3 point;
    // Any white space separates the numbers, so a record may run over a line break.
    FILE *fp = FileOf("1 2\n3");
    EXPECT_TRUE(p.readASCII(fp, point));
    std::fclose(fp);
    EXPECT_EQ(point, P3(1.f, 2.f, 3.f));
    point = P3();
    // Decimal numbers only: the first word that is none ends the record, as the end of the file does.
    for (const char *text : {"1 2", "1 2 0x1p3", "1 2 inf", "1 2 nan", "1 2 3e", "1 2 3abc"})
    {
        SCOPED_TRACE(text);
        point = P3();
        fp = FileOf(text);
        EXPECT_FALSE(p.readASCII(fp, point));
        std::fclose(fp);
        // A failed read leaves the coordinates parsed before it in the target. The third keeps the
        // 0 from the reset, which also shows that "3e" and "3abc" are refused as whole words and
        // not read as 3.
        EXPECT_EQ(point, P3(1.f, 2.f, 0.f));
    }

    // Disk type Int16 with raw floats: 12 bytes of floats in binary, " %hd" in text, no PLY description.
    const Position shorts(DiskType::Int16, true);
    // With the raw float flag set, the Int16 disk type has no effect on binary records: 1.5
    // survives, and the record takes 12 bytes instead of 6.
    EXPECT_EQ(WrittenBytes([&](FILE *f) { shorts.writeBinary(f, P3(1.5f, -2.f, 3.f)); }), Floats({1.5f, -2.f, 3.f}));
    // Text does go through the disk type: 1.5 is cut to 1, and 70000 wraps to 70000 - 65536 =
    // 4464.
    EXPECT_EQ(WrittenBytes([&](FILE *f) { shorts.writeASCII(f, P3(1.5f, -2.f, 70000.f)); }), " 1 -2 4464");
    fp = FileOf(Floats({4, 5, 6}));
    EXPECT_TRUE(shorts.readBinary(fp, point));
    std::fclose(fp);
    EXPECT_EQ(point, P3(4.f, 5.f, 6.f));
    // Only the fixed start of the message is compared, because the rest depends on the type.
    // Sample reading and writing work for this disk type; asking for a PLY description is what
    // throws.
    EXPECT_NE(ThrownMessage([&] { shorts.plyReadProperty(0); }).find("Unrecognized scalar type: "), std::string::npos);
    // Equality looks at the disk type and ignores the raw float flag, so these two are equal
    // although their binary records differ.
    EXPECT_TRUE(shorts == Position(DiskType::Int16, false));
    EXPECT_FALSE(shorts == position());

    // Colours of non-PLY samples: three unsigned bytes.
    const Colour c = colour();
    // 300 is 0x12c and keeps its low byte 0x2c. The length is passed explicitly because the
    // expected bytes contain a zero, which would otherwise end the string.
    EXPECT_EQ(WrittenBytes([&](FILE *f) { c.writeBinary(f, P3(255.f, 0.f, 300.f)); }), std::string("\xff\0\x2c", 3));
    EXPECT_EQ(WrittenBytes([&](FILE *f) { c.writeASCII(f, P3(255.f, 0.f, 7.9f)); }), " 255 0 7");
    fp = FileOf("\x01\x02");
    EXPECT_FALSE(c.readBinary(fp, point));
    std::fclose(fp);
    fp = FileOf("\x01\x02\x03");
    EXPECT_TRUE(c.readBinary(fp, point));
    std::fclose(fp);
    EXPECT_EQ(point, P3(1.f, 2.f, 3.f));

    const Value v(DiskType::Double, false);
    float value = 0;
    // The length of 8 is needed since the literal starts with zero bytes. The bytes are in
    // little-endian order.
    fp = FileOf(std::string("\0\0\0\0\0\0\xf8\x3f", 8)); // 1.5 as a double
    EXPECT_TRUE(v.readBinary(fp, value));
    std::fclose(fp);
    EXPECT_EQ(value, 1.5f);
    char buffer[4];
    // The buffer form holds a float whatever the disk type is, so four bytes are enough even for a
    // Double factory.
    v.toBuffer(2.5f, buffer);
    v.fromBuffer(buffer, value);
    EXPECT_EQ(value, 2.5f);
}

TEST(CompositeFactories, PropertiesFollowTheComponentOrder)
{
    const Factory<float, Position, Normal> pn(position(), normal());
    // Index 3 lies past the three position properties, so it becomes index 0 of the normal, and
    // the position's 12 bytes are added to the offset. Index 6 is past both components.
    EXPECT_EQ(pn.plyReadProperty(3).name, "nx");
    EXPECT_EQ(pn.plyReadProperty(3).offset, 12);
    EXPECT_EQ(ThrownMessage([&] { pn.plyReadProperty(6); }), "read property out of bounds");
    EXPECT_EQ(ThrownMessage([&] { pn.plyStaticWriteProperty(6); }), "write property out of bounds");
    EXPECT_TRUE((Factory<float, Position, Normal>::hasStaticLayout));

    using PNC = Factory<float, Position, Factory<float, Normal, Colour>>;
    const PNC pnc(position(), Factory<float, Normal, Colour>(normal(), colour()));
    EXPECT_EQ(ReadNames(pnc),
              (std::vector<std::string>{"x", "y", "z", "nx", "ny", "nz", "red", "green", "blue", "r", "g", "b"}));
    EXPECT_EQ(pnc.plyWritePropertyCount(), 9u);
    EXPECT_EQ(pnc.bufferSize(), 36u);
    // The flags are split by component: 0 to 2 for the position, 3 to 5 for the normal, 6 to 11
    // for the colour, which is satisfied here by its short names alone.
    bool flags[12] = {true, true, true, true, true, true, false, false, false, true, true, true};
    EXPECT_TRUE(pnc.plyValidReadProperties(flags));
    // Flag 5 is "nz". One invalid component makes the composite invalid, even though the others
    // are complete.
    flags[5] = false;
    EXPECT_FALSE(pnc.plyValidReadProperties(flags));

    // Static offsets land on the coordinates of the nested record.
    PNC::VertexType record = pnc();
    // Real addresses are measured instead of assuming a packed layout, since a wrong static offset
    // would make a reader write into another member of the record.
    const char *base = reinterpret_cast<const char *>(&record);
    EXPECT_EQ(pnc.plyStaticReadProperty(1).offset, reinterpret_cast<const char *>(&record.get<0>()[1]) - base);
    EXPECT_EQ(pnc.plyStaticReadProperty(5).offset, reinterpret_cast<const char *>(&record.get<1>().get<0>()[2]) - base);
    // Read index 10 loses 3 for the position and 3 for the normal, leaving colour index 4, "g",
    // which is coordinate 1. In the write order the colour has only three names, so index 8 is
    // "blue".
    EXPECT_EQ(pnc.plyStaticReadProperty(10).offset,
              reinterpret_cast<const char *>(&record.get<1>().get<1>()[1]) - base);
    EXPECT_EQ(pnc.plyStaticWriteProperty(8).name, "blue");
    EXPECT_EQ(pnc.plyStaticWriteProperty(8).externalType, PlyTypeCode::UChar);

    // Flat buffer: the components back to back.
    record.get<0>() = P3(1.f, 2.f, 3.f);
    record.get<1>().get<0>() = P3(4.f, 5.f, 6.f);
    record.get<1>().get<1>() = P3(7.f, 8.f, 9.f);
    std::string buffer(pnc.bufferSize(), '\0');
    pnc.toBuffer(record, &buffer[0]);
    EXPECT_EQ(buffer, Floats({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    PNC::VertexType back = pnc();
    pnc.fromBuffer(buffer.data(), back);
    EXPECT_EQ(back.get<1>().get<1>(), P3(7.f, 8.f, 9.f));

    // Binary sample records: 24 bytes of floats, then the colour as three bytes.
    EXPECT_EQ(WrittenBytes([&](FILE *f) { pnc.writeBinary(f, record); }),
              Floats({1, 2, 3, 4, 5, 6}) + std::string("\x07\x08\x09", 3));
    FILE *fp = FileOf("1 2 3 4 5 6 7 8");
    // The ninth number, blue, is missing, and the failure of the last component fails the whole
    // record.
    EXPECT_FALSE(pnc.readASCII(fp, back));
    std::fclose(fp);
    EXPECT_EQ(back.get<1>().get<0>(), P3(4.f, 5.f, 6.f));
}

TEST(CompositeFactories, EqualityComparesComponentsInOrder)
{
    using PN = Factory<float, Position, Normal>;
    // The raw float flag differs between the two positions and is ignored here too. The disk type
    // of the second component is enough to make composites unequal.
    EXPECT_TRUE(PN(position(), normal()) == PN(Position(DiskType::Float, false), normal()));
    EXPECT_FALSE(PN(position(), normal()) == PN(position(), Normal(DiskType::Double, true)));
}

TEST(DynamicFactories, BuiltFromHeaderProperties)
{
    std::unique_ptr<Dynamic> made;
    const std::string warnings = CapturedWarnings(
        [&]
        {
            made.reset(new Dynamic({Property("idx", PlyTypeCode::Int, true), Property("quality", PlyTypeCode::Float),
                                    Property("label", PlyTypeCode::UChar)}));
        });
    // The list property is dropped with a warning, so the later properties move up and "quality"
    // becomes index 0.
    EXPECT_NE(warnings.find("List property not supported: idx"), std::string::npos);
    // The second search starts at the name inside the first message, so it finds only a further
    // warning: one list property gives exactly one.
    EXPECT_EQ(warnings.find("List property", warnings.find("idx")), std::string::npos);
    const Dynamic &d = *made;
    ASSERT_EQ(d.properties().size(), 2u);
    EXPECT_EQ(d.properties()[0], std::make_pair(std::string("quality"), DiskType::Float));
    EXPECT_EQ(d.properties()[1], std::make_pair(std::string("label"), DiskType::UChar));
    // One UChar property is enough to rule out reading the record as a block of floats.
    EXPECT_FALSE(d.binaryAsFloat());
    // The number of values is known only at run time, so a composite containing this factory
    // cannot offer compile-time offsets.
    EXPECT_FALSE((Factory<float, Position, Dynamic>::hasStaticLayout));

    // A binary record is 4 bytes then 1 byte.
    Point<float> record = d();
    ASSERT_EQ(record.dim(), 2u);
    FILE *fp = FileOf(Floats({2.5f}) + "\x09");
    EXPECT_TRUE(d.readBinary(fp, record));
    // The end of the file right after the record shows that exactly 4 + 1 bytes were consumed.
    EXPECT_EQ(std::fgetc(fp), EOF);
    std::fclose(fp);
    EXPECT_EQ(record[0], 2.5f);
    EXPECT_EQ(record[1], 9.f);

    // Two float properties read one block of 8 bytes.
    const Dynamic floats = Dynamics({Property("a", PlyTypeCode::Float), Property("b", PlyTypeCode::Float32)});
    EXPECT_TRUE(floats.binaryAsFloat());
    // Float and Float32 end up as the same disk type, which is written back under the plain Float
    // code.
    EXPECT_EQ(floats.plyWriteProperty(1).externalType, PlyTypeCode::Float);
    // 4 + 3 = 7 bytes are one short of the 8-byte block, so the read must fail.
    fp = FileOf(Floats({1.f}) + "abc");
    record = floats();
    EXPECT_FALSE(floats.readBinary(fp, record));
    std::fclose(fp);

    // Short is refused at construction. Int16 below is accepted there and throws only when its PLY
    // description is requested.
    EXPECT_EQ(ThrownMessage([] { Dynamic({Property("s", PlyTypeCode::Short)}); }), "Unrecognized type: 2");
    EXPECT_EQ(ThrownMessage([&] { floats.plyStaticReadProperty(0); }), "does not support static allocation");
    EXPECT_EQ(ThrownMessage([&] { floats.plyReadProperty(2); }), "read property out of bounds");
    const Dynamic int16s = Dynamics({Property("h", PlyTypeCode::Int16)});
    EXPECT_NE(ThrownMessage([&] { int16s.plyWriteProperty(0); }).find("Unrecognized scalar type: "), std::string::npos);

    const Dynamic empty = Dynamics({});
    EXPECT_EQ(empty().dim(), 0u);
    EXPECT_EQ(empty.bufferSize(), 0u);
    EXPECT_TRUE(empty.plyValidReadProperties(nullptr));
    // With no properties, no type stands against the block form, so the empty factory counts as
    // all floats.
    EXPECT_TRUE(empty.binaryAsFloat());

    const Dynamic ab = Dynamics({Property("a", PlyTypeCode::Float), Property("b", PlyTypeCode::Float)});
    const Dynamic ba = Dynamics({Property("b", PlyTypeCode::Float), Property("a", PlyTypeCode::Float)});
    // The order of the properties is part of equality, since it decides which value a position in
    // the record means.
    EXPECT_FALSE(ab == ba);
    // Equal although "b" was declared Float32 in one and Float in the other: the disk types are
    // what is compared.
    EXPECT_TRUE(ab == floats);
}

TEST(DynamicFactories, IntegersTravelExactly)
{
    // Integers beyond the float precision, of either signedness, travel as differences from the first record's;
    // a small one as itself, and a float property beside them is left alone.
    const Dynamic d = Dynamics({Property("id", PlyTypeCode::Int), Property("n", PlyTypeCode::UInt32),
                                Property("q", PlyTypeCode::Float), Property("c", PlyTypeCode::UChar)});
    // The internal type names the four-byte buffer slot. Signed integers use Int and unsigned ones
    // UInt, so the one-byte "c" is widened to a UInt slot, and the four slots start at 0, 4, 8 and
    // 12.
    EXPECT_EQ(d.plyReadProperty(0).internalType, PlyTypeCode::Int);
    EXPECT_EQ(d.plyWriteProperty(1).internalType, PlyTypeCode::UInt);
    EXPECT_EQ(d.plyReadProperty(2).internalType, PlyTypeCode::Float);
    EXPECT_EQ(d.plyWriteProperty(3).internalType, PlyTypeCode::UInt);
    EXPECT_EQ(d.plyReadProperty(3).offset, 12);
    auto slots = [](int32_t id, uint32_t n, float q, uint32_t c)
    {
        std::string bytes(16, '\0');
        std::memcpy(&bytes[0], &id, 4), std::memcpy(&bytes[4], &n, 4), std::memcpy(&bytes[8], &q, 4);
        std::memcpy(&bytes[12], &c, 4);
        return bytes;
    };
    // Copied before any record is loaded, so the copy can know the bases only if they are shared
    // and not duplicated at copy time.
    const Dynamic copy = d;
    struct Case
    {
        std::string read;
        std::vector<float> record;  // read through fromBuffer
        std::vector<float> written; // the record handed to toBuffer
        std::string expected;       // its slots
    };
    // The order matters, because the first case fixes the bases 16777217 and 4000000001 for the
    // later ones. In the second, -16777219 - 16777217 = -33554436 and 4000000000 - 4000000001 =
    // -1. On the way back 0.9999 rounds to 1, giving 16777218, and -0.6 rounds to -1, which the
    // unsigned "c" clamps to 0.
    const Case cases[] = {
        // The first record sets the bases.
        {slots(16777217, 4000000001u, 0.5f, 200),
         {0, 0, 0.5f, 200},
         {0, 0, 0.5f, 199.9f},
         slots(16777217, 4000000001u, 0.5f, 200)},
        {slots(-16777219, 4000000000u, 2, 7),
         {-33554436.f, -1, 2, 7},
         {0.9999f, -1.4f, 2, -0.6f},
         slots(16777218, 4000000000u, 2, 0)},
        // Rounded to the nearest whole value, clamped to the slot's range; NaN is the base.
        {slots(16777217, 4000000001u, 1, 200),
         {0, 0, 1, 200},
         {-1e30f, 1e30f, 1, NAN},
         slots(INT_MIN, 4294967295u, 1, 0)},
    };
    for (const Case &c : cases)
    {
        Point<float> record = d();
        d.fromBuffer(c.read.data(), record);
        for (unsigned int i = 0; i < 4; i++) EXPECT_EQ(record[i], c.record[i]) << i;
        // Replaces the loaded values, so the output slots depend on the written record and the
        // bases, not on what was just read.
        for (unsigned int i = 0; i < 4; i++) record[i] = c.written[i];
        std::string out(16, '\0');
        // A copy of the factory shares the bases.
        copy.toBuffer(record, &out[0]);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(DynamicFactories, InCompositesWithTheOtherComponents)
{
    using Inner = Factory<float, Normal, Dynamic>;
    using Sample = Factory<float, Position, Inner>;
    const Dynamic extra = Dynamics({Property("q", PlyTypeCode::Float), Property("t", PlyTypeCode::Float)});
    const Sample sample(position(), Inner(normal(), extra));
    EXPECT_EQ(sample.plyReadPropertyCount(), 8u);
    EXPECT_EQ(sample.bufferSize(), 32u);
    EXPECT_EQ(sample.plyReadProperty(6).name, "q");
    // The position and the normal take 12 bytes each, so the first extra value starts at 24 and
    // the second at 28.
    EXPECT_EQ(sample.plyReadProperty(6).offset, 24);
    EXPECT_EQ(sample.plyReadProperty(7).offset, 28);
    // A composite without a static layout answers with an empty description for any of these
    // indices, even 0, which belongs to the position, and 100, which is out of range. The run-time
    // factory on its own throws instead.
    for (unsigned int i : {0u, 6u, 100u})
    {
        const PlyPropertyDesc desc = sample.plyStaticReadProperty(i);
        EXPECT_TRUE(desc.name.empty());
        EXPECT_EQ(desc.externalType, 0);
        EXPECT_EQ(desc.offset, 0);
    }

    // Records must be made by calling the factory, which sizes the run-time part to two values.
    // The default-constructed record further down has none and is refused.
    Sample::VertexType record = sample();
    EXPECT_EQ(record.get<1>().get<1>().dim(), 2u);
    const std::string buffer = Floats({1, 2, 3, 4, 5, 6, 7, 8});
    sample.fromBuffer(buffer.data(), record);
    EXPECT_EQ(record.get<1>().get<1>()[1], 8.f);
    std::string out(32, '\0');
    sample.toBuffer(record, &out[0]);
    EXPECT_EQ(out, buffer);

    // A record whose extra data has another size is refused rather than overrun.
    Sample::VertexType wrong;
    EXPECT_EQ(ThrownMessage([&] { sample.fromBuffer(buffer.data(), wrong); }), "Record has 0 values for 2 properties");
    FILE *fp = FileOf("1 2 3 4 5 6 7 8");
    EXPECT_EQ(ThrownMessage([&] { sample.readASCII(fp, wrong); }), "Record has 0 values for 2 properties");
    std::fclose(fp);
}
} // namespace VertexFactory
} // namespace Velmora
