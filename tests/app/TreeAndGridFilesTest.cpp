/*
 * Tests the exact bytes of the tree file and the grid file. A tree file is a 24-byte header, the
 * body written by the tree itself and a trailer with transform and coefficients; a grid file is a
 * text header followed by raw floats. The header and trailer writers are first run into a
 * MemoryStream, whose fields are read back at fixed offsets with ReadAt. The same pieces in the
 * same order then give the expected content for the file on disk. Failing streams, paths and
 * resolutions must end in an exception.
 */
#include "app/TreeAndGridFiles.h"

#include "AppTestFiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using Tree = FEMTree<3, float>;
using Pack888 = ParameterPack::Pack<8, 8, 8>;

// Collects the written bytes; fails every write once `failAtWrite` writes have succeeded.
struct MemoryStream : public BinaryStream
{
    std::string bytes;
    // Counts successful writes only, so failAtWrite is the zero-based index of the first write
    // that fails.
    size_t writes = 0;
    // The default is never reached in practice, so a stream fails only if a test asks for it.
    size_t failAtWrite = SIZE_MAX;

    bool read(void *, size_t) override { return false; }
    // Once the limit is reached nothing is stored or counted, so later writes fail too. The using
    // declaration below is needed because this override would otherwise hide the other write
    // overloads of the base class. byteCount is not touched here, yet the tests expect it to match
    // the stored bytes.
    bool write(const void *data, size_t size) override
    {
        if (writes >= failAtWrite) return false;
        writes++;
        bytes.append(static_cast<const char *>(data), size);
        return true;
    }
    using BinaryStream::write;
};

// Copies with memcpy because a field may start at an address that is not aligned for T.
template <typename T> T ReadAt(const std::string &bytes, size_t at)
{
    T value{};
    EXPECT_LE(at + sizeof(T), bytes.size());
    // The EXPECT above records a range error but does not stop, so the size is tested again; a
    // read past the end then gives a zero value.
    if (at + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

// A unit-cube-to-model transform with scale and translation.
XForm<float, 4> ScaleAndMove()
{
    XForm<float, 4> m = XForm<float, 4>::Identity();
    // Powers of two keep the inverse exact in float, which lets the tests compare without a
    // tolerance.
    m(0, 0) = 2, m(1, 1) = 4, m(2, 2) = 8;
    // The first index is the column, so these entries are coords[12] to coords[14], the
    // translation.
    m(3, 0) = 1, m(3, 1) = -2, m(3, 2) = 3;
    return m;
}
} // namespace

TEST(TreeFile, HeaderNamesRealTypeDimensionAndSignatures)
{
    MemoryStream stream;
    WriteTreeFileHeader<3, float>(stream, Pack888());
    ASSERT_EQ(stream.bytes.size(), 24u);
    // Six 32-bit integers make up the 24 bytes; the last three repeat the signatures of the pack.
    const int32_t expected[] = {0, 3, 3, 8, 8, 8};
    for (int i = 0; i < 6; i++) EXPECT_EQ(ReadAt<int32_t>(stream.bytes, 4 * i), expected[i]) << i;
    EXPECT_EQ(stream.byteCount, 24u);

    // Three different signatures show that their order is kept, which 8, 8, 8 cannot.
    MemoryStream mixed;
    WriteTreeFileHeader<3, float>(mixed, ParameterPack::Pack<3, 4, 5>());
    EXPECT_EQ(ReadAt<int32_t>(mixed.bytes, 12), 3);
    EXPECT_EQ(ReadAt<int32_t>(mixed.bytes, 16), 4);
    EXPECT_EQ(ReadAt<int32_t>(mixed.bytes, 20), 5);
}

TEST(TreeFile, TrailerHoldsTheTransformIntoTheUnitCubeAndTheCoefficients)
{
    const XForm<float, 4> unitCubeToModel = ScaleAndMove();
    const float coefficients[] = {1.5f, -2.f, 0.f, 3.25f, 1e-20f};
    MemoryStream stream;
    WriteTreeFileTrailer<3, float>(stream, unitCubeToModel, coefficients, 5);
    // Sixteen floats take 64 bytes, the 64-bit coefficient count takes 8, and each coefficient
    // takes 4.
    ASSERT_EQ(stream.bytes.size(), 64u + 8u + 4u * 5u);
    const XForm<float, 4> inverse = unitCubeToModel.inverse();
    EXPECT_EQ(std::memcmp(stream.bytes.data(), inverse.coords, 64), 0);
    // The inverse maps the model back: scale 1/2, 1/4, 1/8 and translation -(1, -2, 3) scaled likewise.
    EXPECT_EQ(ReadAt<float>(stream.bytes, 0), 0.5f);
    EXPECT_EQ(ReadAt<float>(stream.bytes, 4 * 12), -0.5f);
    EXPECT_EQ(ReadAt<float>(stream.bytes, 4 * 13), 0.5f);
    EXPECT_EQ(ReadAt<float>(stream.bytes, 4 * 14), -0.375f);
    EXPECT_EQ(ReadAt<uint64_t>(stream.bytes, 64), 5u);
    EXPECT_EQ(std::memcmp(stream.bytes.data() + 72, coefficients, sizeof(coefficients)), 0);
    EXPECT_EQ(stream.byteCount, stream.bytes.size());

    // With a count of 0 a null pointer is allowed, and the transform and the count are still
    // written: 64 + 8 = 72 bytes.
    MemoryStream empty;
    WriteTreeFileTrailer<3, float>(empty, unitCubeToModel, nullptr, 0);
    EXPECT_EQ(empty.bytes.size(), 72u);
    EXPECT_EQ(ReadAt<uint64_t>(empty.bytes, 64), 0u);
}

TEST(TreeFile, FailedWritesThrow)
{
    const float coefficients[] = {1, 2};
    // Lets the first, second or third write fail in turn, each time with new streams so that the
    // counters start at 0.
    for (size_t failAt = 0; failAt < 3; failAt++)
    {
        MemoryStream header, trailer;
        header.failAtWrite = trailer.failAtWrite = failAt;
        const std::string headerMessage =
            AppTest::ThrownReport([&] { WriteTreeFileHeader<3, float>(header, Pack888()); });
        // The header is held to an error only when its first or second write fails, while the
        // trailer must report all three positions.
        if (failAt < 2)
        {
            EXPECT_NE(headerMessage.find("Failed to write tree"), std::string::npos) << failAt;
        }
        EXPECT_NE(
            AppTest::ThrownReport([&] { WriteTreeFileTrailer<3, float>(trailer, ScaleAndMove(), coefficients, 2); })
                .find("Failed to write tree file"),
            std::string::npos)
            << failAt;
    }
    // This stream accepts every write, so the error has to come from the null pointer given with a
    // count of 2.
    MemoryStream missing;
    EXPECT_NE(AppTest::ThrownReport([&] { WriteTreeFileTrailer<3, float>(missing, ScaleAndMove(), nullptr, 2); })
                  .find("Failed to write tree file"),
              std::string::npos);
}

TEST(TreeFile, WholeFileIsHeaderBodyAndTrailer)
{
    Tree tree;
    DenseNodeData<float, Pack888> solution(7);
    // Gives -1, -0.5 and so on up to 2. The values all differ, so a swapped or shifted coefficient
    // would show.
    for (size_t i = 0; i < solution.size(); i++) solution[i] = 0.5f * static_cast<float>(i) - 1.f;
    const XForm<float, 4> unitCubeToModel = ScaleAndMove();

    MemoryStream expected;
    WriteTreeFileHeader<3, float>(expected, Pack888());
    tree.write(expected);
    // The length of the body depends on the tree, so the trailer offsets below are measured from
    // here instead of being fixed.
    const size_t bodyEnd = expected.bytes.size();
    WriteTreeFileTrailer<3, float>(expected, unitCubeToModel, solution.data(), solution.size());

    const std::string path = AppTest::TempPath("tree.bin");
    WriteTreeFile(path, tree, unitCubeToModel, solution, VELMORA_CALLER);
    const std::string bytes = AppTest::ReadBytes(path);
    EXPECT_EQ(bytes, expected.bytes);
    EXPECT_EQ(bytes.size(), bodyEnd + 64u + 8u + 4u * 7u);
    EXPECT_EQ(ReadAt<int32_t>(bytes, 24), tree.nodeCounter.load()); // the body follows the 24-byte header
    EXPECT_EQ(ReadAt<uint64_t>(bytes, bodyEnd + 64), 7u);
    // The last four bytes are the last coefficient, 0.5 * 6 - 1 = 2, so nothing follows the
    // trailer.
    EXPECT_EQ(ReadAt<float>(bytes, bytes.size() - 4), solution[6]);
    std::remove(path.c_str());
}

TEST(TreeFile, UnwritableFilesThrow)
{
    Tree tree;
    DenseNodeData<float, Pack888> solution(3);
    // The folder does not exist, so opening fails before anything is written.
    const std::string path = AppTest::TempPath("no_such_folder/tree.bin");
    EXPECT_EQ(AppTest::MessageLine(AppTest::ThrownReport(
                  [&] { WriteTreeFile(path, tree, XForm<float, 4>::Identity(), solution, VELMORA_CALLER); })),
              "Failed to open file for writing: " + path);

    // A full device: the buffered bytes fail at the latest when the file is closed.
    if (FILE *probe = std::fopen("/dev/full", "wb"))
    {
        // The probe only finds out whether the system has this device; where it has not, this part
        // is skipped.
        std::fclose(probe);
        const std::string message = AppTest::ThrownReport(
            [&] { WriteTreeFile("/dev/full", tree, XForm<float, 4>::Identity(), solution, VELMORA_CALLER); });
        EXPECT_EQ(AppTest::MessageLine(message), "Failed to write /dev/full: No space left on device");
    }
}

TEST(GridFile, GridTransformPlacesSamplesAtCentresOrCorners)
{
    const XForm<float, 4> identity = XForm<float, 4>::Identity();
    // With 256 cells the spacing is 1/256 and the first sample sits half a cell in, at 0.5/256.
    const XForm<float, 4> dual = GridToModel(identity, 256, false);
    // Only the nonzero entries are set, which relies on a new XForm starting as all zeros.
    XForm<float, 4> expectedDual;
    expectedDual(0, 0) = expectedDual(1, 1) = expectedDual(2, 2) = 1.f / 256;
    expectedDual(3, 0) = expectedDual(3, 1) = expectedDual(3, 2) = 0.5f / 256;
    expectedDual(3, 3) = 1;
    EXPECT_EQ(dual, expectedDual);

    // 257 corners span 256 intervals, so the spacing is again 1/256, but the first sample lies at
    // 0. A single corner would leave no interval to divide by, which is why resolution 1 is
    // refused for corners below.
    const XForm<float, 4> primal = GridToModel(identity, 257, true);
    XForm<float, 4> expectedPrimal;
    expectedPrimal(0, 0) = expectedPrimal(1, 1) = expectedPrimal(2, 2) = static_cast<float>(1.0 / 256);
    expectedPrimal(3, 3) = 1;
    EXPECT_EQ(primal, expectedPrimal);

    // The fractions are rounded once, from double precision.
    EXPECT_EQ(GridToModel(identity, 3, false)(0, 0), static_cast<float>(1.0 / 3));
    EXPECT_EQ(GridToModel(identity, 3, false)(3, 0), static_cast<float>(0.5 / 3));
    EXPECT_EQ(GridToModel(identity, 4, true)(1, 1), static_cast<float>(1.0 / 3));

    // Index (i, j, k) lands where the unit-cube-to-model transform puts the sample point.
    const XForm<float, 4> model = ScaleAndMove();
    const XForm<float, 4> gridToModel = GridToModel(model, 4, false);
    const Point<float, 3> p = gridToModel * Point<float, 3>(1, 2, 3);
    // Index (1, 2, 3) becomes (0.375, 0.625, 0.875) in the unit cube, and the model transform
    // takes that to (1.75, 0.5, 10).
    EXPECT_EQ(p, (model * Point<float, 3>(1.5f / 4, 2.5f / 4, 3.5f / 4)));

    for (auto bad : {std::make_pair(0, false), std::make_pair(-4, false), std::make_pair(1, true)})
        EXPECT_EQ(AppTest::MessageLine(AppTest::ThrownReport([&] { GridToModel(identity, bad.first, bad.second); })),
                  "Grid resolution too small: " + std::to_string(bad.first));
}

TEST(GridFile, WritesHeaderTransformAndValues)
{
    const std::string path = AppTest::TempPath("grid.bin");
    std::vector<float> values(8);
    for (size_t i = 0; i < values.size(); i++) values[i] = static_cast<float>(i) - 2.5f;
    WriteGridFile(path, XForm<float, 4>::Identity(), 2, false, values.data());
    // Two cells per axis give a spacing of 0.5 and a first centre at 0.25. The matrix is printed
    // with the translation in the last column, unlike coords, where it takes entries 12 to 14.
    const std::string header = "G3\n1 FLOAT\n2 2 2\n"
                               "0.500000 0.000000 0.000000 0.250000\n"
                               "0.000000 0.500000 0.000000 0.250000\n"
                               "0.000000 0.000000 0.500000 0.250000\n"
                               "0.000000 0.000000 0.000000 1.000000\n";
    const std::string bytes = AppTest::ReadBytes(path);
    // Stops on a wrong size, because the memcmp below reads 8 floats past the header and would run
    // beyond a shorter file.
    ASSERT_EQ(bytes.size(), header.size() + 8 * sizeof(float));
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    EXPECT_EQ(std::memcmp(bytes.data() + header.size(), values.data(), 8 * sizeof(float)), 0);
    std::remove(path.c_str());
}
} // namespace Velmora
