/*
 * Tests the record streams over vectors, temporary files and groups of sub-streams by writing
 * known records, reading them back and comparing values, order and return values. Most tests put
 * an output and an input stream over the same storage, so the input has to be reset after file
 * writes before it reads. Extra and ExtraVertex build records whose contents follow from one seed,
 * and Same compares them, so a record read back shows which write it came from. IndexedSubStreams
 * supplies the same set of per-thread streams in memory or on disk, which lets one test body cover
 * both. Failure paths are driven by cutting files short and by writing to a device that is always
 * full.
 */
#include "io/DataStream.imp.h"
#include "io/VertexFactory.h"

#include "tests/io/IoTestFiles.h"

#include "core/OutputFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace Velmora
{
using IoTest::ThrownMessage;
using namespace VertexFactory;

namespace
{
using P3 = Point<float, 3>;
using Polygon = std::vector<int>;
using Position = PositionFactory<float, 3>;
using Normal = NormalFactory<float, 3>;
using Value = ValueFactory<float>;
using Dynamic = DynamicFactory<float>;
using ExtraFactory = Factory<float, Position, Value, Dynamic>;
using ExtraRecord = ExtraFactory::VertexType;

// An anonymous temporary file that closes (and so vanishes) with the object.
struct TempFile
{
    // tmpfile opens for both writing and reading, so an output and an input stream can share this
    // one handle and its single file position.
    FILE *fp = std::tmpfile();
    TempFile() { EXPECT_NE(fp, nullptr); }
    ~TempFile() { std::fclose(fp); }
    // Flushes first, so bytes still in the stdio buffer count as well. The position is put back
    // afterwards, so a call between two writes does not move the next one.
    long size() const
    {
        std::fflush(fp);
        const long at = std::ftell(fp);
        std::fseek(fp, 0, SEEK_END);
        const long end = std::ftell(fp);
        std::fseek(fp, at, SEEK_SET);
        return end;
    }
    // Returns the whole file as raw bytes for layout checks. The closing seek restores the
    // position, and it is also what C requires between a read and a following write on one handle.
    std::string bytes() const
    {
        std::fflush(fp);
        std::string all(static_cast<size_t>(size()), '\0');
        const long at = std::ftell(fp);
        std::fseek(fp, 0, SEEK_SET);
        EXPECT_EQ(std::fread(&all[0], 1, all.size(), fp), all.size());
        std::fseek(fp, at, SEEK_SET);
        return all;
    }
    // The flush has to come before the cut: bytes left in the buffer would be written later and
    // lengthen the file again. The file position stays where it was, so callers reset the input
    // stream before they read.
    void truncate(long length) const
    {
        std::fflush(fp);
        ASSERT_EQ(::ftruncate(fileno(fp), length), 0);
    }
};

// Builds a factory whose records carry n extra floats, a number known only at run time: n = 2
// gives the properties e0 and e1, and n = 0 gives none.
ExtraFactory Extra(unsigned int n)
{
    std::vector<PlyPropertyDesc> descs(n);
    for (unsigned int i = 0; i < n; i++)
    {
        descs[i].name = "e" + std::to_string(i);
        descs[i].externalType = PlyTypeCode::Float;
    }
    return ExtraFactory(Position(DiskType::Float, true), Value(DiskType::Float, true), Dynamic(descs));
}

// Derives every value from the seed: seed 7 with two extra values gives position (7, 8, 9), value
// -7 and extras 70 and 71.
ExtraRecord ExtraVertex(const ExtraFactory &factory, float seed)
{
    // The factory call sizes the extra values; the loop below takes its bound from that size.
    ExtraRecord r = factory();
    r.get<0>() = P3(seed, seed + 1, seed + 2);
    r.get<1>() = -seed;
    for (unsigned int i = 0; i < r.get<2>().dim(); i++) r.get<2>()[i] = seed * 10 + i;
    return r;
}

// The extra sizes are compared before the loop, which indexes both records by the size of a. Exact
// float equality is right here because the streams store values without converting them.
bool Same(const ExtraRecord &a, const ExtraRecord &b)
{
    if (!(a.get<0>() == b.get<0>()) || a.get<1>() != b.get<1>() || a.get<2>().dim() != b.get<2>().dim()) return false;
    for (unsigned int i = 0; i < a.get<2>().dim(); i++)
        if (a.get<2>()[i] != b.get<2>()[i]) return false;
    return true;
}

// Reads from the current position to the end and does not reset first, which is left to the
// caller. The same polygon object is passed to each read, so a read has to replace the old
// contents: an empty polygon after {0, 1, 2} must come back empty.
template <typename Stream> std::vector<Polygon> ReadPolygons(Stream &stream)
{
    std::vector<Polygon> polygons;
    Polygon p;
    while (stream.read(p)) polygons.push_back(p);
    return polygons;
}

// A handle on /dev/full, the disk that is always full: writes fail once they reach the device.
FILE *FullDisk() { return std::fopen("/dev/full", "w+b"); }

// Probes for the device by opening it, so that the test can be skipped on systems that lack it.
bool HaveFullDisk()
{
    FILE *fp = FullDisk();
    if (fp) std::fclose(fp);
    return fp != nullptr;
}
} // namespace

// --- Memory-backed streams ---

TEST(VectorBackedStreams, WriteThenReadInWriteOrderAgainAfterReset)
{
    std::vector<Polygon> polygons;
    VectorBackedOutputDataStream<Polygon> out(polygons);
    // The input is made while the vector is still empty, yet it must see everything appended
    // later, so it has to look at the vector itself and not at a copy.
    VectorBackedInputDataStream<Polygon> in(polygons);
    Polygon p{9};
    EXPECT_FALSE(in.read(p));

    // The empty polygon in the middle checks that a record without indices still counts as a
    // record and does not end the data.
    const std::vector<Polygon> written = {{0, 1, 2}, {}, {5, 4, 3, 2, 1}};
    for (size_t i = 0; i < written.size(); i++) EXPECT_EQ(out.write(written[i]), i);
    EXPECT_EQ(out.size(), 3u);
    polygons.push_back({7}); // size counts every element, whoever appended it
    EXPECT_EQ(out.size(), 4u);
    in.reset();
    std::vector<Polygon> expected = written;
    expected.push_back({7});
    EXPECT_EQ(ReadPolygons(in), expected);
    in.reset();
    EXPECT_EQ(ReadPolygons(in), expected);
}

// The vector form stores index and record as a pair and neither sorts nor renumbers, so 7, 3, 5
// come back in that order. Its write returns the index it was given.
TEST(VectorBackedStreams, IndexedRecordsKeepTheirIndicesUnsortedAndRunTimeSizes)
{
    const ExtraFactory factory = Extra(2);
    std::vector<std::pair<size_t, ExtraRecord>> records;
    VectorBackedOutputIndexedDataStream<ExtraRecord> out(records);
    VectorBackedInputIndexedDataStream<ExtraRecord> in(records);
    for (size_t index : {7, 3, 5}) EXPECT_EQ(out.write(index, ExtraVertex(factory, float(index))), index);
    EXPECT_EQ(out.size(), 3u);

    for (int pass = 0; pass < 2; pass++)
    {
        in.reset();
        std::vector<size_t> indices;
        size_t index;
        ExtraRecord r; // no extra values yet: the read gives it the stored size
        while (in.read(index, r))
        {
            indices.push_back(index);
            EXPECT_TRUE(Same(r, ExtraVertex(factory, float(index))));
        }
        EXPECT_EQ(indices, (std::vector<size_t>{7, 3, 5}));
    }
}

// --- File-backed streams ---

TEST(FileBackedStreams, PolygonRecordsAreCountThenIndices)
{
    TempFile file;
    FileBackedOutputDataStream<Polygon> out(file.fp);
    // Both streams work on one handle, so every change from writing to reading goes through reset,
    // which rewinds the file.
    FileBackedInputDataStream<Polygon> in(file.fp);
    in.reset();
    Polygon p;
    EXPECT_FALSE(in.read(p)); // nothing written: nothing to read

    // The values -1 and 2147483647 check that indices keep all 32 bits and their sign.
    const std::vector<Polygon> written = {{0, 1, 2}, {}, {-1, 2147483647}};
    for (size_t i = 0; i < written.size(); i++) EXPECT_EQ(out.write(written[i]), i);
    EXPECT_EQ(out.size(), 3u);

    // The expected bytes are built by hand: a 4-byte count, then 4 bytes for each index. Three
    // counts and five indices make 12 + 20 = 32 bytes, and the empty polygon is a lone zero count.
    std::string expected;
    for (const Polygon &polygon : written)
    {
        const uint32_t n = static_cast<uint32_t>(polygon.size());
        expected.append(reinterpret_cast<const char *>(&n), 4);
        expected.append(reinterpret_cast<const char *>(polygon.data()), 4 * polygon.size());
    }
    EXPECT_EQ(file.bytes(), expected);
    EXPECT_EQ(expected.size(), 4u * 3 + 4 * 5);

    for (int pass = 0; pass < 2; pass++)
    {
        in.reset();
        EXPECT_EQ(ReadPolygons(in), written);
    }
}

TEST(FileBackedStreams, CutPolygonFilesEndOrFail)
{
    TempFile file;
    FileBackedOutputDataStream<Polygon> out(file.fp);
    FileBackedInputDataStream<Polygon> in(file.fp);
    out.write({1, 2, 3});
    out.write({4, 5});
    // The first record fills bytes 0 to 15 and the second bytes 16 to 27, each a 4-byte count
    // followed by its indices.
    const long whole = 4 + 12 + 4 + 8;
    ASSERT_EQ(file.size(), whole);
    // The length goes down because each step can only cut one more byte off; going up, truncate
    // would fill the file with zeros instead of the original data.
    for (long length = whole; length >= 0; length--)
    {
        file.truncate(length);
        in.reset();
        std::vector<Polygon> read;
        const std::string message = ThrownMessage([&] { read = ReadPolygons(in); });
        // Inside a count: the end of the data; inside an index list: an error.
        const bool inIndices = (length >= 4 && length < 16) || (length >= 20 && length < 28);
        // ThrownMessage gives an empty string when nothing is thrown. At length 17 one byte of the
        // second count is left, which is a quiet end; at length 4 the count says three but no
        // index follows, which is an error.
        EXPECT_EQ(message, inIndices ? "Failed to read polygon from file" : "") << length;
        // After an exception the assignment to read never happened, so the number of polygons is
        // checked only for cuts that end quietly.
        if (!inIndices)
        {
            EXPECT_EQ(read.size(), length >= 28 ? 2u : length >= 16 ? 1u : 0u) << length;
        }
    }
}

// Checks the on-disk size and layout of indexed vertices with none, one and three extra values,
// then two full read passes and a cut file.
TEST(FileBackedStreams, IndexedVertexRecordsAreIndexThenFlatForm)
{
    for (unsigned int n : {0u, 1u, 3u})
    {
        const ExtraFactory factory = Extra(n);
        TempFile file;
        FileBackedOutputIndexedFactoryTypeStream<ExtraFactory> out(file.fp, factory);
        FileBackedInputIndexedFactoryTypeStream<ExtraFactory> in(file.fp, factory);
        size_t written = 0;
        // The file form returns the running number of the record, 0, 1, 2, whereas the vector form
        // returns the index passed in.
        for (size_t index : {7, 3, 5}) EXPECT_EQ(out.write(index, ExtraVertex(factory, float(index))), written++);
        EXPECT_EQ(out.size(), 3u);

        // index (8 bytes), position (12), value (4), extra values (4 each)
        const size_t recordBytes = 8 + 12 + 4 + 4 * n;
        EXPECT_EQ(static_cast<size_t>(file.size()), 3 * recordBytes);
        const std::string bytes = file.bytes();
        // memcpy is used because the bytes of a string need not be aligned for a 64-bit integer or
        // a float.
        uint64_t firstIndex;
        float firstValues[3];
        std::memcpy(&firstIndex, bytes.data(), 8);
        std::memcpy(firstValues, bytes.data() + 8, 12);
        EXPECT_EQ(firstIndex, 7u);
        // The record written first has seed 7, so its third coordinate is 7 + 2 = 9.
        EXPECT_EQ(firstValues[2], 9.f);

        for (int pass = 0; pass < 2; pass++)
        {
            in.reset();
            std::vector<size_t> indices;
            size_t index;
            // A record on disk has no room for a count of its extra values, so r starts from the
            // factory with its n values already in place.
            ExtraRecord r = factory();
            while (in.read(index, r))
            {
                indices.push_back(index);
                EXPECT_TRUE(Same(r, ExtraVertex(factory, float(index))));
            }
            EXPECT_EQ(indices, (std::vector<size_t>{7, 3, 5}));
        }

        // A record cut short after its index, or inside it, ends the data.
        file.truncate(static_cast<long>(2 * recordBytes + 8));
        in.reset();
        size_t index;
        ExtraRecord r = factory();
        size_t count = 0;
        while (in.read(index, r)) count++;
        // With n = 1 a record takes 28 bytes, so the cut at 64 leaves two whole records and a bare
        // index. The read returns false there, whereas a polygon cut inside its indices throws.
        EXPECT_EQ(count, 2u);
    }
}

// Covers the two moments at which a full disk shows itself: in the write that reaches the device,
// or in the flush that rewinding forces.
TEST(FileBackedStreams, FailedWritesThrowAtTheWriteOrAtTheRewind)
{
    if (!HaveFullDisk()) GTEST_SKIP() << "no /dev/full";
    const ExtraFactory factory = Extra(1);

    // Unbuffered: the first write fails at once.
    {
        FILE *fp = FullDisk();
        ASSERT_NE(fp, nullptr);
        // setvbuf has to come before any other operation on the handle. Without a buffer even a
        // 16-byte polygon goes straight to the device.
        std::setvbuf(fp, nullptr, _IONBF, 0);
        // The message of each, after a warning that names the record, the file and the system's reason.
        FileBackedOutputDataStream<Polygon> polygons(fp);
        std::string message;
        std::string warnings = IoTest::CapturedWarnings(
            [&] {
                message = ThrownMessage([&] { polygons.write({1, 2, 3}); });
            });
        EXPECT_EQ(message, "Failed to write polygon to file");
        // The warning numbers records from 1, so the first write is polygon 1. The vertex stream
        // below keeps its own count and also starts at 1, although it shares the handle.
        EXPECT_NE(warnings.find("Cannot write polygon 1 to a temporary buffer file (unnamed, in " +
                                OutputFile::TemporaryFolder() + "): No space left on device\n"),
                  std::string::npos)
            << warnings;
        FileBackedOutputIndexedFactoryTypeStream<ExtraFactory> vertices(fp, factory);
        warnings = IoTest::CapturedWarnings(
            [&] { message = ThrownMessage([&] { vertices.write(0, ExtraVertex(factory, 1)); }); });
        EXPECT_EQ(message, "Failed to write vertex to file");
        EXPECT_NE(warnings.find("Cannot write vertex 1 to a temporary buffer file (unnamed, in " +
                                OutputFile::TemporaryFolder() + "): No space left on device\n"),
                  std::string::npos)
            << warnings;
        // The handle belongs to the test, which closes it here just as TempFile closes its own.
        std::fclose(fp);
    }
    // Buffered: a write fails once the buffer is flushed; what still sits in the buffer fails at the
    // rewind before reading.
    {
        FILE *fp = FullDisk();
        ASSERT_NE(fp, nullptr);
        FileBackedOutputDataStream<Polygon> out(fp);
        FileBackedInputDataStream<Polygon> in(fp);
        // The 16 bytes of this polygon fit into the stdio buffer, so the write succeeds; the error
        // appears only when reset flushes them.
        EXPECT_EQ(ThrownMessage([&] { out.write({1, 2, 3}); }), "");
        EXPECT_EQ(ThrownMessage([&] { in.reset(); }), "Failed to rewind file");
        const std::string message = ThrownMessage(
            [&]
            {
                // Each polygon takes 4 + 16 * 4 = 68 bytes, so the loop offers about 71 million
                // bytes, far more than the buffer holds, and some write has to flush and fail.
                for (int i = 0; i < 1 << 20; i++) out.write(Polygon(16, i));
            });
        EXPECT_EQ(message, "Failed to write polygon to file");
        std::fclose(fp);
    }
    {
        FILE *fp = FullDisk();
        ASSERT_NE(fp, nullptr);
        FileBackedOutputIndexedFactoryTypeStream<ExtraFactory> out(fp, factory);
        FileBackedInputIndexedFactoryTypeStream<ExtraFactory> in(fp, factory);
        // The record is only 28 bytes long and stays in the buffer, so this write does not throw
        // and the loss is reported by the reset.
        out.write(0, ExtraVertex(factory, 1));
        EXPECT_EQ(ThrownMessage([&] { in.reset(); }), "Failed to rewind file");
        std::fclose(fp);
    }
}

// --- Converter ---

TEST(OutputDataStreamConverter, ConvertsEachRecordAndPassesTheThreadNumber)
{
    // A target that records the thread numbers it was called with.
    struct Target : public OutputDataStream<P3, Point<float>>
    {
        std::vector<std::pair<unsigned int, float>> calls;
        size_t size() const override { return calls.size(); }
        // Numbering from 100 shows that the converter hands back the target's result and not a
        // count of its own.
        size_t write(unsigned int thread, const P3 &p, const Point<float> &d) override
        {
            calls.emplace_back(thread, p[0] + d[0]);
            return 100 + calls.size() - 1;
        }
        // The largest unsigned value marks calls that came without a thread number, so the list of
        // calls tells the two forms apart.
        size_t write(const P3 &p, const Point<float> &d) override { return write(~0u, p, d); }
    } target;

    using Own = std::tuple<P3, DirectSum<float, Point<float>>>;
    // The conversion doubles the position and takes the first part of the direct sum, so a record
    // that skipped it would show in the sums.
    OutputDataStreamConverter<std::tuple<P3, Point<float>>, Own> converter(
        target, [](const Own &own) { return std::make_tuple(std::get<0>(own) * 2, std::get<1>(own).get<0>()); });
    Point<float> values(1);
    values[0] = 0.5f;
    const DirectSum<float, Point<float>> data(values);
    EXPECT_EQ(converter.write(3, P3(1, 0, 0), data), 100u);
    EXPECT_EQ(converter.write(P3(2, 0, 0), data), 101u);
    EXPECT_EQ(converter.size(), 2u);
    // The first call gives 1 * 2 + 0.5 = 2.5 with thread 3, the second 2 * 2 + 0.5 = 4.5 without a
    // thread number.
    EXPECT_EQ(target.calls, (std::vector<std::pair<unsigned int, float>>{{3, 2.5f}, {~0u, 4.5f}}));

    // An empty function is accepted at construction; the call inside write is what throws
    // std::bad_function_call.
    OutputDataStreamConverter<std::tuple<P3, Point<float>>, Own> empty(target, nullptr);
    EXPECT_THROW(empty.write(0, P3(), data), std::bad_function_call);
}

// --- Multi-streams ---

namespace
{
// Per-thread indexed sub-streams of extra-data vertices, in memory or in temporary files.
struct IndexedSubStreams
{
    // The storage is declared before the streams, so it is destroyed after them. This vector gets
    // its full length in the constructor and must not grow later, as the streams refer to its
    // elements.
    std::vector<std::vector<std::pair<size_t, ExtraRecord>>> vectors;
    // Held by pointer because a copied TempFile would close the same handle twice.
    std::vector<std::unique_ptr<TempFile>> files;
    std::vector<std::unique_ptr<OutputDataStream<size_t, ExtraRecord>>> out;
    std::vector<std::unique_ptr<InputDataStream<size_t, ExtraRecord>>> in;

    IndexedSubStreams(unsigned int threads, bool inCore, const ExtraFactory &factory) : vectors(threads)
    {
        for (unsigned int t = 0; t < threads; t++)
            if (inCore)
            {
                out.emplace_back(new VectorBackedOutputIndexedDataStream<ExtraRecord>(vectors[t]));
                in.emplace_back(new VectorBackedInputIndexedDataStream<ExtraRecord>(vectors[t]));
            }
            else
            {
                // One file is added per thread, so files[t] below is the one just made.
                files.emplace_back(new TempFile());
                out.emplace_back(new FileBackedOutputIndexedFactoryTypeStream<ExtraFactory>(files[t]->fp, factory));
                in.emplace_back(new FileBackedInputIndexedFactoryTypeStream<ExtraFactory>(files[t]->fp, factory));
            }
    }
    // The pointers are borrowed, so the multi-stream built from them must not be used after this
    // object is gone.
    std::vector<OutputDataStream<size_t, ExtraRecord> *> outputs() const
    {
        std::vector<OutputDataStream<size_t, ExtraRecord> *> p;
        for (const auto &s : out) p.push_back(s.get());
        return p;
    }
    std::vector<InputDataStream<size_t, ExtraRecord> *> inputs() const
    {
        std::vector<InputDataStream<size_t, ExtraRecord> *> p;
        for (const auto &s : in) p.push_back(s.get());
        return p;
    }
};
} // namespace

// Writes five records in several thread orders and expects the merge to restore the write order.
// For 2, 0, 2, 0, 2 thread 2 holds indices 0, 2, 4 and thread 0 holds 1, 3, while thread 1 has
// nothing from the start.
TEST(MultiStreams, ThreeThreadsOfTwoNoneAndThreeRecordsComeBackInIndexOrder)
{
    const ExtraFactory factory = Extra(2);
    // Write orders of the five records over threads 0 (two records), 1 (none) and 2 (three).
    const std::vector<std::vector<unsigned int>> orders = {
        {0, 0, 2, 2, 2}, {2, 2, 2, 0, 0}, {2, 0, 2, 0, 2}, {0, 2, 2, 0, 2}};
    for (bool inCore : {true, false})
        for (const std::vector<unsigned int> &order : orders)
        {
            IndexedSubStreams subs(3, inCore, factory);
            DeInterleavedMultiOutputIndexedDataStream<ExtraRecord> out(subs.outputs());
            InterleavedMultiInputIndexedDataStream<ExtraRecord> in(subs.inputs());
            std::vector<size_t> indices;
            for (unsigned int t : order)
            {
                // The size before a write equals the index which that write will return. This
                // holds only because a single thread writes here.
                const size_t index = out.size();
                indices.push_back(out.write(t, ExtraVertex(factory, float(index))));
            }
            EXPECT_EQ(indices, (std::vector<size_t>{0, 1, 2, 3, 4}));
            EXPECT_EQ(out.size(), 5u);

            for (int pass = 0; pass < 2; pass++)
            {
                in.reset();
                ExtraRecord r = factory();
                for (size_t k = 0; k < 5; k++)
                {
                    ASSERT_TRUE(in.read(r)) << k;
                    EXPECT_TRUE(Same(r, ExtraVertex(factory, float(k)))) << k;
                }
                EXPECT_FALSE(in.read(r));
                // The second read past the end checks that an exhausted merge stays exhausted.
                EXPECT_FALSE(in.read(r));
            }
        }
}

TEST(MultiStreams, InterleavingOneOrOnlyEmptySubStreams)
{
    const ExtraFactory factory = Extra(1);
    {
        IndexedSubStreams subs(1, true, factory);
        DeInterleavedMultiOutputIndexedDataStream<ExtraRecord> out(subs.outputs());
        InterleavedMultiInputIndexedDataStream<ExtraRecord> in(subs.inputs());
        // The write without a thread number still has to return consecutive indices.
        for (int k = 0; k < 4; k++) EXPECT_EQ(out.write(ExtraVertex(factory, float(k))), size_t(k));
        ExtraRecord r = factory();
        for (int k = 0; k < 4; k++)
        {
            ASSERT_TRUE(in.read(0, r)); // the locking form
            EXPECT_TRUE(Same(r, ExtraVertex(factory, float(k))));
        }
        EXPECT_FALSE(in.read(r));
    }
    for (bool inCore : {true, false})
    {
        IndexedSubStreams subs(4, inCore, factory);
        InterleavedMultiInputIndexedDataStream<ExtraRecord> in(subs.inputs());
        in.reset();
        ExtraRecord r = factory();
        // With no record in any of the four sub-streams, the very first read has to report the
        // end.
        EXPECT_FALSE(in.read(r));
    }
    // An empty list of sub-streams is refused at construction, for input and output alike.
    EXPECT_EQ(ThrownMessage([] { MultiInputDataStream<Polygon> none({}); }), "No sub-streams");
    EXPECT_EQ(ThrownMessage([] { MultiOutputDataStream<Polygon> none({}); }), "No sub-streams");
}

TEST(MultiStreams, PartialReadThenResetStartsAgainAtIndexZero)
{
    const ExtraFactory factory = Extra(1);
    IndexedSubStreams subs(3, false, factory);
    DeInterleavedMultiOutputIndexedDataStream<ExtraRecord> out(subs.outputs());
    InterleavedMultiInputIndexedDataStream<ExtraRecord> in(subs.inputs());
    // Thread 0 gets records 1, 4, 7, thread 1 gets 3, 5, and thread 2 gets 0, 2, 6, 8, so the
    // merge has to switch between sub-streams often.
    for (int k = 0; k < 9; k++) out.write(k % 3 == 1 ? 0 : 2 - k % 2, ExtraVertex(factory, float(k)));
    in.reset();
    ExtraRecord r = factory();
    for (int k = 0; k < 4; k++) ASSERT_TRUE(in.read(r));
    EXPECT_TRUE(Same(r, ExtraVertex(factory, 3)));
    // After four reads the next candidates are 4, 5 and 6. Any of them already taken from a
    // sub-stream must be dropped here, or the second pass would not start with 0.
    in.reset();
    for (int k = 0; k < 9; k++)
    {
        ASSERT_TRUE(in.read(r));
        EXPECT_TRUE(Same(r, ExtraVertex(factory, float(k))));
    }
    EXPECT_FALSE(in.read(r));
}

// Polygons carry no index, so they come back grouped by sub-stream, and in write order only within
// each one.
TEST(MultiStreams, PolygonsComeBackThreadByThread)
{
    std::vector<std::vector<Polygon>> vectors(3);
    // Declared outside the loop so that the files outlive the streams, which are destroyed at the
    // end of each round.
    std::vector<std::unique_ptr<TempFile>> files;
    for (bool inCore : {true, false})
    {
        std::vector<std::unique_ptr<OutputDataStream<Polygon>>> outs;
        std::vector<std::unique_ptr<InputDataStream<Polygon>>> ins;
        for (unsigned int t = 0; t < 3; t++)
        {
            vectors[t].clear();
            if (inCore)
            {
                outs.emplace_back(new VectorBackedOutputDataStream<Polygon>(vectors[t]));
                ins.emplace_back(new VectorBackedInputDataStream<Polygon>(vectors[t]));
            }
            else
            {
                files.emplace_back(new TempFile());
                outs.emplace_back(new FileBackedOutputDataStream<Polygon>(files.back()->fp));
                ins.emplace_back(new FileBackedInputDataStream<Polygon>(files.back()->fp));
            }
        }
        MultiOutputDataStream<Polygon> out({outs[0].get(), outs[1].get(), outs[2].get()});
        MultiInputDataStream<Polygon> in({ins[0].get(), ins[1].get(), ins[2].get()});
        // (thread, polygon) in write order; the number returned counts writes over all threads.
        const std::vector<std::pair<unsigned int, Polygon>> writes = {
            {2, {20}}, {0, {0, 1, 2}}, {2, {21, 22}}, {0, {}}, {1, {10, 11, 12, 13, 14}}};
        for (size_t i = 0; i < writes.size(); i++) EXPECT_EQ(out.write(writes[i].first, writes[i].second), i);
        EXPECT_EQ(out.write(Polygon{3}), 5u); // the plain write: sub-stream 0
        EXPECT_EQ(out.size(), 6u);

        // Sub-stream 0 ends with {3}, the last polygon written, which therefore comes before the
        // polygons of threads 1 and 2 that were written earlier.
        const std::vector<Polygon> expected = {{0, 1, 2}, {}, {3}, {10, 11, 12, 13, 14}, {20}, {21, 22}};
        for (int pass = 0; pass < 2; pass++)
        {
            in.reset();
            EXPECT_EQ(ReadPolygons(in), expected);
            Polygon p;
            EXPECT_FALSE(in.read(p));
        }
        // Partial read, then reset: from sub-stream 0 again.
        in.reset();
        Polygon p;
        // Four reads use up sub-stream 0 and take the only polygon of sub-stream 1, so the reset
        // has to rewind both and return to the first.
        for (int k = 0; k < 4; k++) in.read(p);
        in.reset();
        EXPECT_EQ(ReadPolygons(in), expected);
        // A read with a thread number reads that sub-stream only.
        in.reset();
        ASSERT_TRUE(in.read(2, p));
        EXPECT_EQ(p, Polygon{20});
        ASSERT_TRUE(in.read(1, p));
        EXPECT_EQ(p, (Polygon{10, 11, 12, 13, 14}));
        // Sub-stream 1 is at its end, and the read must not move on to sub-stream 2, which still
        // holds {21, 22}.
        EXPECT_FALSE(in.read(1, p));
    }
}

// Eight threads write 5000 records each at the same time, and the merge must then yield all 40000
// in index order. Each thread writes to its own sub-stream, so what they share is the numbering.
TEST(MultiStreams, ManyThreadsWriteWithoutLocksAndEveryIndexComesBackOnce)
{
    const ExtraFactory factory = Extra(1);
    const unsigned int threads = 8;
    const int perThread = 5000;
    for (bool inCore : {true, false})
    {
        IndexedSubStreams subs(threads, inCore, factory);
        DeInterleavedMultiOutputIndexedDataStream<ExtraRecord> out(subs.outputs());
        InterleavedMultiInputIndexedDataStream<ExtraRecord> in(subs.inputs());
        // Each record carries the index its write returned, so the read-back order can be checked.
        std::vector<std::thread> workers;
        for (unsigned int t = 0; t < threads; t++)
            workers.emplace_back(
                [&, t]
                {
                    // Seeding with the thread number gives each thread its own fixed sequence of
                    // pauses, though the scheduling still varies between runs.
                    std::mt19937 random(t);
                    for (int k = 0; k < perThread; k++)
                    {
                        ExtraRecord r = factory();
                        // The extra value names the writing thread, which later shows from which
                        // sub-stream a merged record came.
                        r.get<2>()[0] = float(t);
                        const size_t index = out.write(t, r);
                        // Only the index is checked below; spin a little to mix the threads.
                        for (unsigned int spin = random() % 64; spin > 0; spin--) std::this_thread::yield();
                        (void)index;
                    }
                });
        // All writers must be finished before the size is taken and the sub-streams are read.
        for (std::thread &w : workers) w.join();
        ASSERT_EQ(out.size(), size_t(threads) * perThread);

        // The merge yields indices 0, 1, 2, ...: check them through the sub-streams' own records.
        std::vector<std::pair<size_t, unsigned int>> owner; // (index, thread) from the sub-streams
        for (unsigned int t = 0; t < threads; t++)
        {
            subs.in[t]->reset();
            size_t index, previous = 0;
            ExtraRecord r = factory();
            bool first = true;
            while (subs.in[t]->read(index, r))
            {
                // Indices have to rise strictly within a sub-stream, because a merge that compares
                // only the front records relies on it. The flag skips the first record, which has
                // no predecessor and may have index 0.
                EXPECT_TRUE(first || index > previous);
                EXPECT_EQ(r.get<2>()[0], float(t));
                owner.emplace_back(index, t);
                previous = index;
                first = false;
            }
        }
        // Sorted by index, entry k must have index k; together with the matching size this rules
        // out gaps and duplicates.
        std::sort(owner.begin(), owner.end());
        ASSERT_EQ(owner.size(), out.size());
        // The loop above read every sub-stream to its end, so the merge has to rewind them before
        // it can start.
        in.reset();
        ExtraRecord r = factory();
        for (size_t k = 0; k < owner.size(); k++)
        {
            ASSERT_EQ(owner[k].first, k);
            ASSERT_TRUE(in.read(r));
            // The merge returns no index, so the thread number in the record is compared with the
            // thread that owns index k.
            ASSERT_EQ(r.get<2>()[0], float(owner[k].second)) << k;
        }
        EXPECT_FALSE(in.read(r));
    }
}
} // namespace Velmora
