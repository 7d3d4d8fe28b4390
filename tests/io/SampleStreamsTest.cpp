#include "io/SampleStreams.h"

#include "tests/io/IoTestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace Velmora
{
using IoTest::CapturedWarnings;
using IoTest::ReadBytes;
using IoTest::TempPath;
using IoTest::ThrownMessage;
using IoTest::WriteBytes;
using namespace VertexFactory;

namespace
{
using P3 = Point<float, 3>;
using Position = PositionFactory<float, 3>;
using Normal = NormalFactory<float, 3>;
using Colour = RGBColorFactory<float>;
using Dynamic = DynamicFactory<float>;

// The three data kinds of the program.
using PlainFactory = Factory<float, Position, Normal>;
using ColourFactory = Factory<float, Position, Factory<float, Normal, Colour>>;
using ExtraFactory = Factory<float, Position, Factory<float, Normal, Dynamic>>;

PlainFactory Plain() { return PlainFactory(Position(DiskType::Float, true), Normal(DiskType::Float, true)); }
ColourFactory Coloured()
{
    return ColourFactory(Position(DiskType::Float, true),
                         Factory<float, Normal, Colour>(Normal(DiskType::Float, true), Colour(DiskType::UChar, false)));
}
ExtraFactory Extra(const std::vector<std::pair<std::string, int>> &props)
{
    std::vector<PlyPropertyDesc> descs;
    for (const auto &p : props)
    {
        PlyPropertyDesc desc;
        desc.name = p.first;
        desc.externalType = p.second;
        descs.push_back(desc);
    }
    return ExtraFactory(Position(DiskType::Float, true),
                        Factory<float, Normal, Dynamic>(Normal(DiskType::Float, true), Dynamic(descs)));
}

// Every record of a stream, read with the plain read from a record the factory made.
template <typename Stream, typename F> std::vector<typename F::VertexType> ReadAll(Stream &stream, const F &factory)
{
    std::vector<typename F::VertexType> records;
    typename F::VertexType record = factory();
    while (stream.read(record)) records.push_back(record);
    return records;
}

std::vector<float> Values(const PlainFactory::VertexType &r)
{
    return {r.get<0>()[0], r.get<0>()[1], r.get<0>()[2], r.get<1>()[0], r.get<1>()[1], r.get<1>()[2]};
}

std::vector<float> Values(const ColourFactory::VertexType &r)
{
    std::vector<float> v = {r.get<0>()[0], r.get<0>()[1], r.get<0>()[2]};
    for (unsigned int i = 0; i < 3; i++) v.push_back(r.get<1>().get<0>()[i]);
    for (unsigned int i = 0; i < 3; i++) v.push_back(r.get<1>().get<1>()[i]);
    return v;
}

std::vector<float> Values(const ExtraFactory::VertexType &r)
{
    std::vector<float> v = {r.get<0>()[0], r.get<0>()[1], r.get<0>()[2]};
    for (unsigned int i = 0; i < 3; i++) v.push_back(r.get<1>().get<0>()[i]);
    for (unsigned int i = 0; i < r.get<1>().get<1>().dim(); i++) v.push_back(r.get<1>().get<1>()[i]);
    return v;
}

template <typename Record> std::vector<std::vector<float>> AllValues(const std::vector<Record> &records)
{
    std::vector<std::vector<float>> values;
    for (const Record &r : records) values.push_back(Values(r));
    return values;
}

template <typename T> std::string Bytes(std::vector<T> values)
{
    std::string bytes(values.size() * sizeof(T), '\0');
    std::memcpy(&bytes[0], values.data(), bytes.size());
    return bytes;
}

// A PLY file of scalar elements, each a list of (name, type) properties and rows of values, written with
// the file type given.
struct Element
{
    std::string name;
    std::vector<std::pair<std::string, int>> props;
    std::vector<std::vector<double>> rows;
};

std::string WritePly(const std::string &name, int fileType, const std::vector<Element> &elements)
{
    const std::string path = TempPath(name);
    std::vector<std::string> names;
    for (const Element &e : elements) names.push_back(e.name);
    float version = 0;
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_writing(path, names, fileType, version);
    EXPECT_TRUE(ply);
    for (const Element &e : elements)
    {
        ply->element_count(e.name, e.rows.size());
        for (size_t p = 0; p < e.props.size(); p++)
        {
            PlyPropertyDesc desc;
            desc.name = e.props[p].first;
            desc.externalType = e.props[p].second;
            desc.internalType = PlyTypeCode::Double;
            desc.offset = static_cast<int>(8 * p);
            ply->describe_property(e.name, desc);
        }
    }
    ply->header_complete();
    for (size_t k = 0; k < elements.size(); k++)
    {
        ply->currentElement = &ply->elements[k];
        for (const std::vector<double> &row : elements[k].rows) ply->put_element(row.data());
    }
    ply->close();
    return path;
}

const std::vector<std::pair<std::string, int>> positionsAndNormals = {
    {"x", PlyTypeCode::Float},  {"y", PlyTypeCode::Float},  {"z", PlyTypeCode::Float},
    {"nx", PlyTypeCode::Float}, {"ny", PlyTypeCode::Float}, {"nz", PlyTypeCode::Float}};

std::vector<std::pair<std::string, int>> With(std::vector<std::pair<std::string, int>> props,
                                              const std::vector<std::pair<std::string, int>> &more)
{
    props.insert(props.end(), more.begin(), more.end());
    return props;
}
} // namespace

// --- Text and binary samples ---

TEST(SampleStreams, TextSamplesOfEveryKind)
{
    const std::string path = TempPath("samples.txt");
    WriteBytes(path, "1 2 3 4 5 6\n7 8\n9 10 11 12\n  \n");
    ASCIIInputDataStream<PlainFactory> plain(path.c_str(), Plain());
    const std::vector<std::vector<float>> expected = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    std::string warnings = CapturedWarnings([&] { EXPECT_EQ(AllValues(ReadAll(plain, Plain())), expected); });
    EXPECT_EQ(warnings, "");
    plain.reset();
    EXPECT_EQ(AllValues(ReadAll(plain, Plain())), expected);

    WriteBytes(path, "1 2 3 4 5 6 255 128 0\n-1e3 2.5 3 4 5 6 1 2 3\n");
    ASCIIInputDataStream<ColourFactory> colour(path.c_str(), Coloured());
    EXPECT_EQ(AllValues(ReadAll(colour, Coloured())),
              (std::vector<std::vector<float>>{{1, 2, 3, 4, 5, 6, 255, 128, 0}, {-1000, 2.5, 3, 4, 5, 6, 1, 2, 3}}));

    const ExtraFactory extra = Extra({{"q", PlyTypeCode::Float}});
    WriteBytes(path, "1 2 3 4 5 6 0.5\n");
    ASCIIInputDataStream<ExtraFactory> extras(path.c_str(), extra);
    EXPECT_EQ(AllValues(ReadAll(extras, extra)), (std::vector<std::vector<float>>{{1, 2, 3, 4, 5, 6, 0.5}}));

    WriteBytes(path, "");
    ASCIIInputDataStream<PlainFactory> empty(path.c_str(), Plain());
    warnings = CapturedWarnings([&] { EXPECT_TRUE(ReadAll(empty, Plain()).empty()); });
    EXPECT_EQ(warnings, "");
}

// The program reads positions in double: text numbers keep their digits there, while the other values are
// rounded to float as before, and every record keeps its count of numbers.
TEST(SampleStreams, TextSamplesKeepDoublePositionsWhole)
{
    using WidePosition = PositionFactory<double, 3>;
    using WideFactory = Factory<float, WidePosition, Factory<float, Normal, Colour>>;
    const WideFactory factory(
        WidePosition(DiskType::Float, true),
        Factory<float, Normal, Colour>(Normal(DiskType::Float, true), Colour(DiskType::UChar, false)));
    const std::string path = TempPath("wide.txt");
    WriteBytes(path, "10000000.125 -20000000.0625 3 0.1 0 1 255 128 0\n1 2 3 4 5 6 7 8 9\n");
    ASCIIInputDataStream<WideFactory> stream(path.c_str(), factory);
    const auto records = ReadAll(stream, factory);
    ASSERT_EQ(records.size(), 2u);
    const Point<double, 3> &p = records[0].template get<0>();
    EXPECT_EQ(p[0], 10000000.125);
    EXPECT_EQ(p[1], -20000000.0625);
    EXPECT_EQ(records[0].template get<1>().template get<0>()[0], 0.1f);
    EXPECT_EQ(records[0].template get<1>().template get<1>()[1], 128.f);
    EXPECT_EQ(records[1].template get<0>()[2], 3.0);
    EXPECT_EQ(records[1].template get<1>().template get<1>()[2], 9.f);

    WriteBytes(path, "1 2 3 4 5 6 7 8 9\n1 2 3 4 5 6\n");
    ASCIIInputDataStream<WideFactory> partial(path.c_str(), factory);
    EXPECT_EQ(ThrownMessage([&] { ReadAll(partial, factory); }),
              path + ", line 2: the file ends inside record 2, after 6 of its 9 numbers (15 numbers in all, not a "
                     "whole number of records)");
}

TEST(SampleStreams, TextSamplesThatAreNotWholeRecordsOfNumbersAreErrors)
{
    struct Case
    {
        const char *text;
        size_t records; // read before the error
        const char *message;
    };
    const char *const cut = " numbers in all, not a whole number of records)";
    const Case cases[] = {
        {"1 2 3 4 5 6\n1 2 3 4 5 6\nend\n", 2, "@, line 3, record 3 value 1 of 6: Not a number: end"},
        {"1 2 3 4 5 6\n1 2 3\n4 5 oops 6\n7 8 9 10 11 12\n", 1, "@, line 3, record 2 value 6 of 6: Not a number: oops"},
        {"x 1 2 3 4 5 6\n", 0, "@, line 1, record 1 value 1 of 6: Not a number: x"},
        {"1 2 3 4 5 6\n\n\n1 2 3 4\n\n", 1, "@, line 4: the file ends inside record 2, after 4 of its 6 numbers (10"},
        {"1 2 3 4 5 6 7\n", 1, "@, line 1: the file ends inside record 2, after 1 of its 6 numbers (7"},
        // One number missing early shifts every later record: the count gives it away at the end.
        {"1 2 3 4 5 6\n1 2 3 4 5\n1 2 3 4 5 6\n1 2 3 4 5 6\n", 3,
         "@, line 4: the file ends inside record 4, after 5 of its 6 numbers (23"},
        // What the C library would take as numbers, and what is no number in any reading.
        {"0x1p3 2 3 4 5 6\n", 0, "@, line 1, record 1 value 1 of 6: Not a number: 0x1p3"},
        {"1 2 3 4 5 inf\n", 0, "@, line 1, record 1 value 6 of 6: Not a number: inf"},
        {"1 2 3 4 5 6\n1 NaN 3 4 5 6\n", 1, "@, line 2, record 2 value 2 of 6: Not a number: NaN"},
        {"1 2 3 4 5 6\r\n1 2 12abc 4 5 6\r\n", 1, "@, line 2, record 2 value 3 of 6: Not a number: 12abc"},
        {"1 2 3 1,5 5 6\n", 0, "@, line 1, record 1 value 4 of 6: Not a number: 1,5"},
        {"1 2 3 4 5 .\n", 0, "@, line 1, record 1 value 6 of 6: Not a number: ."},
        {"1 2 3 4 5 1e\n", 0, "@, line 1, record 1 value 6 of 6: Not a number: 1e"},
        {"1 2 3 4 5 6\n7 8 9 1e39 5 6\n", 1, "@, line 2, record 2 value 4 of 6: Number out of range: 1e39"},
        {"1 2 3 4 5 1e999\n", 0, "@, line 1, record 1 value 6 of 6: Number out of range: 1e999"},
        // Lines of one width that fits no record: samples of another kind, however the numbers add up.
        {"1 2 3 4 5 6 7 8 9\n1 2 3 4 5 6 7 8 9\n", 3,
         "@: each of its 2 lines holds 9 numbers, which is no whole number of records of 6 numbers"},
        {"1 2 3 4\n\n1 2 3 4\r\n1 2 3 4", 2,
         "@: each of its 3 lines holds 4 numbers, which is no whole number of records of 6 numbers"},
    };
    const char *const width = " (nor is a record a whole number of lines): a sample holds 6 numbers (position, "
                              "normal), or 9 with --colors (position, normal, colour)";
    const std::string path = TempPath("stray.txt");
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.text);
        WriteBytes(path, c.text);
        std::string expected = c.message;
        expected.replace(expected.find('@'), 1, path);
        if (expected.back() != ':' && expected.find("ends inside") != std::string::npos) expected += cut;
        if (expected.find("each of its") != std::string::npos) expected += width;
        ASCIIInputDataStream<PlainFactory> stream(path.c_str(), Plain());
        // Reading again after reset meets the same fault at the same place.
        for (int pass = 0; pass < 2; pass++)
        {
            size_t count = 0;
            PlainFactory::VertexType record = Plain()();
            const std::string message = ThrownMessage(
                [&]
                {
                    while (stream.read(record)) count++;
                });
            EXPECT_EQ(count, c.records);
            EXPECT_EQ(message, expected);
            // The stream has ended; it does not read on from the middle of a record.
            EXPECT_FALSE(stream.read(record));
            stream.reset();
        }
    }
    // Decimal numbers of every form, and blanks of every kind at either end; records that span lines evenly,
    // or lines that hold whole records.
    const std::vector<std::vector<float>> twelve = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    const std::pair<const char *, std::vector<std::vector<float>>> read[] = {
        {"\t +1 -2. .5 1e2 -1.5E-1 0.0e+0 \r\n\f\v7 8 9 10 11 00012\n\n \n",
         {{1, -2, .5f, 100, -.15f, 0}, {7, 8, 9, 10, 11, 12}}},
        {"1 2 3\n4 5 6\n7 8 9\n10 11 12\n", twelve},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12", twelve},
        {"1 2 3 4 5 6 7 8 9 10 11 12\n1 2 3 4 5 6 7 8 9 10 11 12\n", {twelve[0], twelve[1], twelve[0], twelve[1]}},
    };
    for (const auto &c : read)
    {
        WriteBytes(path, c.first);
        ASCIIInputDataStream<PlainFactory> stream(path.c_str(), Plain());
        EXPECT_EQ(AllValues(ReadAll(stream, Plain())), c.second) << c.first;
    }
}

TEST(SampleStreams, BinarySamplesOfEveryKind)
{
    const std::string path = TempPath("samples.bnpts");
    WriteBytes(path, Bytes<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    BinaryInputDataStream<PlainFactory> plain(path.c_str(), Plain());
    const std::vector<std::vector<float>> expected = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    EXPECT_EQ(AllValues(ReadAll(plain, Plain())), expected);
    plain.reset();
    EXPECT_EQ(AllValues(ReadAll(plain, Plain())), expected);

    // 27 bytes per colour record: six floats, then red, green, blue as bytes.
    WriteBytes(path, Bytes<float>({1, 2, 3, 4, 5, 6}) + "\xff\x80\x01" + Bytes<float>({7, 8, 9, 10, 11, 12}) + "abc");
    BinaryInputDataStream<ColourFactory> colour(path.c_str(), Coloured());
    EXPECT_EQ(AllValues(ReadAll(colour, Coloured())),
              (std::vector<std::vector<float>>{{1, 2, 3, 4, 5, 6, 255, 128, 1}, {7, 8, 9, 10, 11, 12, 97, 98, 99}}));

    // Extra values of float type are raw floats too.
    const ExtraFactory extra = Extra({{"q", PlyTypeCode::Float}, {"t", PlyTypeCode::Float}});
    WriteBytes(path, Bytes<float>({1, 2, 3, 4, 5, 6, 7, 8}));
    BinaryInputDataStream<ExtraFactory> extras(path.c_str(), extra);
    EXPECT_EQ(AllValues(ReadAll(extras, extra)), (std::vector<std::vector<float>>{{1, 2, 3, 4, 5, 6, 7, 8}}));

    WriteBytes(path, "");
    BinaryInputDataStream<PlainFactory> empty(path.c_str(), Plain());
    EXPECT_EQ(CapturedWarnings([&] { EXPECT_TRUE(ReadAll(empty, Plain()).empty()); }), "");

    // A partial last record: the whole ones, then an error that says where and how much is missing.
    for (size_t cut = 1; cut < 24; cut++)
    {
        WriteBytes(path, Bytes<float>({1, 2, 3, 4, 5, 6}) + Bytes<float>({7, 8, 9, 10, 11, 12}).substr(0, cut));
        BinaryInputDataStream<PlainFactory> partial(path.c_str(), Plain());
        size_t count = 0;
        PlainFactory::VertexType record = Plain()();
        const std::string message = ThrownMessage(
            [&]
            {
                while (partial.read(record)) count++;
            });
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(message, path + ", byte 24: the file ends inside record 2, after " + std::to_string(cut) +
                               " of its 24 bytes (" + std::to_string(24 + cut) +
                               " bytes in all, not a whole number of records)");
    }
    // Less than one record.
    WriteBytes(path, "abc");
    BinaryInputDataStream<PlainFactory> tiny(path.c_str(), Plain());
    EXPECT_EQ(ThrownMessage([&] { ReadAll(tiny, Plain()); }),
              path + ", byte 0: the file ends inside record 1, after 3 bytes (3 bytes in all, not a whole number of "
                     "records)");
}

TEST(SampleStreams, MissingFilesAreErrors)
{
    const std::string missing = TempPath("no_such_file");
    EXPECT_EQ(ThrownMessage([&] { ASCIIInputDataStream<PlainFactory>(missing.c_str(), Plain()); }),
              "Failed to open file for reading: " + missing);
    EXPECT_EQ(ThrownMessage([&] { BinaryInputDataStream<PlainFactory>(missing.c_str(), Plain()); }),
              "Failed to open file for reading: " + missing);
    EXPECT_EQ(ThrownMessage([&] { PLYInputDataStream<PlainFactory>(missing.c_str(), Plain()); }),
              "Failed to open ply file for reading: " + missing);
}

// --- PLY samples ---

TEST(SampleStreams, PlySamplesOfEveryKindAndFileType)
{
    const std::vector<std::vector<double>> rows = {{1, 2, 3, 0, 0, 1, 255, 10, 0.25, 7},
                                                   {-1, 0.5, 8, 1, 0, 0, 0, 20, -4, 9}};
    const auto props = With(positionsAndNormals, {{"red", PlyTypeCode::UChar},
                                                  {"green", PlyTypeCode::UChar},
                                                  {"blue", PlyTypeCode::Float32},
                                                  {"quality", PlyTypeCode::Double}});
    for (int fileType : {PlyFileType::Ascii, PlyFileType::BinaryBigEndian, PlyFileType::BinaryLittleEndian})
    {
        const std::string path = WritePly("kinds.ply", fileType, {{"vertex", props, rows}});

        // Plain: the extra properties are read and dropped.
        PLYInputDataStream<PlainFactory> plain(path.c_str(), Plain());
        EXPECT_EQ(AllValues(ReadAll(plain, Plain())),
                  (std::vector<std::vector<float>>{{1, 2, 3, 0, 0, 1}, {-1, 0.5, 8, 1, 0, 0}}));

        PLYInputDataStream<ColourFactory> colour(path.c_str(), Coloured());
        const std::vector<std::vector<float>> coloured = {{1, 2, 3, 0, 0, 1, 255, 10, 0.25},
                                                          {-1, 0.5, 8, 1, 0, 0, 0, 20, -4}};
        EXPECT_EQ(AllValues(ReadAll(colour, Coloured())), coloured);
        colour.reset();
        EXPECT_EQ(AllValues(ReadAll(colour, Coloured())), coloured);

        // Extra properties, in an order of their own, through the flat buffer.
        const ExtraFactory extra = Extra({{"quality", PlyTypeCode::Double}, {"red", PlyTypeCode::UChar}});
        PLYInputDataStream<ExtraFactory> extras(path.c_str(), extra);
        EXPECT_EQ(AllValues(ReadAll(extras, extra)),
                  (std::vector<std::vector<float>>{{1, 2, 3, 0, 0, 1, 7, 255}, {-1, 0.5, 8, 1, 0, 0, 9, 0}}));

        // The thread-indexed read of the interface reads the same records.
        PLYInputDataStream<PlainFactory> locked(path.c_str(), Plain());
        PlainFactory::VertexType record = Plain()();
        ASSERT_TRUE(locked.read(3u, record));
        EXPECT_EQ(record.get<0>(), P3(1.f, 2.f, 3.f));
    }
}

TEST(SampleStreams, PlyCountsAndMissingProperties)
{
    const std::vector<std::vector<double>> rows = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    const std::string none =
        WritePly("none.ply", PlyFileType::BinaryLittleEndian, {{"vertex", positionsAndNormals, {}}});
    PLYInputDataStream<PlainFactory> zero(none.c_str(), Plain());
    EXPECT_TRUE(ReadAll(zero, Plain()).empty());

    // Short colour names are taken for the long ones.
    const std::string shortNames =
        WritePly("short.ply", PlyFileType::Ascii,
                 {{"vertex",
                   With(positionsAndNormals, {{"r", PlyTypeCode::UChar}, {"g", PlyTypeCode::UChar}, {"b", 5}}),
                   {{1, 2, 3, 4, 5, 6, 7, 8, 9}}}});
    PLYInputDataStream<ColourFactory> colour(shortNames.c_str(), Coloured());
    EXPECT_EQ(AllValues(ReadAll(colour, Coloured())), (std::vector<std::vector<float>>{{1, 2, 3, 4, 5, 6, 7, 8, 9}}));

    struct Case
    {
        const char *what;
        std::string path;
        std::string message;
    };
    const std::string noNormals =
        WritePly("nonormals.ply", PlyFileType::Ascii, {{"vertex", {{"x", 9}, {"y", 9}, {"z", 9}}, {{1, 2, 3}}}});
    const std::string noVertex = WritePly("novertex.ply", PlyFileType::Ascii, {{"point", positionsAndNormals, rows}});
    const std::string emptyVertex = WritePly("emptyvertex.ply", PlyFileType::Ascii, {{"vertex", {}, {}}});
    const std::string notPly = TempPath("notply.ply");
    WriteBytes(notPly, "PLY\nformat ascii 1.0\nend_header\n");
    const std::string listX = TempPath("listx.ply");
    WriteBytes(listX, "ply\nformat ascii 1.0\nelement vertex 1\nproperty list uchar float x\nproperty float y\n"
                      "property float z\nproperty float nx\nproperty float ny\nproperty float nz\nend_header\n"
                      "1 1 2 3 4 5 6\n");
    const Case cases[] = {
        {"no normals", noNormals, "Failed to validate properties in file"},
        {"no vertex element", noVertex, "Could not find data in ply file"},
        {"vertex without properties", emptyVertex, "Failed to get description for \"vertex\""},
        {"not a PLY file", notPly, "Failed to open ply file for reading: " + notPly},
        {"position as a list", listX, "Failed to validate properties in file"},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(ThrownMessage([&] { PLYInputDataStream<PlainFactory>(c.path.c_str(), Plain()); }), c.message)
            << c.what;
        EXPECT_EQ(ThrownMessage([&] { PLYInputDataStream<ColourFactory>(c.path.c_str(), Coloured()); }),
                  c.what == std::string("no normals") ? "Failed to validate properties in file" : c.message)
            << c.what;
    }
    // Colour samples need every channel.
    const std::string noBlue =
        WritePly("noblue.ply", PlyFileType::Ascii,
                 {{"vertex", With(positionsAndNormals, {{"red", 5}, {"green", 5}}), {{1, 2, 3, 4, 5, 6, 7, 8}}}});
    EXPECT_EQ(ThrownMessage([&] { PLYInputDataStream<ColourFactory>(noBlue.c_str(), Coloured()); }),
              "Failed to validate properties in file");
}

TEST(SampleStreams, PlyElementsBeforeTheVerticesAreReadPast)
{
    const std::string vertexHeader = "element vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
                                     "property float nx\nproperty float ny\nproperty float nz\n";
    const std::string faceHeader = "element face 2\nproperty list uchar int vertex_indices\nproperty uchar flag\n";
    const std::vector<std::vector<float>> expected = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    const std::string path = TempPath("facesfirst.ply");

    WriteBytes(path, "ply\nformat ascii 1.0\n" + faceHeader + vertexHeader +
                         "end_header\n3 0 1 1 9\n4 1 1 0 0 8\n1 2 3 4 5 6\n7 8 9 10 11 12\n");
    PLYInputDataStream<PlainFactory> text(path.c_str(), Plain());
    EXPECT_EQ(AllValues(ReadAll(text, Plain())), expected);
    text.reset();
    EXPECT_EQ(AllValues(ReadAll(text, Plain())), expected);

    const std::string faces =
        std::string("\x03", 1) + Bytes<int32_t>({0, 1, 1}) + "\x09" + std::string("\x00", 1) + "\x08";
    WriteBytes(path, "ply\nformat binary_little_endian 1.0\nelement empty 1000000000\n" + faceHeader + vertexHeader +
                         "end_header\n" + faces + Bytes<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    PLYInputDataStream<PlainFactory> binary(path.c_str(), Plain());
    EXPECT_EQ(AllValues(ReadAll(binary, Plain())), expected);

    // Earlier elements that the file does not hold in full fail as a short file.
    WriteBytes(path, "ply\nformat ascii 1.0\n" + faceHeader + vertexHeader + "end_header\n3 0 1 1 9\n");
    EXPECT_EQ(ThrownMessage([&] { PLYInputDataStream<PlainFactory>(path.c_str(), Plain()); }),
              "Unexpected end of file");
}

TEST(SampleStreams, PlyBodiesEndWithTheLastDeclaredRecord)
{
    const std::string vertexHeader = "element vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
                                     "property float nx\nproperty float ny\nproperty float nz\n";
    const std::string faceHeader = "element face 1\nproperty list uchar int vertex_indices\n";
    const std::string text = "ply\nformat ascii 1.0\n" + vertexHeader;
    const std::string binary = "ply\nformat binary_little_endian 1.0\n" + vertexHeader;
    const std::string rows = "1 2 3 4 5 6\n7 8 9 10 11 12\n";
    const std::string records = Bytes<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const std::string face = "\x03" + Bytes<int32_t>({0, 1, 1});
    struct Case
    {
        const char *what;
        std::string bytes;
        std::string message; // "" when the file reads whole; '@' stands for the file
    };
    const Case cases[] = {
        {"text, exact", text + "end_header\n" + rows, ""},
        {"text, blank lines after", text + "end_header\n" + rows + "\n  \r\n\t\n", ""},
        {"text, one record more", text + "end_header\n" + rows + "1 1 1 0 0 1\n",
         "@, line 13: data after the last declared record (the header ends with 2 records of element 'vertex')"},
        {"text, a word after blank lines", text + "end_header\n" + rows + "\n\nend\n",
         "@, line 15: data after the last declared record (the header ends with 2 records of element 'vertex')"},
        {"text, faces after",
         "ply\nformat ascii 1.0\n" + vertexHeader + faceHeader + "end_header\n" + rows + "3 0 1 1\n", ""},
        {"text, a face more",
         "ply\nformat ascii 1.0\n" + vertexHeader + faceHeader + "end_header\n" + rows + "3 0 1 1\n3 1 0 1\n",
         "@, line 16: data after the last declared record (the header ends with 1 records of element 'face')"},
        {"binary, exact", binary + "end_header\n" + records, ""},
        {"binary, one byte more", binary + "end_header\n" + records + "\n",
         "@, byte 217: 1 bytes after the last declared record (the header ends with 2 records of element 'vertex')"},
        {"binary, a record more", binary + "end_header\n" + records + Bytes<float>({1, 1, 1, 0, 0, 1}),
         "@, byte 217: 24 bytes after the last declared record (the header ends with 2 records of element "
         "'vertex')"},
        {"binary, faces after",
         "ply\nformat binary_little_endian 1.0\n" + vertexHeader + faceHeader + "end_header\n" + records + face, ""},
    };
    const std::string path = TempPath("ends.ply");
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        WriteBytes(path, c.bytes);
        std::string expected = c.message;
        if (!expected.empty()) expected.replace(expected.find('@'), 1, path);
        PLYInputDataStream<PlainFactory> stream(path.c_str(), Plain());
        size_t count = 0;
        PlainFactory::VertexType record = Plain()();
        EXPECT_EQ(ThrownMessage(
                      [&]
                      {
                          while (stream.read(record)) count++;
                      }),
                  expected);
        // The declared records come first, whatever follows them.
        EXPECT_EQ(count, 2u);
    }
}

TEST(SampleStreams, PlyNamedInCapitalsOpensItsOwnFile)
{
    const std::string rows =
        WritePly("caps_source.ply", PlyFileType::Ascii, {{"vertex", positionsAndNormals, {{1, 2, 3, 4, 5, 6}}}});
    const std::string caps = TempPath("scan.PLY");
    WriteBytes(caps, ReadBytes(rows));
    PLYInputDataStream<PlainFactory> stream(caps.c_str(), Plain());
    EXPECT_EQ(ReadAll(stream, Plain()).size(), 1u);
}

TEST(SampleStreams, FailedResetLeavesNothingToRead)
{
    const std::string path =
        WritePly("reset.ply", PlyFileType::Ascii, {{"vertex", positionsAndNormals, {{1, 2, 3, 4, 5, 6}}}});
    const std::string good = ReadBytes(path);
    PLYInputDataStream<PlainFactory> stream(path.c_str(), Plain());
    WriteBytes(path, "not a ply file\n");
    EXPECT_EQ(ThrownMessage([&] { stream.reset(); }), "Failed to open ply file for reading: " + path);
    PlainFactory::VertexType record;
    EXPECT_FALSE(stream.read(record));
    WriteBytes(path, good);
    stream.reset();
    EXPECT_EQ(ReadAll(stream, Plain()).size(), 1u);
}

TEST(SampleStreams, EveryTruncationOfAPlySampleFileFailsCleanly)
{
    const std::vector<std::vector<double>> rows = {{1, 2, 3, 0, 0, 1, 255, 7}, {-1, 0.5, 8, 1, 0, 0, 3, 9}};
    const auto props = With(positionsAndNormals, {{"red", PlyTypeCode::UChar}, {"quality", PlyTypeCode::Int16}});
    const ExtraFactory extra = Extra({{"quality", PlyTypeCode::Float}});
    for (int fileType : {PlyFileType::Ascii, PlyFileType::BinaryLittleEndian})
    {
        const std::string whole = ReadBytes(WritePly("trunc_source.ply", fileType, {{"vertex", props, rows}}));
        const std::string path = TempPath("trunc.ply");
        for (size_t length = 0; length <= whole.size(); length++)
        {
            WriteBytes(path, whole.substr(0, length));
            size_t plain = 0, extras = 0;
            const std::string plainOutcome = ThrownMessage(
                [&]
                {
                    PLYInputDataStream<PlainFactory> stream(path.c_str(), Plain());
                    plain = ReadAll(stream, Plain()).size();
                });
            const std::string extraOutcome = ThrownMessage(
                [&]
                {
                    PLYInputDataStream<ExtraFactory> stream(path.c_str(), extra);
                    extras = ReadAll(stream, extra).size();
                });
            if (length == whole.size())
            {
                EXPECT_EQ(plainOutcome, "");
                EXPECT_EQ(plain, 2u);
                EXPECT_EQ(extras, 2u);
            }
            else if (plainOutcome.empty())
            {
                EXPECT_LE(plain, 2u);
            }
        }
    }
}

TEST(SampleStreams, EveryTruncationOfTextAndBinarySamplesEndsCleanly)
{
    const std::string text = "1 2 3 4 5 6 7 8 9\n-1.5e2 2 3 4 5 6 1 2 3\n";
    const std::string binary =
        Bytes<float>({1, 2, 3, 4, 5, 6}) + "\x01\x02\x03" + Bytes<float>({7, 8, 9, 1, 2, 3}) + "\x04\x05\x06";
    const std::string path = TempPath("trunc_samples");
    // A cut inside a number shortens it to another number, so only the count of numbers tells: every cut
    // that leaves a partial record is an error, every other reads the whole records.
    for (size_t length = 0; length <= text.size(); length++)
    {
        WriteBytes(path, text.substr(0, length));
        ASCIIInputDataStream<ColourFactory> stream(path.c_str(), Coloured());
        size_t count = 0;
        const std::string message = ThrownMessage([&] { count = ReadAll(stream, Coloured()).size(); });
        const size_t lineEnd = text.find('\n');
        const bool whole = length == 0 || (length >= lineEnd && length <= lineEnd + 1) || length >= text.size() - 1;
        EXPECT_EQ(message.empty(), whole) << length << ": " << message;
        if (whole)
        {
            EXPECT_EQ(count, length == 0 ? 0u : length <= lineEnd + 1 ? 1u : 2u) << length;
        }
    }
    for (size_t length = 0; length <= binary.size(); length++)
    {
        WriteBytes(path, binary.substr(0, length));
        BinaryInputDataStream<ColourFactory> stream(path.c_str(), Coloured());
        size_t count = 0;
        const std::string message = ThrownMessage(
            [&]
            {
                typename ColourFactory::VertexType record = Coloured()();
                while (stream.read(record)) count++;
            });
        EXPECT_EQ(count, length / 27);
        EXPECT_EQ(message.empty(), length % 27 == 0) << length;
    }
}
} // namespace Velmora
