/*
 * Checks the exact bytes that grid writing puts on disk, the errors it raises when a file cannot
 * be opened or filled, and the resizing, indexing and moving of a grid in memory. The format cases
 * write to a scratch path, read the whole file back and compare it with a text header followed by
 * the raw floats. The failure cases go through one helper that reduces the thrown Exception to the
 * text worth comparing.
 */
#include "core/RegularGrid.h"
#include "tests/support/ScratchFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::ReadBytes;

std::string TempPath(const std::string &name) { return TestSupport::ScratchPath("velmora_", name); }

// Returns the last line of the Exception text without its first 12 characters. An empty string
// means Write did not throw, so a missing failure shows up as a mismatch with the expected text.
std::string ErrorLine(const std::string &path, const unsigned int res[3], const float *values)
{
    try
    {
        RegularGrid<float, 3>::Write(path, res, values, XForm<float, 4>::Identity());
    }
    catch (const Exception &e)
    {
        const std::string text = e.what();
        // If the text has no newline, rfind gives npos and npos + 1 wraps to 0, so the same
        // expression works on a text of one line.
        return text.substr(text.rfind('\n') + 1 + 12);
    }
    return "";
}
} // namespace

TEST(RegularGridFile, IdentityGridIsByteExact)
{
    const std::string path = TempPath("identity.grid");
    const unsigned int res[3] = {2, 2, 2};
    std::vector<float> values(8);
    for (int i = 0; i < 8; i++) values[i] = 0.5f * float(i) - 1;
    RegularGrid<float, 3>::Write(path, res, values.data(), XForm<float, 4>::Identity());

    std::string expected = "G3\n1 FLOAT\n2 2 2\n"
                           "1.000000 0.000000 0.000000 0.000000\n"
                           "0.000000 1.000000 0.000000 0.000000\n"
                           "0.000000 0.000000 1.000000 0.000000\n"
                           "0.000000 0.000000 0.000000 1.000000\n";
    expected.append(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(float));
    const std::string written = ReadBytes(path);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    // None of the eight floats, -1 to 2.5 in steps of 0.5, contains the byte 0x0D, so a hit can
    // only come from a line ending.
    EXPECT_EQ(written.find('\r'), std::string::npos);
    std::remove(path.c_str());
}

TEST(RegularGridFile, TransformRowsCarryTheTranslationAndValuesRunXFastest)
{
    const std::string path = TempPath("translated.grid");
    const unsigned int res[3] = {3, 2, 1};
    XForm<float, 4> gridToModel = XForm<float, 4>::Identity();
    // The matrix is stored column by column: row r of column c is coords[4 * c + r]. The header
    // prints it row by row, so entries 12 to 14 end up last on the first three lines.
    gridToModel.coords[0] = 0.25f;
    gridToModel.coords[4] = -2; // row 0, column 1
    gridToModel.coords[12] = 1.5f, gridToModel.coords[13] = -2.25f, gridToModel.coords[14] = 1000;
    // The value of grid point (x, y, z) at x + 3 (y + 2 z), as the grid evaluation fills it.
    std::vector<float> values(6);
    for (unsigned int y = 0; y < 2; y++)
        for (unsigned int x = 0; x < 3; x++) values[x + 3 * y] = float(10 * y + x);
    RegularGrid<float, 3>::Write(path, res, values.data(), gridToModel);

    const std::string header = "G3\n1 FLOAT\n3 2 1\n"
                               "0.250000 -2.000000 0.000000 1.500000\n"
                               "0.000000 1.000000 0.000000 -2.250000\n"
                               "0.000000 0.000000 1.000000 1000.000000\n"
                               "0.000000 0.000000 0.000000 1.000000\n";
    const std::string written = ReadBytes(path);
    // Stops the test on a wrong size, because the memcpy below reads six floats past the header.
    ASSERT_EQ(written.size(), header.size() + 6 * sizeof(float));
    EXPECT_EQ(written.substr(0, header.size()), header);
    float read[6];
    std::memcpy(read, written.data() + header.size(), sizeof(read));
    for (int i = 0; i < 6; i++) EXPECT_EQ(read[i], values[i]);
    EXPECT_EQ(read[1 + 3 * 1], 11.f); // (x, y) = (1, 1)
    std::remove(path.c_str());
}

TEST(RegularGridFile, FailuresThrowInsteadOfLeavingATruncatedFile)
{
    const unsigned int res[3] = {64, 64, 64};
    // The payload is 1 MiB, too much for a usual stdio buffer, so the error already appears while
    // the values are being written.
    std::vector<float> values(64 * 64 * 64, 1.f);
    const std::string missing = TempPath("no/such/folder.grid");
    EXPECT_EQ(ErrorLine(missing, res, values.data()), "Failed to open grid file for writing: " + missing);
    // Every write to /dev/full fails once the buffer is flushed.
    if (std::FILE *full = std::fopen("/dev/full", "wb"))
    {
        std::fclose(full);
        EXPECT_EQ(ErrorLine("/dev/full", res, values.data()), "Failed to write grid file: /dev/full");
        // A small file fails only at the final flush, which names the system's reason.
        const unsigned int tiny[3] = {1, 1, 1};
        EXPECT_EQ(ErrorLine("/dev/full", tiny, values.data()), "Failed to write /dev/full: No space left on device");
    }
}

TEST(RegularGrid, ResizeMakesDefaultCellsWithXFastest)
{
    RegularGrid<std::vector<int>, 3> grid;
    EXPECT_EQ(grid.values(), nullptr);
    grid.resize(3, 4, 5);
    EXPECT_EQ(grid.size(), 60u);
    EXPECT_EQ(grid.res(0), 3u);
    EXPECT_EQ(grid.res(2), 5u);
    grid(2, 1, 3).push_back(7);
    // Cell (2, 1, 3) of a 3 x 4 x 5 grid is 2 + 3 * (1 + 4 * 3) = 41.
    EXPECT_EQ(grid[2 + 3 * (1 + 4 * 3)].size(), 1u);
    const unsigned int idx[3] = {2, 1, 3};
    EXPECT_EQ(grid(idx)[0], 7);

    grid.resize(1, 1, 2); // the old cells are gone
    for (size_t i = 0; i < grid.size(); i++) EXPECT_TRUE(grid[i].empty());

    RegularGrid<std::vector<int>, 3> moved(std::move(grid));
    EXPECT_EQ(moved.size(), 2u);
    // A grid that was moved from must be empty in both respects: a size left at 2 with null values
    // would invite reads through null.
    EXPECT_EQ(grid.values(), nullptr);
    EXPECT_EQ(grid.size(), 0u);

    RegularGrid<float, 3> huge;
    // The cell count is 2^93, which wraps to 0 in a 64-bit size_t, so an unchecked product would
    // pass as an empty grid.
    EXPECT_THROW(huge.resize(1u << 31, 1u << 31, 1u << 31), Exception);
}
} // namespace Velmora
