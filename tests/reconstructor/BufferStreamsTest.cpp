/*
 * Fills the vertex and face buffers through write(), rewinds them with reset() and checks what
 * read() gives back, both in core and in temporary files. A write returns an index: vertices come
 * back in the order of those indices, while polygons come back thread by thread. The checks share
 * the global ThreadPool::ThreadCount, which is set before a buffer is constructed because the
 * buffers open one temporary file per pool thread. Helpers count the process's unnamed open files
 * before and after, so that a leaked file shows up. The last tests cover failure to open files,
 * the TMPDIR folder and a round trip through the PLY writer and reader.
 */
#include "reconstructor/Reconstructors.streams.h"

#include "core/ThreadPool.h"
#include "io/Ply.h"
#include "tests/reconstructor/MeshBufferKinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Velmora
{
using namespace MeshBufferTest;

namespace
{
using Polygon = std::vector<int>;

// Sets the pool's thread count for one scope.
struct PoolThreads
{
    // Initialised before the constructor body runs, so it holds the count from outside the scope.
    // Buffers that depend on the count have to be declared after this object.
    unsigned int saved = ThreadPool::ThreadCount;
    explicit PoolThreads(unsigned int threads) { ThreadPool::ThreadCount = threads; }
    ~PoolThreads() { ThreadPool::ThreadCount = saved; }
};

// All pool threads on the "open mp" back end.
void ParallelFor(size_t end, const ThreadPool::Kernel &kernel)
{
    // With dynamic scheduling the thread that gets a given index changes from run to run. Callers
    // can therefore rely only on the thread number passed to the kernel, not on a fixed split.
    ThreadPool::ParallelFor(0, end, kernel, ThreadPool::ThreadCount, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 16);
}

// The open files of this process that have no name left (anonymous temporary files): their number and
// their total size.
std::pair<size_t, long long> AnonymousFiles()
{
    // Stays at zero files and zero bytes if the descriptor folder cannot be opened, which
    // CanSeeAnonymousFiles() then reports as false.
    std::pair<size_t, long long> found(0, 0);
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir) return found;
    // Listing the folder takes a descriptor itself, which must not be counted.
    const int own = ::dirfd(dir);
    while (dirent *entry = ::readdir(dir))
    {
        // Skips "." and "..", which atoi would turn into 0 and so into a second look at standard
        // input.
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        struct stat st;
        if (fd == own || ::fstat(fd, &st) != 0) continue;
        // A regular file with a link count of zero has been unlinked but lives on while it is
        // open. Pipes, sockets and terminals are left out by the first condition.
        if (S_ISREG(st.st_mode) && st.st_nlink == 0)
        {
            found.first++;
            // fstat sees only the bytes that have reached the kernel, not those still in a stdio
            // buffer, so the tests ask for sizes after reset().
            found.second += st.st_size;
        }
    }
    ::closedir(dir);
    return found;
}

// Probes whether the counting works here: it opens one temporary file, counts, closes it and
// expects the count to drop by exactly one. Where that fails, the file checks are skipped instead
// of failing.
bool CanSeeAnonymousFiles()
{
    FILE *fp = std::tmpfile();
    const size_t before = AnonymousFiles().first;
    std::fclose(fp);
    return before == AnonymousFiles().first + 1;
}

// Has no state; it only carries the vertex kind K into the typed tests, each of which runs once
// for every entry of Kinds.
template <typename K> struct VertexBuffer : public testing::Test
{
};

using Kinds =
    testing::Types<Kind<false, false, NoExtra>, Kind<true, false, NoExtra>, Kind<false, true, NoExtra>,
                   Kind<true, true, NoExtra>, Kind<false, false, ColourExtra>, Kind<true, false, ColourExtra>,
                   Kind<false, true, ColourExtra>, Kind<true, true, ColourExtra>, Kind<false, false, ValuesExtra>,
                   Kind<true, false, ValuesExtra>, Kind<false, true, ValuesExtra>, Kind<true, true, ValuesExtra>>;
TYPED_TEST_SUITE(VertexBuffer, Kinds);

// Writes count vertices from all pool threads (seed i from loop index i) and returns, for every index the
// writes returned, the seed written under it.
template <typename K, typename Stream> std::vector<size_t> WriteFromAllThreads(Stream &stream, size_t count)
{
    // One list per thread, so the kernel appends without a lock. The expectations run after the
    // loop, on the calling thread.
    std::vector<std::vector<std::pair<size_t, size_t>>> perThread(ThreadPool::ThreadCount);
    ParallelFor(count, [&](unsigned int t, size_t i) { perThread[t].emplace_back(K::WriteSeed(stream, t, i), i); });
    // The largest size_t marks an index that no write has returned yet, which is how a duplicate
    // is noticed below.
    std::vector<size_t> seedOf(count, ~size_t(0));
    for (const auto &written : perThread)
        for (const auto &pair : written)
        {
            EXPECT_LT(pair.first, count);
            // An expectation does not stop the test, so a bad index has to be kept away from the
            // vector here.
            if (pair.first < count)
            {
                EXPECT_EQ(seedOf[pair.first], ~size_t(0)) << "index handed out twice";
                seedOf[pair.first] = pair.second;
            }
        }
    return seedOf;
}

// Returns void because the ASSERT macros leave the function with a plain return. The inner block
// ends the buffer's life before the last file count.
template <typename K, bool InCore> void CheckManyThreads()
{
    const typename K::Factory factory = K::MakeFactory();
    const size_t count = 20000;
    const std::pair<size_t, long long> filesBefore = AnonymousFiles();
    {
        typename K::template Stream<InCore> stream(factory, K::Converter());
        const std::vector<size_t> seedOf = WriteFromAllThreads<K>(stream, count);
        ASSERT_EQ(stream.size(), count);

        stream.reset();
        if (!InCore && CanSeeAnonymousFiles())
        {
            // One temporary file per pool thread, each record the index and the flat form.
            const std::pair<size_t, long long> files = AnonymousFiles();
            EXPECT_EQ(files.first - filesBefore.first, ThreadPool::ThreadCount);
            // For a kind with gradient and density but no extra data a record is 8 + 12 + 12 + 4 =
            // 36 bytes, so 20000 records make 720000 bytes over all files.
            EXPECT_EQ(files.second - filesBefore.second, static_cast<long long>(count * K::RecordBytes()));
        }
        // Ties the sizes written out by hand in RecordBytes() to the factory's own flat size; the
        // 8 is the index stored in front.
        EXPECT_EQ(K::RecordBytes(), 8 + factory.bufferSize());

        // The k-th record read is the one whose write returned k; twice, and after a partial read.
        for (size_t stop : {count, size_t(3), count})
        {
            stream.reset();
            typename K::Vertex vertex = factory();
            for (size_t k = 0; k < stop; k++)
            {
                // A new vertex each time gives extra values of run-time size their storage, and
                // keeps the previous record from passing as this one if a read leaves something
                // unset.
                vertex = factory();
                ASSERT_TRUE(stream.read(vertex)) << k;
                ASSERT_EQ(Flat(factory, vertex), Flat(factory, K::VertexOf(seedOf[k]))) << k;
            }
            // Only a full pass has reached the end. The pass that stops after 3 records leaves the
            // buffer midway, and the reset() of the next pass has to recover from that.
            if (stop == count)
            {
                EXPECT_FALSE(stream.read(vertex));
            }
        }
    }
    // Destroying the buffer closes, and so removes, its files.
    EXPECT_EQ(AnonymousFiles(), filesBefore);
}

TYPED_TEST(VertexBuffer, ManyThreadsComeBackInIndexOrderInCore) { CheckManyThreads<TypeParam, true>(); }

TYPED_TEST(VertexBuffer, ManyThreadsComeBackInIndexOrderOutOfCore) { CheckManyThreads<TypeParam, false>(); }

TYPED_TEST(VertexBuffer, InCoreAndOutOfCoreGiveTheSameSequence)
{
    using K = TypeParam;
    const typename K::Factory factory = K::MakeFactory();
    // Must cover the thread numbers 0 to 2 used in the order below, and be in force before either
    // buffer is built.
    PoolThreads threads(3);
    typename K::template Stream<true> inCore(factory, K::Converter());
    typename K::template Stream<false> outOfCore(factory, K::Converter());
    // A fixed interleaving of writes over the three threads, and the plain write (thread 0).
    const unsigned int order[] = {2, 0, 0, 1, 2, 2, 1, 0};
    for (size_t i = 0; i < 8; i++)
    {
        // The index follows the order of the calls, whatever thread number is passed; here a
        // single thread makes all the calls.
        EXPECT_EQ(K::WriteSeed(inCore, order[i], 100 + i), i);
        EXPECT_EQ(K::WriteSeed(outOfCore, order[i], 100 + i), i);
    }
    const typename K::Vertex last = K::VertexOf(999);
    // The number of arguments of write() depends on the kind's extra data, so the branch is chosen
    // at compile time and the other calls are not instantiated.
    if constexpr (K::extra == NoExtra)
    {
        EXPECT_EQ(inCore.write(K::PositionOf(999), K::GradientOf(999), K::DensityOf(999)), 8u);
        EXPECT_EQ(outOfCore.write(K::PositionOf(999), K::GradientOf(999), K::DensityOf(999)), 8u);
    }
    else if constexpr (K::extra == ColourExtra)
    {
        EXPECT_EQ(inCore.write(K::PositionOf(999), K::GradientOf(999), K::DensityOf(999), K::ColourOf(999)), 8u);
        EXPECT_EQ(outOfCore.write(K::PositionOf(999), K::GradientOf(999), K::DensityOf(999), K::ColourOf(999)), 8u);
    }
    else
    {
        EXPECT_EQ(inCore.write(K::PositionOf(999), K::GradientOf(999), K::DensityOf(999), K::ValuesOf(999)), 8u);
        EXPECT_EQ(outOfCore.write(K::PositionOf(999), K::GradientOf(999), K::DensityOf(999), K::ValuesOf(999)), 8u);
    }
    inCore.reset();
    outOfCore.reset();
    // Eight interleaved writes and one plain write. Thread 0 holds indices 1, 2, 7 and 8, thread 1
    // holds 3 and 6, thread 2 holds 0, 4 and 5, so reading in index order has to switch between
    // threads: k = 4 must give seed 104 from thread 2.
    for (size_t k = 0; k < 9; k++)
    {
        typename K::Vertex a = factory(), b = factory();
        ASSERT_TRUE(inCore.read(a));
        ASSERT_TRUE(outOfCore.read(0, b)); // the locking form
        EXPECT_EQ(Flat(factory, a), Flat(factory, b));
        EXPECT_EQ(Flat(factory, a), Flat(factory, k < 8 ? K::VertexOf(100 + k) : last));
    }
    typename K::Vertex v = factory();
    EXPECT_FALSE(inCore.read(v));
    EXPECT_FALSE(outOfCore.read(v));
}

// The caller sets the thread count first. The same buffer is rewound and read while empty, then
// filled, which checks that a failed read does not spoil later writes.
template <typename Stream> void CheckOneThreadAndEmpty()
{
    using K = Kind<true, true, ValuesExtra>;
    const K::Factory factory = K::MakeFactory();
    Stream stream(factory, K::Converter());
    EXPECT_EQ(stream.size(), 0u);
    stream.reset();
    K::Vertex v = factory();
    EXPECT_FALSE(stream.read(v));
    // Seeds fall from 50 to 46 while indices rise from 0 to 4, so a buffer that ordered by content
    // instead of by write would be caught.
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(K::WriteSeed(stream, 0, 50 - i), i);
    stream.reset();
    for (size_t i = 0; i < 5; i++)
    {
        v = factory();
        ASSERT_TRUE(stream.read(v));
        EXPECT_EQ(Flat(factory, v), Flat(factory, K::VertexOf(50 - i)));
    }
    EXPECT_FALSE(stream.read(v));
}

TEST(VertexBufferStream, OnePoolThreadKeepsWriteOrderAndAnEmptyBufferReadsNothing)
{
    using K = Kind<true, true, ValuesExtra>;
    // Outlives both calls, so the buffers built inside them see one thread.
    PoolThreads threads(1);
    CheckOneThreadAndEmpty<K::Stream<true>>();
    CheckOneThreadAndEmpty<K::Stream<false>>();
}

TEST(VertexBufferStream, EmptyConverterThrowsAtTheWrite)
{
    using K = Kind<false, false, NoExtra>;
    // A null converter becomes an empty std::function. Construction accepts it, and the exception
    // comes from the first attempt to call it.
    K::Stream<true> stream(K::MakeFactory(), nullptr);
    EXPECT_THROW(K::WriteSeed(stream, 0, 1), std::bad_function_call);
}

// --- Face buffer ---

template <bool InCore> void CheckFacesFromManyThreads()
{
    const size_t count = 30000;
    const std::pair<size_t, long long> filesBefore = AnonymousFiles();
    {
        Reconstructor::OutputInputFaceStream<2, InCore, true> faces;
        // Polygon i holds its writer's thread number, then i, then i % 5 more entries.
        std::vector<std::vector<size_t>> numbers(ThreadPool::ThreadCount);
        ParallelFor(count,
                    [&](unsigned int t, size_t i)
                    {
                        // With t = 3 and i = 7 the polygon becomes {3, 7, -7, -7}: two fixed
                        // entries and 7 % 5 = 2 more. The varying length makes a reader that loses
                        // its place in the file show up.
                        Polygon polygon = {int(t), int(i)};
                        polygon.resize(2 + i % 5, -int(i));
                        numbers[t].push_back(faces.write(t, polygon));
                    });
        ASSERT_EQ(faces.size(), count);
        std::vector<size_t> all;
        for (const auto &n : numbers) all.insert(all.end(), n.begin(), n.end());
        std::sort(all.begin(), all.end());
        // After sorting, entry k being k proves that the numbers are exactly 0 to count - 1, with
        // no gap and no duplicate.
        for (size_t k = 0; k < count; k++) ASSERT_EQ(all[k], k);

        faces.reset();
        if (!InCore && CanSeeAnonymousFiles())
        {
            long long bytes = 0;
            // A polygon takes 4 bytes for its length and 4 per entry, so i = 7 takes 4 + 16 = 20.
            // Five polygons in a row take 12 + 16 + 20 + 24 + 28 = 100 bytes, 600000 in all.
            for (size_t i = 0; i < count; i++) bytes += 4 + 4 * (2 + i % 5);
            const std::pair<size_t, long long> files = AnonymousFiles();
            EXPECT_EQ(files.first - filesBefore.first, ThreadPool::ThreadCount);
            EXPECT_EQ(files.second - filesBefore.second, bytes);
        }

        // Grouped by thread in thread order, each group in its write order.
        for (int pass = 0; pass < 2; pass++)
        {
            faces.reset();
            Polygon polygon;
            // Below any real thread number, so the first polygon passes without a special case.
            int previousThread = -1, previousIndex = -1;
            size_t read = 0;
            while (faces.read(polygon))
            {
                // Has to come before the two entries are read by position.
                ASSERT_GE(polygon.size(), 2u);
                const int t = polygon[0], i = polygon[1];
                ASSERT_EQ(polygon.size(), 2 + size_t(i) % 5);
                ASSERT_GE(t, previousThread);
                // Within one thread the loop indices must rise strictly, which takes it that the
                // pool hands a thread its indices in rising order. When the thread changes, the
                // comparison starts afresh.
                if (t == previousThread)
                {
                    ASSERT_GT(i, previousIndex);
                }
                previousThread = t;
                previousIndex = i;
                read++;
            }
            // The pairs of thread and index rise strictly, so no polygon was read twice; with the
            // full count, none is missing either.
            EXPECT_EQ(read, count);
        }
    }
    EXPECT_EQ(AnonymousFiles(), filesBefore);
}

TEST(FaceBufferStream, ManyThreadsComeBackGroupedByThreadInCore) { CheckFacesFromManyThreads<true>(); }

TEST(FaceBufferStream, ManyThreadsComeBackGroupedByThreadOutOfCore) { CheckFacesFromManyThreads<false>(); }

// Reads from the current position to the end, so callers rewind first. The bool result ends the
// loop, not an empty polygon, and the reused polygon means that read() must also shrink it, as
// when {} follows {10, 11, 12}.
template <typename Faces> std::vector<Polygon> ReadAll(Faces &faces)
{
    std::vector<Polygon> polygons;
    Polygon polygon;
    while (faces.read(polygon)) polygons.push_back(polygon);
    return polygons;
}

TEST(FaceBufferStream, TwoThreadsOneThreadAndNoPolygons)
{
    {
        PoolThreads threads(2);
        Reconstructor::OutputInputFaceStream<2, true, true> inCore;
        Reconstructor::OutputInputFaceStream<2, false, true> outOfCore;
        // Thread 1 writes first; thread 0's polygons still come first. The empty polygon survives.
        const std::vector<std::pair<unsigned int, Polygon>> writes = {
            {1, {10, 11, 12}}, {0, {0, 1, 2}}, {1, {}}, {0, {3, 4, 5, 6}}, {1, {13}}};
        for (size_t i = 0; i < writes.size(); i++)
        {
            // The returned number counts writes over all threads and is not the place in the
            // reading order: {10, 11, 12} gets 0 but is read fourth, after thread 0's three
            // polygons.
            EXPECT_EQ(inCore.write(writes[i].first, writes[i].second), i);
            EXPECT_EQ(outOfCore.write(writes[i].first, writes[i].second), i);
        }
        EXPECT_EQ(outOfCore.write(Polygon{7}), 5u); // the plain write: thread 0
        EXPECT_EQ(inCore.write(Polygon{7}), 5u);
        const std::vector<Polygon> expected = {{0, 1, 2}, {3, 4, 5, 6}, {7}, {10, 11, 12}, {}, {13}};
        // Both buffers go through the reading interface they share, so one loop body checks them
        // against the same list.
        for (auto *faces :
             {static_cast<InputDataStream<Polygon> *>(&inCore), static_cast<InputDataStream<Polygon> *>(&outOfCore)})
        {
            faces->reset();
            EXPECT_EQ(ReadAll(*faces), expected);
            // A partial read, then reset: from thread 0's first polygon again.
            faces->reset();
            Polygon polygon;
            faces->read(polygon);
            faces->read(polygon);
            faces->read(polygon);
            // Thread 0 has three polygons, so this fourth read has moved on to thread 1 and the
            // reset has to return to thread 0.
            faces->read(polygon);
            faces->reset();
            EXPECT_EQ(ReadAll(*faces), expected);
            // A read with a thread number reads that thread's polygons only.
            faces->reset();
            ASSERT_TRUE(faces->read(1, polygon));
            EXPECT_EQ(polygon, (Polygon{10, 11, 12}));
            // Each thread has its own reading position: the read from thread 1 just before has not
            // moved thread 0's.
            ASSERT_TRUE(faces->read(0, polygon));
            EXPECT_EQ(polygon, (Polygon{0, 1, 2}));
        }
    }
    {
        PoolThreads threads(1);
        Reconstructor::OutputInputFaceStream<2, false, true> faces;
        EXPECT_EQ(faces.size(), 0u);
        faces.reset();
        Polygon polygon;
        EXPECT_FALSE(faces.read(polygon));
        // Writes i copies of i, so the very first record is an empty polygon. The writes follow a
        // reset and a failed read on the still empty buffer.
        for (int i = 0; i < 4; i++) faces.write(0, Polygon(size_t(i), i));
        faces.reset();
        EXPECT_EQ(ReadAll(faces), (std::vector<Polygon>{{}, {1}, {2, 2}, {3, 3, 3}}));
    }
}

TEST(MeshBuffers, TemporaryFilesThatCannotBeOpenedFailAndLeaveNoneBehind)
{
    if (!CanSeeAnonymousFiles()) GTEST_SKIP() << "open files cannot be listed";
    using K = Kind<false, true, ColourExtra>;
    const K::Factory factory = K::MakeFactory();
    const std::pair<size_t, long long> before = AnonymousFiles();
    // Room for two more file descriptors: the third temporary file cannot be opened.
    int highest = 0;
    // F_GETFD only asks for a descriptor's flags and fails on one that is not open, so this finds
    // the highest open descriptor among the first 65536.
    for (int fd = 0; fd < 1 << 16; fd++)
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::string vertexMessage, faceMessage;
    {
        // Each buffer wants one file per thread, 16 here, far more than the two descriptors left
        // to it.
        PoolThreads threads(16);
        auto message = [](const auto &body)
        {
            try
            {
                body();
            }
            catch (const Exception &e)
            {
                const std::string text = e.what();
                // Keeps the last line of the text. Without a line break find_last_of gives npos,
                // and npos + 1 wraps to 0, which keeps the whole text. A body that does not throw
                // gives an empty string.
                return text.substr(text.find_last_of('\n') + 1);
            }
            return std::string();
        };
        // The sanitizer's type checks need descriptors of their own the first time they see a type: let
        // them see the streams, the Exception and a warning while there are descriptors to spare.
        message([] { VELMORA_THROW("warm-up"); });
        // Keeps the warm-up warning out of the test's output.
        testing::internal::CaptureStderr();
        VELMORA_WARN("warm-up");
        testing::internal::GetCapturedStderr();
        {
            K::Stream<false> stream(factory, K::Converter());
            Reconstructor::OutputInputFaceStream<2, false, true> faces;
        }
        struct rlimit tight = saved;
        // The soft limit is one more than the highest descriptor allowed. With highest = 5 it
        // becomes 8, which leaves 6 and 7 free.
        tight.rlim_cur = static_cast<rlim_t>(highest + 3);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        // Fill the gaps below the highest descriptor, so that exactly two are left.
        std::vector<int> fillers;
        // dup returns the lowest free number, so it fills the gaps first. The first result above
        // highest shows that no gap is left, and it is closed again to keep both free places.
        for (int fd; (fd = ::dup(0)) != -1;)
        {
            if (fd > highest)
            {
                ::close(fd);
                break;
            }
            fillers.push_back(fd);
        }
        // The constructor fails with two files already open. They have to be closed on the way
        // out, or the face buffer would start with fewer descriptors and the last count would
        // differ.
        vertexMessage = message([&] { K::Stream<false> stream(factory, K::Converter()); });
        faceMessage = message([] { Reconstructor::OutputInputFaceStream<2, false, true> faces; });
        for (int fd : fillers) ::close(fd);
        // Put back before the messages are compared, so that the rest of the process runs under
        // the usual limit.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    EXPECT_NE(vertexMessage.find("Failed to open temporary file"), std::string::npos) << vertexMessage;
    EXPECT_NE(faceMessage.find("Failed to open temporary file"), std::string::npos) << faceMessage;
    EXPECT_EQ(AnonymousFiles(), before);
}

// On a shared machine the default temporary folder may be small: the buffers go where TMPDIR says, and a folder
// there that cannot hold them is an error, not a fall back to another folder.
TEST(MeshBuffers, TemporaryFilesAreMadeInTheFolderOfTMPDIR)
{
    // The process number keeps test runs that share a temporary folder apart.
    const std::string folder = ::testing::TempDir() + "velmora_tmpdir_" + std::to_string(::getpid());
    ::mkdir(folder.c_str(), 0755);
    const char *saved = std::getenv("TMPDIR");
    // Copied because setenv may overwrite or release the string getenv returned; afterwards the
    // pointer only tells whether the variable was set.
    const std::string savedFolder = saved ? saved : "";
    const struct
    {
        const char *name;
        std::string tmpdir;
        bool made;
    } cases[] = {
        {"a folder", folder, true},
        {"a folder with a slash at its end", folder + "/", true},
        {"a folder that does not exist", folder + "/missing", false},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
        std::string where, message;
        try
        {
            // Opens the temporary file. It lives until the end of the try block, so its path must
            // be taken inside.
            Reconstructor::FileBackedReadWriteStream::FileDescription file;
            char path[4096];
            const ssize_t size =
                ::readlink(("/proc/self/fd/" + std::to_string(::fileno(file.fp))).c_str(), path, sizeof(path));
            // readlink does not terminate the text, so the length comes from its result. On
            // failure the path stays empty and the folder check below fails.
            if (size > 0) where.assign(path, static_cast<size_t>(size));
        }
        catch (const Exception &e)
        {
            message = e.what();
        }
        if (c.made)
        {
            // Compares only the beginning, as Linux adds a note to the path of an unlinked file.
            // The folder given with a slash at its end must give the same path, with a single
            // slash.
            EXPECT_EQ(where.rfind(folder + "/", 0), 0u) << where;
            EXPECT_EQ(message, "");
        }
        else
            EXPECT_NE(message.find("Failed to open temporary file"), std::string::npos) << message;
    }
    // Tells a variable that was not set from one set to an empty text, so the environment ends as
    // it began.
    if (saved)
        ::setenv("TMPDIR", savedFolder.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // Nothing is left in the folder.
    EXPECT_EQ(::rmdir(folder.c_str()), 0);
}

// --- Through the mesh writer ---

template <bool InCore> void CheckMeshRoundTrip(int fileType)
{
    // Each task writes the three corners of its own triangle and then the triangle, from all threads.
    using K = Kind<true, true, NoExtra>;
    const K::Factory factory = K::MakeFactory();
    const size_t tasks = 5000;
    K::Stream<InCore> vertices(factory, K::Converter());
    Reconstructor::OutputInputFaceStream<2, InCore, true> faces;
    ParallelFor(tasks,
                [&](unsigned int t, size_t i)
                {
                    Polygon triangle(3);
                    // The index returned by the write becomes the polygon's corner. Other threads
                    // may write in between, so a triangle's three indices need not be neighbours;
                    // it works because vertices are read back in index order.
                    for (int c = 0; c < 3; c++) triangle[c] = int(K::WriteSeed(vertices, t, 3 * i + c));
                    faces.write(t, triangle);
                });
    vertices.reset();
    const std::string path = ::testing::TempDir() + "velmora_buffers_" + std::to_string(::getpid()) + ".ply";
    PLY::Write(path, factory, vertices.size(), faces.size(), vertices, faces, fileType, {});

    std::vector<K::Vertex> readVertices;
    std::vector<Polygon> readFaces;
    std::vector<std::string> comments;
    int type = 0;
    PLY::ReadPolygons(path, factory, readVertices, readFaces, type, comments);
    ASSERT_EQ(readVertices.size(), 3 * tasks);
    ASSERT_EQ(readFaces.size(), tasks);
    // Triangles come back grouped by thread, not in task order, so each is identified by its
    // content. With the right count and no task seen twice, every task is accounted for.
    std::vector<bool> seen(tasks, false);
    for (const Polygon &triangle : readFaces)
    {
        ASSERT_EQ(triangle.size(), 3u);
        // The first corner's x is its seed 3i; the others follow.
        const size_t i = size_t(readVertices[triangle[0]].get<0>()[0]) / 3;
        // Task 7 writes seeds 21, 22 and 23, and x of its first corner is 21, so 21 / 3 gives 7
        // again. The largest seed is 14999, which a float holds exactly.
        ASSERT_LT(i, tasks);
        EXPECT_FALSE(seen[i]);
        seen[i] = true;
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(Flat(factory, readVertices[triangle[c]]), Flat(factory, K::VertexOf(3 * i + c)));
    }
    std::remove(path.c_str());
}

TEST(MeshBuffers, RoundTripThroughTheMeshWriter)
{
    // Covers text and binary files, each fed once from buffers in memory and once from temporary
    // files.
    for (int fileType : {PlyFileType::Ascii, PlyFileType::Native})
    {
        CheckMeshRoundTrip<true>(fileType);
        CheckMeshRoundTrip<false>(fileType);
    }
}
} // namespace
} // namespace Velmora
