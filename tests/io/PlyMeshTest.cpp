/*
 * Checks the PLY writer, its chunk reader and the readers of vertex headers, polygon meshes and
 * samples by comparing exact file bytes, read-back meshes and message texts. Meshes built in
 * vectors go through vector-backed streams into PLY::Write under a temporary path; the result is
 * then compared as raw bytes or read back. Reader tests start from handwritten files, many with
 * one deliberate defect. Errors are compared through ThrownMessage, whose empty result stands for
 * a call that threw nothing. The helpers and sample mesh at the top are shared by the tests, so
 * changing the triangle or its header alters several expected files at once.
 */
#include "io/DataStream.imp.h"
#include "io/Ply.h"
#include "io/SampleStreams.h"
#include "io/VertexFactory.h"

#include "tests/io/IoTestFiles.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora
{
using IoTest::ReadBytes;
using IoTest::TempPath;
using IoTest::ThrownMessage;
using IoTest::WriteBytes;
using namespace VertexFactory;

namespace
{
using P3 = Point<float, 3>;
using Polygon = std::vector<int>;
using Position = PositionFactory<float, 3>;
using Normal = NormalFactory<float, 3>;
using Colour = RGBColorFactory<float>;
using Dynamic = DynamicFactory<float>;
using OrientedFactory = Factory<float, Position, Normal>;
using ColourFactory = Factory<float, Position, Colour>;
using ExtraFactory = Factory<float, Position, Dynamic>;

// The vertex layout of the plain meshes: three floats per record, so 12 bytes in a binary file.
// Tests that compare bytes or file sizes rely on that.
Position Positions() { return Position(DiskType::Float, false); }
OrientedFactory Oriented() { return OrientedFactory(Positions(), Normal(DiskType::Float, false)); }

// Tests for a file by opening it for reading, so a file that is there but cannot be opened counts
// as absent. Tests use it to show that a failed write left nothing behind.
bool Exists(const std::string &path)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp) std::fclose(fp);
    return fp != nullptr;
}

// Writes a mesh of position-only vertices from vectors.
void WriteMeshOnly(const std::string &path, const std::vector<P3> &vertices, const std::vector<Polygon> &polygons,
                   int fileType, const std::vector<std::string> &comments = {})
{
    VectorBackedInputDataStream<P3> vertexStream(vertices);
    VectorBackedInputDataStream<Polygon> polygonStream(polygons);
    PLY::Write(path, Positions(), vertices.size(), polygons.size(), vertexStream, polygonStream, fileType, comments);
}

// The same, returning the file's bytes.
std::string WriteMesh(const std::string &path, const std::vector<P3> &vertices, const std::vector<Polygon> &polygons,
                      int fileType, const std::vector<std::string> &comments = {})
{
    WriteMeshOnly(path, vertices, polygons, fileType, comments);
    // Reads the path exactly as given. For a name without ".ply" the writer puts the mesh
    // elsewhere, so such a caller has to read path + ".ply" itself, as the first test does.
    return ReadBytes(path);
}

// Builds expected binary bodies from the value's bytes in memory, reversed for big-endian. The
// plain form is little-endian on a little-endian host: int32_t 3 gives 03 00 00 00, and reversed
// 00 00 00 03.
template <typename T> void Append(std::string &bytes, T value, bool bigEndian = false)
{
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    if (bigEndian) std::reverse(raw, raw + sizeof(T));
    bytes.append(raw, sizeof(T));
}

// These coordinates are written out again as literal text in the first writing test, so the two
// must change together.
const std::vector<P3> triangleVertices = {P3(0, 0, 0), P3(1, 0, 0), P3(0, 1, 0)};
const std::vector<Polygon> oneTriangle = {{0, 1, 2}};

// Tests derive other headers from this one by finding and replacing "ascii", "vertex 3" or "face
// 1". Each replacement passes the length of the old text, so rewording these lines means adjusting
// those lengths as well.
const std::string exampleHeader = "ply\n"
                                  "format ascii 1.0\n"
                                  "element vertex 3\n"
                                  "property float x\n"
                                  "property float y\n"
                                  "property float z\n"
                                  "element face 1\n"
                                  "property list int int vertex_indices\n"
                                  "end_header\n";

// A handle on the disk that is always full, under a name that ends in ".ply".
std::string FullDiskPath()
{
    // The ".ply" ending matters: the writer appends it to other names, and would then create an
    // ordinary file beside the link instead of writing through it.
    const std::string path = TempPath("full.ply");
    ::unlink(path.c_str());
    // An empty result tells the caller to skip its test. A link left by an earlier run would make
    // symlink fail, which is why the old name is unlinked first.
    if (::symlink("/dev/full", path.c_str()) != 0) return "";
    // Follows the link to check that the device can be opened for writing. Opening /dev/full
    // succeeds; it is the writing of data that fails, with a "no space" error.
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (!fp) return "";
    std::fclose(fp);
    return path;
}
} // namespace

// --- Writing ---

TEST(PlyWrite, TextExampleMatchesByteForByteWithPlyAppended)
{
    const std::string path = TempPath("example");
    // Removes a file left by an earlier run, so that the bytes compared below come from this
    // write.
    std::remove((path + ".ply").c_str());
    WriteMesh(path, triangleVertices, oneTriangle, PlyFileType::Ascii);
    // The appended name replaces the given one: no file may appear under the bare name. In the
    // text body each value is followed by a blank, the last one on a line included, and a
    // polygon's line starts with its corner count.
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(ReadBytes(path + ".ply"), exampleHeader + "0 0 0 \n1 0 0 \n0 1 0 \n3 0 1 2 \n");

    // A name that ends in ".ply" is used as it is; comments come before the elements.
    const std::string named = TempPath("named.ply");
    // The three values cover a fraction, a whole number and a small exponent: text output drops
    // needless zeros, so -2.f is written as "-2" and 1e-7f as "1e-07". With no polygons the face
    // element is still declared, with count 0.
    EXPECT_EQ(WriteMesh(named, {P3(0.5f, -2.f, 1e-7f)}, {}, PlyFileType::Ascii, {"made here", "second"}),
              "ply\nformat ascii 1.0\ncomment made here\ncomment second\nelement vertex 1\nproperty float x\n"
              "property float y\nproperty float z\nelement face 0\nproperty list int int vertex_indices\n"
              "end_header\n0.5 -2 1e-07 \n");
}

// Assembles each expected file by hand from the text header and raw values, then reads the written
// file back, so that a mistake shared by writer and reader would still show in the bytes.
TEST(PlyWrite, BinaryFilesInEveryByteOrder)
{
    struct Case
    {
        int fileType;
        const char *format;
        bool bigEndian;
    };
    // Native is expected to give the little-endian header and body, so this table holds on
    // little-endian hosts.
    const Case cases[] = {{PlyFileType::BinaryLittleEndian, "binary_little_endian", false},
                          {PlyFileType::Native, "binary_little_endian", false},
                          {PlyFileType::BinaryBigEndian, "binary_big_endian", true}};
    // Corner counts of 3, 5 and 0 make records of different lengths. The empty polygon takes up
    // just its count, so a reader that loses its place would show it in the comparison.
    const std::vector<Polygon> polygons = {{0, 1, 2}, {2, 1, 0, 1, 2}, {}};
    for (const Case &c : cases)
    {
        std::string expected = exampleHeader;
        // Just the format word and the face count differ from the text header. The lengths 5 and 6
        // are those of "ascii" and "face 1".
        expected.replace(expected.find("ascii"), 5, c.format);
        expected.replace(expected.find("face 1"), 6, "face 3");
        for (const P3 &p : triangleVertices)
            for (unsigned int d = 0; d < 3; d++) Append(expected, p[d], c.bigEndian);
        for (const Polygon &polygon : polygons)
        {
            // The header declares "list int int", so count and indices each take four bytes. The
            // polygons need 16 + 24 + 4 = 44 bytes after the 36 bytes of the three vertices.
            Append(expected, int32_t(polygon.size()), c.bigEndian);
            for (int index : polygon) Append(expected, int32_t(index), c.bigEndian);
        }
        const std::string path = TempPath("binary.ply");
        EXPECT_EQ(WriteMesh(path, triangleVertices, polygons, c.fileType), expected) << c.fileType;

        // And back: the same vertices and polygons.
        std::vector<P3> vertices;
        std::vector<Polygon> read;
        std::vector<std::string> comments;
        int fileType = 0;
        PLY::ReadPolygons(path, Positions(), vertices, read, fileType, comments);
        // Native is not a type that can be read back: the header names a concrete byte order, and
        // the reader reports that one.
        EXPECT_EQ(fileType, c.bigEndian ? PlyFileType::BinaryBigEndian : PlyFileType::BinaryLittleEndian);
        ASSERT_EQ(vertices.size(), 3u);
        for (size_t i = 0; i < 3; i++) EXPECT_EQ(vertices[i], triangleVertices[i]);
        EXPECT_EQ(read, polygons);
    }
}

// The header keeps both elements and their properties when the counts are zero, so an empty mesh
// is the header alone.
TEST(PlyWrite, EmptyMeshAndPolygonsOfAnySize)
{
    const std::string path = TempPath("empty.ply");
    std::string header = exampleHeader;
    header.replace(header.find("vertex 3"), 8, "vertex 0");
    header.replace(header.find("face 1"), 6, "face 0");
    EXPECT_EQ(WriteMesh(path, {}, {}, PlyFileType::Ascii), header);

    header.replace(header.find("face 0"), 6, "face 3");
    // The indices refer to vertices that do not exist, and one is negative: the writer copies them
    // without checking. It is ReadPolygons that rejects such indices.
    EXPECT_EQ(WriteMesh(path, {}, {{4, 3, 2, 1, 0}, {}, {-1, 7}}, PlyFileType::Ascii),
              header + "5 4 3 2 1 0 \n0 \n2 -1 7 \n");
}

TEST(PlyWrite, VertexKindsWriteTheirPropertiesAndTypes)
{
    // Position and normal, static layout.
    {
        const std::vector<OrientedFactory::VertexType> vertices = {{P3(1, 2, 3), P3(0, 0, -1)}};
        VectorBackedInputDataStream<OrientedFactory::VertexType> v(vertices);
        const std::vector<Polygon> none;
        VectorBackedInputDataStream<Polygon> p(none);
        const std::string path = TempPath("oriented.ply");
        PLY::Write(path, Oriented(), 1, 0, v, p, PlyFileType::Ascii, {});
        const std::string text = ReadBytes(path);
        // The search text runs on into the face element, so it also shows that no further vertex
        // property follows nz.
        EXPECT_NE(text.find("property float x\nproperty float y\nproperty float z\nproperty float nx\n"
                            "property float ny\nproperty float nz\nelement face 0\n"),
                  std::string::npos);
        // 11 is the length of "end_header\n", so the comparison covers the whole body and nothing
        // of the header.
        EXPECT_EQ(text.substr(text.find("end_header\n") + 11), "1 2 3 0 0 -1 \n");
    }
    // Colour as unsigned bytes: floats truncated toward zero.
    {
        const ColourFactory factory(Positions(), Colour(DiskType::UChar, false));
        const std::vector<ColourFactory::VertexType> vertices = {{P3(0, 0, 0), P3(255.f, 127.9f, 0.5f)}};
        VectorBackedInputDataStream<ColourFactory::VertexType> v(vertices);
        const std::vector<Polygon> none;
        VectorBackedInputDataStream<Polygon> p(none);
        const std::string path = TempPath("colour.ply");
        PLY::Write(path, factory, 1, 0, v, p, PlyFileType::Ascii, {});
        const std::string text = ReadBytes(path);
        EXPECT_NE(text.find("property uchar red\nproperty uchar green\nproperty uchar blue\n"), std::string::npos);
        EXPECT_EQ(text.substr(text.find("end_header\n") + 11), "0 0 0 255 127 0 \n");
        // The same streams serve a second write, which works because PLY::Write resets them before
        // reading.
        PLY::Write(path, factory, 1, 0, v, p, PlyFileType::BinaryLittleEndian, {});
        const std::string bytes = ReadBytes(path);
        // Without faces the file ends with the vertex's three colour bytes. The explicit length 3
        // keeps the final zero byte, at which a plain literal would end.
        EXPECT_EQ(bytes.substr(bytes.size() - 3), std::string("\xff\x7f\x00", 3));
    }
    // Extra values of run-time size: the flat buffer, under their input names and types.
    {
        std::vector<PlyPropertyDesc> descs(2);
        descs[0].name = "quality";
        descs[0].externalType = PlyTypeCode::Double;
        descs[1].name = "label";
        descs[1].externalType = PlyTypeCode::Int;
        const ExtraFactory factory(Positions(), Dynamic(descs));
        // The number of extra values is known to the factory and not to the vertex type, so the
        // factory makes the vertex before its values 0 and 1 are set.
        ExtraFactory::VertexType vertex = factory();
        vertex.get<0>() = P3(1, 2, 3);
        vertex.get<1>()[0] = 0.25f;
        // This value tells rounding from truncation: the nearest whole number is -8, while
        // dropping the fraction, as the colour bytes above do, would give -7.
        vertex.get<1>()[1] = -7.9f;
        const std::vector<ExtraFactory::VertexType> vertices = {vertex, vertex};
        VectorBackedInputDataStream<ExtraFactory::VertexType> v(vertices);
        const std::vector<Polygon> polygons = {{0, 1, 0}};
        VectorBackedInputDataStream<Polygon> p(polygons);
        const std::string path = TempPath("extra.ply");
        PLY::Write(path, factory, 2, 1, v, p, PlyFileType::Ascii, {});
        const std::string text = ReadBytes(path);
        EXPECT_NE(text.find("property float z\nproperty double quality\nproperty int label\nelement face 1\n"),
                  std::string::npos);
        // An integer property is written as the nearest whole value.
        EXPECT_EQ(text.substr(text.find("end_header\n") + 11), "1 2 3 0.25 -8 \n1 2 3 0.25 -8 \n3 0 1 0 \n");
    }
}

TEST(PlyWrite, StreamsThatEndEarlyAreErrors)
{
    const std::string path = TempPath("short.ply");
    std::vector<P3> vertices(10);
    std::vector<Polygon> polygons = {{0, 1, 2}};
    VectorBackedInputDataStream<P3> v(vertices);
    VectorBackedInputDataStream<Polygon> p(polygons);
    // The message holds the zero-based number of the missing record and the declared count. Ten
    // vertices are numbered 0 to 9, so the eleventh read fails as 10 of 12.
    EXPECT_EQ(ThrownMessage([&] { PLY::Write(path, Positions(), 12, 1, v, p, PlyFileType::Ascii, {}); }),
              "Failed to read vertex 10 / 12");
    EXPECT_EQ(ThrownMessage([&] { PLY::Write(path, Positions(), 10, 2, v, p, PlyFileType::Ascii, {}); }),
              "Failed to read polygon 1 / 2");
    // Both streams are reset first: a second write reads them from the start.
    EXPECT_EQ(ThrownMessage([&] { PLY::Write(path, Positions(), 10, 1, v, p, PlyFileType::Ascii, {}); }), "");
}

// Meshes of several reading chunks (threads read the streams ahead of the writing, the polygons from the start,
// and the pool forms the records of a chunk side by side): the file is the same under every pool setting and
// reads back as written, for vertices of static and of run-time layout, and a stream that ends inside a chunk read
// ahead is still reported with the record's number, leaving no file. Where both streams end early, the vertices'
// error comes first, as the records are due, although the polygons were read first.
TEST(PlyWrite, LargeMeshesAreTheSameWhicheverThreadReadsTheStreams)
{
    std::vector<P3> vertices(150001);
    for (size_t i = 0; i < vertices.size(); i++)
        vertices[i] = P3(static_cast<float>(i), static_cast<float>(i % 7) * 0.25f, -static_cast<float>(i % 13));
    std::vector<Polygon> polygons(200003);
    for (size_t i = 0; i < polygons.size(); i++)
        for (size_t k = 0; k < i % 6; k++) polygons[i].push_back(static_cast<int>((i * 31 + k) % vertices.size()));
    // The same vertices with an extra value of run-time layout each, written through per-thread record buffers.
    std::vector<PlyPropertyDesc> descs(1);
    descs[0].name = "quality";
    descs[0].externalType = PlyTypeCode::Double;
    const ExtraFactory extraFactory(Positions(), Dynamic(descs));
    // Each element starts as a copy of a vertex made by the factory, so its run-time part already
    // has room for the value assigned below.
    std::vector<ExtraFactory::VertexType> extraVertices(vertices.size(), extraFactory());
    for (size_t i = 0; i < vertices.size(); i++)
    {
        extraVertices[i].get<0>() = vertices[i];
        // Half of any index here is exact in a float, as the indices stay far below 2^24. The
        // double read from the file can therefore be compared for equality further down.
        extraVertices[i].get<1>()[0] = static_cast<float>(i) * 0.5f;
    }
    const auto writeExtra = [&](const std::string &path)
    {
        VectorBackedInputDataStream<ExtraFactory::VertexType> v(extraVertices);
        VectorBackedInputDataStream<Polygon> p(polygons);
        PLY::Write(path, extraFactory, extraVertices.size(), polygons.size(), v, p, PlyFileType::BinaryLittleEndian,
                   {});
        return ReadBytes(path);
    };

    std::vector<TestSupport::PoolConfig> configs = TestSupport::ThreadedConfigs;
    // The serial setting has to come first: the first pass supplies the bytes that the threaded
    // passes are compared with.
    configs.insert(configs.begin(), TestSupport::SerialConfig);
    std::string serial, serialExtra;
    for (const TestSupport::PoolConfig &config : configs)
    {
        SCOPED_TRACE(config.threads);
        TestSupport::PoolSettings scope(config);
        const std::string path = TempPath("large.ply");
        const std::string bytes = WriteMesh(path, vertices, polygons, PlyFileType::BinaryBigEndian);
        const std::string extraPath = TempPath("large-extra.ply");
        const std::string extraBytes = writeExtra(extraPath);
        // True in the first pass alone, since a written file has at least its header. That pass
        // also checks the contents by reading them back; later passes need just to match its
        // bytes.
        if (serial.empty())
        {
            serial = bytes;
            serialExtra = extraBytes;
            std::vector<P3> readVertices;
            std::vector<Polygon> readPolygons;
            std::vector<std::string> comments;
            int fileType = 0;
            PLY::ReadPolygons(path, Positions(), readVertices, readPolygons, fileType, comments);
            EXPECT_EQ(readVertices, vertices);
            EXPECT_EQ(readPolygons, polygons);
            // Each vertex record: three floats, then the double.
            const size_t body = extraBytes.find("end_header\n") + 11;
            // A step of 997 samples 151 records across the whole file, from 0 to 149550, which
            // keeps the loop short while still reaching the later chunks.
            for (size_t i = 0; i < extraVertices.size(); i += 997)
            {
                double quality = 0;
                // A record is 3 * 4 + 8 = 20 bytes, with the double at offset 12. Record 997
                // starts 19940 bytes into the body and holds 498.5. The copy through memcpy is
                // needed because the double may lie at an unaligned address.
                std::memcpy(&quality, extraBytes.data() + body + 20 * i + 12, sizeof(quality));
                EXPECT_EQ(quality, static_cast<double>(i) * 0.5);
            }
        }
        else
        {
            // Compared inside EXPECT_TRUE so that a mismatch reports a plain false; EXPECT_EQ
            // would print both files, each more than a megabyte long.
            EXPECT_TRUE(bytes == serial);
            EXPECT_TRUE(extraBytes == serialExtra);
        }

        const std::string shortPath = TempPath("large-short.ply");
        // Clears away a file from an earlier run or pass. Otherwise the check at the end of the
        // pass could not tell whether the failed writes left one.
        std::remove(shortPath.c_str());
        VectorBackedInputDataStream<P3> v(vertices);
        VectorBackedInputDataStream<Polygon> p(polygons);
        // Declares one vertex more than the stream holds. The vertices are numbered up to 150000,
        // so the failing read is 150001. The three failing writes share v and p, each starting
        // again from reset streams.
        EXPECT_EQ(ThrownMessage(
                      [&] {
                          PLY::Write(shortPath, Positions(), vertices.size() + 1, polygons.size(), v, p,
                                     PlyFileType::Native, {});
                      }),
                  "Failed to read vertex 150001 / 150002");
        EXPECT_EQ(ThrownMessage(
                      [&] {
                          PLY::Write(shortPath, Positions(), vertices.size(), polygons.size() + 5, v, p,
                                     PlyFileType::Native, {});
                      }),
                  "Failed to read polygon 200003 / 200008");
        EXPECT_EQ(ThrownMessage(
                      [&] {
                          PLY::Write(shortPath, Positions(), vertices.size() + 1, polygons.size() + 5, v, p,
                                     PlyFileType::Native, {});
                      }),
                  "Failed to read vertex 150001 / 150002");
        EXPECT_FALSE(Exists(shortPath));
    }
}

// The chunk reader of the writer, with few buffers and many chunks: each chunk comes in order and whole, and stays
// so while the reader runs ahead as far as it may (a reader that ran one chunk further would refill the buffer
// being written); a failed read surfaces when its chunk is due, after the chunks before it; a reader left with
// chunks unread stops.
TEST(PlyWrite, ChunkReaderHandsOverWholeChunksInOrder)
{
    using PLY::WriteInternal::ChunkRecords;
    struct Case
    {
        bool ahead;
        size_t aheadChunks;
        uint64_t failAt; // the chunk whose read throws; ~0 for none
        uint64_t taken;  // the chunks taken before the reader goes
    };
    // Seven full chunks and a last one of 5 records make 8 chunks. The value for "none" is larger
    // than any chunk number, so the comparison that triggers the failure does not match it.
    const uint64_t count = 7 * ChunkRecords + 5, chunks = 8, none = ~uint64_t(0);
    // The cases cover reading ahead by one and by two chunks, reading without a thread ahead, a
    // failure in chunk 5 in both modes, and a reader dropped after 2 of its 8 chunks.
    for (const Case c : {Case{true, 1, none, chunks}, Case{true, 2, none, chunks}, Case{false, 2, none, chunks},
                         Case{true, 2, 5, chunks}, Case{false, 2, 5, chunks}, Case{true, 3, none, 2}})
    {
        SCOPED_TRACE(testing::Message() << c.ahead << " " << c.aheadChunks << " " << c.failAt << " " << c.taken);
        // Atomic because the callback may run on the reader's thread while this one polls the
        // count. It is declared before the reader so that it is destroyed after it: a reader
        // dropped early may still be calling back.
        std::atomic<uint64_t> reads{0};
        auto reader = PLY::WriteInternal::ReadChunks<std::vector<uint64_t>>(
            count, c.ahead, c.aheadChunks,
            [&](std::vector<uint64_t> &chunk, uint64_t first, uint64_t size)
            {
                // The throw comes before the count is raised, so a failing chunk is not counted.
                // With a failure at chunk 5 the count stops at 5.
                if (first / ChunkRecords == c.failAt) throw std::runtime_error("chunk failed");
                // Buffers are used again for later chunks, so the size has to be set each time:
                // the last chunk shrinks its buffer to 5 records. Each record stores its own
                // position in the whole sequence, which exposes a chunk that is misplaced or
                // overwritten.
                chunk.resize(static_cast<size_t>(size));
                for (uint64_t i = 0; i < size; i++) chunk[static_cast<size_t>(i)] = first + i;
                reads++;
            });
        ASSERT_EQ(reader.chunks(), chunks);
        std::string failure;
        // Stops at the first failure as well, so next is not called again on a reader that has
        // already thrown.
        for (uint64_t k = 0; k < c.taken && failure.empty(); k++)
        {
            uint64_t size = 0;
            try
            {
                const std::vector<uint64_t> &chunk = reader.next(size);
                // Without a thread ahead nothing would raise the count during the wait, which
                // would then not end. With one, chunk k plus the chunks ahead are due: two ahead
                // gives 3 reads at k = 0, capped at 8 near the end, or at 5 when chunk 5 fails.
                if (c.ahead)
                {
                    // Let the reader fill every buffer it may before the chunk is looked at.
                    const uint64_t due = std::min({k + 1 + c.aheadChunks, chunks, c.failAt});
                    while (reads < due) std::this_thread::yield();
                    // The count is now as high as it may go. The pause gives a reader that wrongly
                    // went one chunk further time to overwrite the buffer held here, so that the
                    // value check below would catch it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_EQ(size, k + 1 < chunks ? ChunkRecords : 5u);
                ASSERT_EQ(chunk.size(), size);
                for (uint64_t i = 0; i < size; i++) ASSERT_EQ(chunk[static_cast<size_t>(i)], k * ChunkRecords + i);
            }
            catch (const std::runtime_error &error)
            {
                failure = error.what();
                // The failure must wait its turn: chunks 0 to 4 are handed over whole even if the
                // reader ran into the error while they were still being used.
                EXPECT_EQ(k, c.failAt);
            }
        }
        // Where chunks were left unread, the reader is destroyed at the end of this pass. A reader
        // that did not stop would hang the test here.
        EXPECT_EQ(failure, c.failAt == none ? "" : "chunk failed");
    }
}

TEST(PlyWrite, VertexCountsBeyondIntFailBeforeAnyFileIsCreated)
{
    const std::string path = TempPath("huge.ply");
    std::remove(path.c_str());
    const std::vector<P3> none;
    const std::vector<Polygon> noPolygons;
    VectorBackedInputDataStream<P3> v(none);
    VectorBackedInputDataStream<Polygon> p(noPolygons);
    // 2147483648 is one more than the largest int. The streams are empty, so this message also
    // shows that the count is checked before a vertex is read.
    EXPECT_EQ(ThrownMessage([&] { PLY::Write(path, Positions(), 2147483648ull, 0, v, p, PlyFileType::Ascii, {}); }),
              "more vertices than can be represented using int");
    EXPECT_FALSE(Exists(path));
    // Converted to int, this count would typically become -1 and slip past a check made after the
    // conversion; it must be compared at its full width.
    EXPECT_EQ(ThrownMessage([&] { PLY::Write(path, Positions(), ~0ull, 0, v, p, PlyFileType::Ascii, {}); }),
              "more vertices than can be represented using int");
    EXPECT_FALSE(Exists(path));
    // The largest int goes ahead (and then finds no vertex to read, which leaves no file either).
    EXPECT_EQ(ThrownMessage([&] { PLY::Write(path, Positions(), 2147483647ull, 0, v, p, PlyFileType::Ascii, {}); }),
              "Failed to read vertex 0 / 2147483647");
    EXPECT_FALSE(Exists(path));
}

TEST(PlyWrite, FilesThatCannotBeCreatedOrWrittenAreErrors)
{
    const std::vector<P3> none;
    const std::vector<Polygon> noPolygons;
    VectorBackedInputDataStream<P3> v(none);
    VectorBackedInputDataStream<Polygon> p(noPolygons);
    const std::string missing = TempPath("no_such_folder/mesh");
    // The message repeats the name the caller passed, without the ".ply" that the writer appends.
    EXPECT_EQ(ThrownMessage([&] { PLY::Write(missing, Positions(), 0, 0, v, p, PlyFileType::Ascii, {}); }),
              "Could not create ply file for writing: " + missing);
    const std::string path = TempPath("badtype.ply");
    std::remove(path.c_str());
    // An unknown file type has to be refused before the file is opened, or an empty file would
    // stay behind.
    EXPECT_EQ(ThrownMessage([&] { PLY::Write(path, Positions(), 0, 0, v, p, 0, {}); }), "Bad file type: 0");
    EXPECT_FALSE(Exists(path));

    const std::string full = FullDiskPath();
    // Leaves the test at this point on systems where the device cannot be used; the checks above
    // have already run.
    if (full.empty()) GTEST_SKIP() << "no /dev/full";
    // A small mesh sits in the file buffer until the close; a large one fails while it is written.
    std::vector<P3> many(100000, P3(1.5f, 2.5f, 3.5f));
    // Either body is well over a megabyte, more than the stream's buffer holds, so data reaches
    // the device during the writing and the write call itself reports the error.
    std::vector<Polygon> faces(100000, Polygon{0, 1, 2});
    for (int fileType : {PlyFileType::Ascii, PlyFileType::BinaryLittleEndian})
    {
        // Uses WriteMeshOnly because reading the path back would not end if the write were to
        // succeed: /dev/full yields zero bytes without limit.
        EXPECT_EQ(ThrownMessage([&] { WriteMeshOnly(full, triangleVertices, oneTriangle, fileType); }),
                  "Failed to write file")
            << fileType;
        // The large mesh fails inside whichever call puts out the values, so the message differs
        // between text and binary. The small one gets as far as the close and has one message for
        // both.
        EXPECT_EQ(ThrownMessage([&] { WriteMeshOnly(full, many, faces, fileType); }),
                  fileType == PlyFileType::Ascii ? "fprintf() failed -- aborting" : "Failed to write binary item")
            << fileType;
    }
    ::unlink(full.c_str());
}

// --- Vertex header ---

TEST(PlyVertexHeader, FlagsFoundPropertiesAndListsTheOthers)
{
    const std::string path = TempPath("header.ply");
    // The face element comes first, so the reader has to look past it for the vertices. y is a
    // double in the file and still counts as found: properties are matched by name, not by the
    // factory's type.
    WriteBytes(path, "ply\nformat binary_big_endian 1.0\nelement face 0\nproperty list uchar int vertex_indices\n"
                     "element vertex 12\nproperty float x\nproperty double y\nproperty float z\n"
                     "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty list uchar float v\n"
                     "end_header\n");
    // Each flag starts as the opposite of what is expected, so a flag that the call leaves
    // untouched fails the comparison.
    bool flags[6] = {false, false, false, true, true, true};
    std::vector<PlyPropertyDesc> others;
    uint64_t count = 0;
    EXPECT_EQ(PLY::ReadVertexHeader(path, Oriented(), flags, others, count), PlyFileType::BinaryBigEndian);
    EXPECT_EQ(count, 12u);
    EXPECT_EQ(std::vector<bool>(flags, flags + 6), (std::vector<bool>{true, true, true, false, false, false}));
    ASSERT_EQ(others.size(), 4u);
    const char *names[] = {"red", "green", "blue", "v"};
    for (size_t i = 0; i < 3; i++)
    {
        EXPECT_EQ(others[i].name, names[i]);
        EXPECT_EQ(others[i].externalType, PlyTypeCode::UChar);
        EXPECT_EQ(others[i].isList, 0);
    }
    EXPECT_EQ(others[3].name, "v");
    EXPECT_EQ(others[3].isList, 1);
    EXPECT_EQ(others[3].countExternalType, PlyTypeCode::UChar);
    EXPECT_EQ(others[3].externalType, PlyTypeCode::Float);

    // Both the long and the short colour names are marked.
    WriteBytes(path, "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty uchar r\n"
                     "property uchar green\nend_header\n1 2 3\n");
    // Three flags for the position, then three for the long colour names and three for the short
    // ones. The file has x, r and green, which mark entries 0, 6 and 4. The array starts
    // uninitialised, so the call must set all nine.
    bool colourFlags[9];
    // Drops the properties listed by the first call, so that the final check concerns this file
    // alone.
    others.clear();
    const ColourFactory colour(Positions(), Colour(DiskType::UChar, false));
    EXPECT_EQ(PLY::ReadVertexHeader(path, colour, colourFlags, others, count), PlyFileType::Ascii);
    EXPECT_EQ(std::vector<bool>(colourFlags, colourFlags + 9),
              (std::vector<bool>{true, false, false, false, true, false, true, false, false}));
    EXPECT_TRUE(others.empty());
}

TEST(PlyVertexHeader, MissingFilesAndVertexElementsAreErrors)
{
    bool flags[6];
    std::vector<PlyPropertyDesc> others;
    uint64_t count = 0;
    const std::string missing = TempPath("missing_header.ply");
    EXPECT_EQ(ThrownMessage([&] { PLY::ReadVertexHeader(missing, Oriented(), flags, others, count); }),
              "Failed to open ply file for reading: " + missing);
    const std::string path = TempPath("novertex.ply");
    // The first header has no vertex element; the second declares three vertices without a
    // property. Both are reported as a missing description.
    for (const char *header : {"ply\nformat ascii 1.0\nelement face 0\nproperty list uchar int vertex_indices\n"
                               "end_header\n",
                               "ply\nformat ascii 1.0\nelement vertex 3\nend_header\n"})
    {
        WriteBytes(path, header);
        EXPECT_EQ(ThrownMessage([&] { PLY::ReadVertexHeader(path, Oriented(), flags, others, count); }),
                  "Failed to get element description: vertex");
    }
}

// --- Polygon meshes ---

TEST(PlyReadPolygons, ReadsEveryElementAndKeepsVerticesAndFaces)
{
    const std::string path = TempPath("mesh.ply");
    // Faces and edges come before the vertices, and quality, the edges and red have no place in
    // the result. The reader must still step over their values to stay in line: in "3 0 1 2 0.5"
    // the last number is the quality, not an index.
    WriteBytes(path, "ply\nformat ascii 1.0\ncomment first\nelement face 2\nproperty list uchar uint vertex_indices\n"
                     "property float quality\nelement edge 2\nproperty int vertex1\nproperty int vertex2\n"
                     "comment second\nelement vertex 4\nproperty float x\nproperty float y\nproperty float nx\n"
                     "property float ny\nproperty float nz\nproperty uchar red\nend_header\n"
                     "3 0 1 2 0.5\n4 3 2 1 0 1\n0 1\n1 2\n"
                     "1 2 0 0 1 255\n3 4 0 1 0 0\n5 6 1 0 0 0\n7 8 0 0 0 9\n");
    // The containers start out larger than the file's 4 vertices and 2 faces, so a reader that
    // failed to shrink them would be noticed. Comments behave differently: they are added after
    // those already present.
    std::vector<OrientedFactory::VertexType> vertices(7);
    std::vector<Polygon> polygons(3);
    std::vector<std::string> comments = {"kept"};
    int fileType = 0;
    PLY::ReadPolygons(path, Oriented(), vertices, polygons, fileType, comments);
    EXPECT_EQ(fileType, PlyFileType::Ascii);
    EXPECT_EQ(comments, (std::vector<std::string>{"kept", "first", "second"}));
    EXPECT_EQ(polygons, (std::vector<Polygon>{{0, 1, 2}, {3, 2, 1, 0}}));
    ASSERT_EQ(vertices.size(), 4u);
    // No z in the file: the factory's default.
    EXPECT_EQ(vertices[0].get<0>(), P3(1, 2, 0));
    EXPECT_EQ(vertices[0].get<1>(), P3(0, 0, 1));
    EXPECT_EQ(vertices[3].get<0>(), P3(7, 8, 0));
}

TEST(PlyReadPolygons, FacesWithoutAVertexIndexListAreEmpty)
{
    const std::string path = TempPath("nolist.ply");
    // The first property has the right name but is a single value; the second is a list under
    // another name. Neither gives corners, yet both faces are kept so that their number matches
    // the header.
    for (const char *faceProperty : {"property int vertex_indices\n", "property list uchar int corners\n"})
    {
        // The body has to fit the property. Index 9 is the first letter after "property ", so 'i'
        // means "int" with one value per face, and otherwise each line is a list with its count in
        // front.
        WriteBytes(path, std::string("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                                     "property float z\nelement face 2\n") +
                             faceProperty + "end_header\n1 2 3\n" +
                             (faceProperty[9] == 'i' ? "5\n6\n" : "2 0 0\n1 0\n"));
        std::vector<P3> vertices;
        std::vector<Polygon> polygons;
        std::vector<std::string> comments;
        int fileType = 0;
        PLY::ReadPolygons(path, Positions(), vertices, polygons, fileType, comments);
        EXPECT_EQ(polygons, (std::vector<Polygon>{{}, {}}));
        EXPECT_EQ(vertices.size(), 1u);
    }
}

TEST(PlyReadPolygons, BadFilesAndIndicesAreErrors)
{
    std::vector<P3> vertices;
    std::vector<Polygon> polygons;
    std::vector<std::string> comments;
    int fileType = 0;
    // The cases share these containers, so each read starts with whatever the previous failure
    // left in them. The valid file at the end shows that this does not leak into a later result.
    auto read = [&](const std::string &path)
    { PLY::ReadPolygons(path, Positions(), vertices, polygons, fileType, comments); };

    const std::string missing = TempPath("missing_mesh.ply");
    EXPECT_EQ(ThrownMessage([&] { read(missing); }), "Could not create ply file for reading: " + missing);

    const std::string path = TempPath("bad_mesh.ply");
    const std::string head = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                             "property float z\n";
    struct Case
    {
        std::string text;
        std::string message;
    };
    // Each text has one defect: an element without properties, an index equal to the vertex count,
    // a negative index, faces ahead of too few vertices, faces with no vertex element, and a
    // surplus record. Indices run from 0, so with 3 vertices the value 3 is already outside.
    const Case cases[] = {
        {head + "element edge 1\nelement face 0\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n"
                "0 1 0\n",
         "Could not read element properties: edge"},
        {head + "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n",
         "Polygon 0 has vertex index 3 outside the 3 vertices"},
        {head + "element face 2\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"
                "3 0 -1 2\n",
         "Polygon 1 has vertex index -1 outside the 3 vertices"},
        // Faces before the vertices are checked against the vertices that follow.
        {"ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int vertex_indices\nelement vertex 2\n"
         "property float x\nend_header\n3 0 1 2\n0\n1\n",
         "Polygon 0 has vertex index 2 outside the 2 vertices"},
        {"ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n1 0\n",
         "Polygon 0 has vertex index 0 outside the 0 vertices"},
        // A face more than the header declares would be dropped unseen.
        {head + "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"
                "3 0 2 1\n",
         "@, line 14: data after the last declared record (the header ends with 1 records of element 'face')"},
    };
    for (const Case &c : cases)
    {
        WriteBytes(path, c.text);
        std::string expected = c.message;
        if (expected[0] == '@') expected.replace(0, 1, path);
        EXPECT_EQ(ThrownMessage([&] { read(path); }), expected) << c.text;
    }
    // Faces before the vertices, in range.
    WriteBytes(path, "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int vertex_indices\nelement vertex 3\n"
                     "property float x\nend_header\n3 0 1 2\n0\n1\n2\n");
    read(path);
    EXPECT_EQ(polygons, (std::vector<Polygon>{{0, 1, 2}}));
    EXPECT_EQ(vertices.size(), 3u);
}

TEST(PlyReadPolygons, EveryTruncationOfAMeshFileFailsCleanly)
{
    for (int fileType : {PlyFileType::Ascii, PlyFileType::BinaryLittleEndian})
    {
        const std::string path = TempPath("whole.ply");
        const std::string whole = WriteMesh(path, triangleVertices, {{0, 1, 2}, {2, 1, 0, 1}}, fileType);
        const std::string cut = TempPath("cut.ply");
        // Starts from an empty file and goes up to one byte short of the whole, so cuts fall
        // inside the header, between records and within single values.
        for (size_t length = 0; length < whole.size(); length++)
        {
            WriteBytes(cut, whole.substr(0, length));
            std::vector<P3> vertices;
            std::vector<Polygon> polygons;
            std::vector<std::string> comments;
            int type = 0;
            // Every cut must be an Exception, never a crash or a silent short mesh, except where the text
            // still holds every value (the last line losing its line feed and its trailing blank).
            const std::string message =
                ThrownMessage([&] { PLY::ReadPolygons(cut, Positions(), vertices, polygons, type, comments); });
            // The text ends in "1 \n". Losing one or two bytes takes the line feed and the blank
            // but no digit, so all values are still there. Losing a third removes the last index.
            // A binary file ends inside that index, so each of its cuts must fail.
            if (fileType == PlyFileType::Ascii && length + 2 >= whole.size())
            {
                EXPECT_EQ(message, "");
                EXPECT_EQ(polygons.size(), 2u);
            }
            else
                EXPECT_NE(message, "") << fileType << " " << length;
        }
    }
}

// --- Messages of the three readers ---

TEST(PlyReaders, UnusableFilesAreExplainedBeforeTheReadersMessage)
{
    // Each reader keeps its own message; a warning before it says what is wrong with the file and where.
    const std::string path = TempPath("unusable.ply");
    const std::string vertexHeader = "element vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
                                     "property float nx\nproperty float ny\nproperty float nz\n";
    const std::string body = "0 0 0 0 0 1\n1 0 0 0 0 1\n";
    struct Case
    {
        const char *what;
        bool exists;
        std::string bytes;
        std::string warning;
    };
    // The expected warnings are the beginnings of the real ones and are searched for as parts of
    // the output. Apart from the absent file, each names the header line where reading stopped.
    const Case cases[] = {
        {"no file", false, "", "Cannot open " + path + ": No such file or directory"},
        {"unknown version", true, "ply\nformat ascii 2.0\n" + vertexHeader + "end_header\n" + body,
         "Malformed header in " + path + ", line 2: unknown version"},
        {"count with a further word", true, "ply\nformat ascii 1.0\nelement vertex 2 00\nend_header\n" + body,
         "Malformed header in " + path + ", line 3: an element line holds"},
        {"not a PLY file", true, "solid cube\n", "Malformed header in " + path + ", line 1: the first line is not"},
    };
    using SampleFactory = Factory<float, Position, Normal>;
    const SampleFactory samples(Position(DiskType::Float, true), Normal(DiskType::Float, true));
    for (const Case &c : cases)
    {
        ::unlink(path.c_str());
        // The old file is unlinked before each case, so the first one really finds nothing at the
        // path.
        if (c.exists) WriteBytes(path, c.bytes);
        // Pairs a reader's own message with a call that runs it. The calls capture the variables
        // above by reference, so they must be used within the same pass of the loop.
        struct Reader
        {
            const char *message;
            std::function<void()> read;
        };
        bool flags[6];
        std::vector<PlyPropertyDesc> others;
        uint64_t count = 0;
        std::vector<P3> vertices;
        std::vector<Polygon> polygons;
        std::vector<std::string> comments;
        int fileType = 0;
        const Reader readers[] = {
            {"Failed to open ply file for reading: ",
             [&] { PLY::ReadVertexHeader(path, Oriented(), flags, others, count); }},
            {"Could not create ply file for reading: ",
             [&] { PLY::ReadPolygons(path, Positions(), vertices, polygons, fileType, comments); }},
            {"Failed to open ply file for reading: ",
             [&] { PLYInputDataStream<SampleFactory> stream(path.c_str(), samples); }},
        };
        // Each reader gets the same broken file and must give the same warning, while its
        // exception keeps its own wording. For the sample stream, constructing it is enough to
        // fail, as the header is read there.
        for (const Reader &reader : readers)
        {
            std::string message;
            const std::string warnings = IoTest::CapturedWarnings([&] { message = ThrownMessage(reader.read); });
            EXPECT_EQ(message, reader.message + path) << c.what;
            EXPECT_NE(warnings.find(c.warning), std::string::npos) << c.what << "\n" << warnings;
        }
    }

    // A binary body cut short: the warning names the byte, the element, the record and the property.
    std::string bytes = "ply\nformat binary_little_endian 1.0\n" + vertexHeader + "end_header\n";
    const size_t headerSize = bytes.size();
    // Eight floats are 32 bytes, while a record of six takes 24. The first record is complete and
    // the second stops after x and y, so the missing value is z of record 2, at byte headerSize +
    // 32.
    for (float v : {0.f, 0.f, 0.f, 0.f, 0.f, 1.f, 1.f, 0.f}) Append(bytes, v);
    WriteBytes(path, bytes);
    const std::string where = path + ", byte " + std::to_string(headerSize + 32) +
                              ", element 'vertex' record 2 of 2, property 'z' (float): the file ends inside the value";
    std::string message;
    std::string warnings = IoTest::CapturedWarnings(
        [&]
        {
            message = ThrownMessage(
                [&]
                {
                    PLYInputDataStream<SampleFactory> stream(path.c_str(), samples);
                    SampleFactory::VertexType sample;
                    // The header is intact and the first sample can be read; the exception comes
                    // out of the second read and ends the loop.
                    while (stream.read(sample))
                    {
                    }
                });
        });
    // The exception names just the failed call and the type; the place in the file is given by the
    // warning.
    EXPECT_EQ(message, "fread() failed -- aborting: float");
    EXPECT_NE(warnings.find(where), std::string::npos) << warnings;
    std::vector<P3> vertices;
    std::vector<Polygon> polygons;
    std::vector<std::string> comments;
    int fileType = 0;
    // ReadPolygons uses positions alone, yet it has to name the same byte, record and property as
    // the sample stream, because the place is counted in the file's records and not in the
    // factory's layout.
    warnings = IoTest::CapturedWarnings(
        [&] {
            message =
                ThrownMessage([&] { PLY::ReadPolygons(path, Positions(), vertices, polygons, fileType, comments); });
        });
    EXPECT_EQ(message, "fread() failed -- aborting: float");
    EXPECT_NE(warnings.find(where), std::string::npos) << warnings;
}
} // namespace Velmora
