/*
 * Checks on a real folder of links, FIFOs and devices whether two names lead to one file or one
 * stream, and how the failures of several outputs are collected and passed on. The path test walks
 * a table and asks both questions in both argument orders, so symmetry is checked along with the
 * answer. The failure test runs four attempts, two of which throw, then compares the captured
 * error stream with what the final rethrow throws.
 */
#include "app/Outputs.h"

#include "AppTestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace Velmora
{
TEST(Outputs, NamesOfOneFileOrOneStreamAreFoundButNullIsNoOnesTwin)
{
    const std::string folder = AppTest::TempPath("same_file");
    // Remains of an interrupted run would make link, symlink and mkfifo fail on existing names,
    // and the ASSERTs below would end the test.
    std::system(("rm -rf '" + folder + "'").c_str());
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/sub").c_str(), 0755);
    const std::string file = folder + "/points.ply", other = folder + "/other.ply";
    const std::string fifo = folder + "/pipe.ply", otherFifo = folder + "/pipe.grid";
    AppTest::WriteBytes(file, "points");
    AppTest::WriteBytes(other, "other");
    ASSERT_EQ(symlink(file.c_str(), (folder + "/link.ply").c_str()), 0);
    // A hard link is a second directory entry of the same inode: unlike the symlink, it cannot be
    // resolved to the first name.
    ASSERT_EQ(link(file.c_str(), (folder + "/hard.ply").c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(otherFifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink(fifo.c_str(), (folder + "/fifo-link").c_str()), 0);

    const struct Case
    {
        const char *name;
        std::string a, b;
        // At most one of the two holds in a row: regular and not yet existing files can match as
        // files, FIFOs and devices as streams. Both are false for /dev/null and for the empty
        // name, even when given twice.
        bool sameFile, sameStream;
    } cases[] = {
        {"one name", file, file, true, false},
        {"through a folder and back", file, folder + "/sub/../points.ply", true, false},
        {"a link to it", file, folder + "/link.ply", true, false},
        {"a hard link", file, folder + "/hard.ply", true, false},
        {"two files", file, other, false, false},
        {"a new file, named twice", folder + "/new.ply", folder + "/sub/../new.ply", true, false},
        {"two new files", folder + "/new.ply", folder + "/new.grid", false, false},
        {"a new file and an existing one", folder + "/new.ply", file, false, false},
        {"a new file in a missing folder", folder + "/none/new.ply", folder + "/none/new.ply", true, false},
        {"/dev/null, twice", "/dev/null", "/dev/null", false, false},
        {"a device, twice", "/dev/zero", "/dev/zero", false, true},
        {"two devices", "/dev/zero", "/dev/null", false, false},
        {"a FIFO, twice", fifo, fifo, false, true},
        {"a FIFO and a link to it", fifo, folder + "/fifo-link", false, true},
        {"two FIFOs", fifo, otherFifo, false, false},
        {"a FIFO and a file", fifo, file, false, false},
        {"an empty name, twice", "", "", false, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SameFile(c.a, c.b), c.sameFile);
        EXPECT_EQ(SameFile(c.b, c.a), c.sameFile);
        EXPECT_EQ(SameStream(c.a, c.b), c.sameStream);
        EXPECT_EQ(SameStream(c.b, c.a), c.sameStream);
    }
    std::system(("rm -rf '" + folder + "'").c_str());
}

// Each failure is reported once, in the order of the failures; the last one is thrown, the others go to the error
// stream when the next one fails.
TEST(Outputs, FailuresOfSeveralOutputsAreReportedInOrderAndTheLastIsThrown)
{
    OutputFailures failures;
    testing::internal::CaptureStderr();
    // Set by the attempt after the second failure: a failed output must not keep later ones from
    // running.
    bool laterRan = false;
    failures.attempt([] { VELMORA_THROW("tree failed"); });
    failures.attempt([] {});
    failures.attempt([] { VELMORA_THROW("grid failed"); });
    failures.attempt([&] { laterRan = true; });
    const std::string thrown = AppTest::ThrownReport([&] { failures.rethrow(); });
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(laterRan);
    EXPECT_EQ(AppTest::MessageLine(thrown), "grid failed");
    // Drops the report's final newline. Were nothing reported, size() - 1 would wrap around and
    // substr would give the empty string, so the check fails without an exception.
    EXPECT_EQ(AppTest::MessageLine(reported.substr(0, reported.size() - 1)), "tree failed") << reported;
    EXPECT_EQ(reported.find("grid failed"), std::string::npos) << reported;
    // Once thrown, nothing is left to throw.
    EXPECT_EQ(AppTest::ThrownReport([&] { failures.rethrow(); }), "");
}
} // namespace Velmora
