/*
 * Fixes the exact text of the solver's progress output: the report line, the residual line and the
 * notice about long runs of cycles. The formatting functions return strings that are compared
 * directly, while the printing function writes to a temporary file that is read back. The
 * statistics are filled in by hand, so no solve runs. The process's peak memory is a measured
 * value and is therefore checked by bounds.
 */
#include "solver/SolverReport.h"

#include "core/MemoryUsage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace Velmora
{
namespace
{
// Everything written to a temporary file by `write`.
template <class F> std::string Captured(F &&write)
{
    std::FILE *file = std::tmpfile();
    if (!file) return "(no temporary file)";
    write(file);
    // C requires a flush or a reposition between writing and reading the same stream; the rewind
    // then starts the reading at the first byte.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}
} // namespace

TEST(SolverReport, HeaderPadsCycleAndDepthFromTen)
{
    struct Case
    {
        int cycle, depth, maxDepth, cycles;
        const char *expected;
    };
    // Depths are padded to two places once maxDepth reaches 10, cycles once the number of cycles
    // does. With 10 cycles, cycle 3 is shown as "[ 3]" although the last index is 9.
    const Case cases[] = {
        {0, 5, 8, 1, "Cycle[0] Depth[5/8]:\t"},        {0, 9, 10, 1, "Cycle[0] Depth[ 9/10]:\t"},
        {3, 5, 8, 10, "Cycle[ 3] Depth[5/8]:\t"},      {3, 9, 10, 12, "Cycle[ 3] Depth[ 9/10]:\t"},
        {11, 10, 10, 12, "Cycle[11] Depth[10/10]:\t"}, {0, 9, 9, 9, "Cycle[0] Depth[9/9]:\t"},
    };
    for (const Case &c : cases) EXPECT_EQ(SolverReportHeader(c.cycle, c.depth, c.maxDepth, c.cycles), c.expected);
}

TEST(SolverReport, ReportLineCarriesTimesMemoryAndNodes)
{
    // Times are printed with three decimals in six columns, so 0.0125 becomes " 0.013" and 12.25
    // fills the width as "12.250".
    FEMTreeSolverStats stats;
    stats.constraintUpdateTime = 0.0125;
    stats.systemTime = 1.5;
    stats.solveTime = 12.25;
    EXPECT_EQ(SolverReportLine(0, 5, 8, 1, stats, 37, 12345ull),
              "Cycle[0] Depth[5/8]:\tUpdated constraints / Got system / Solved in:  0.013 /  1.500 / "
              "12.250\t(37 MB)\tNodes: 12345\n");
}

TEST(SolverReport, ResidualLineIndentsByDepthAndNamesTheSolver)
{
    FEMTreeSolverInfo info;
    info.baseVCycles = 2;
    info.cgDepth = 0;
    FEMTreeSolverStats stats;
    // The squared norms are printed as their roots: 4, 1 and 0.01 become 2, 1 and 0.1. The bracket
    // holds the residual after over the residual before, 0.1 / 1. Above the base depth the indent
    // is 4 blanks plus 2 per depth, so depth 7 over base 5 gets 8.
    stats.constraintNorm2 = 4.;
    stats.inResidualNorm2 = 1.;
    stats.outResidualNorm2 = 0.01;
    EXPECT_EQ(SolverResidualLine(info, 5, 5, stats, 3),
              "MG x 2: 2.0000e+00 -> 1.0000e+00 -> 1.0000e-01 (1.0e-01) [3]\n");
    EXPECT_EQ(SolverResidualLine(info, 5, 7, stats, 8),
              "        GS: 2.0000e+00 -> 1.0000e+00 -> 1.0000e-01 (1.0e-01) [8]\n");
    // Conjugate gradients are named up to and including cgDepth: 7 covers depth 7, 6 does not.
    info.cgDepth = 7;
    EXPECT_EQ(SolverResidualLine(info, 5, 7, stats, 8).substr(0, 10), "        CG");
    info.cgDepth = 6;
    EXPECT_EQ(SolverResidualLine(info, 5, 7, stats, 8).substr(0, 10), "        GS");

    // A zero residual before gives whatever the C library prints for 0/0; nothing fails.
    stats.inResidualNorm2 = 0.;
    stats.outResidualNorm2 = 0.;
    const std::string line = SolverResidualLine(info, 5, 5, stats, 0);
    EXPECT_NE(line.find("nan"), std::string::npos) << line;
}

TEST(SolverReport, PrintsOnlyWhatTheSettingsAskFor)
{
    FEMTreeSolverInfo info;
    FEMTreeSolverStats stats;
    stats.inResidualNorm2 = 1.;
    int counted = 0;
    auto count = [&]() -> unsigned long long
    {
        counted++;
        return 0;
    };

    // Neither flag: nothing is printed and the tree is not walked.
    EXPECT_EQ(Captured([&](std::FILE *f) { PrintSolverReport(info, 8, 5, 0, 6, stats, true, 8, count, f); }), "");
    // Residual only: one residual line, still no walk.
    info.showResidual = true;
    EXPECT_EQ(Captured([&](std::FILE *f) { PrintSolverReport(info, 8, 5, 0, 6, stats, true, 8, count, f); }),
              "      GS: 0.0000e+00 -> 1.0000e+00 -> 0.0000e+00 (0.0e+00) [8]\n");
    // The base depth on a descending leg prints no residual line.
    EXPECT_EQ(Captured([&](std::FILE *f) { PrintSolverReport(info, 8, 5, 0, 5, stats, false, 8, count, f); }), "");
    EXPECT_EQ(counted, 0);

    // Verbose: the report line with the node count and the peak memory in MB.
    info.verbose = true;
    info.showResidual = false;
    // The peak never falls while the process runs, so readings before and after bracket the
    // printed value. The shift by 20 turns bytes into MB.
    const int before = static_cast<int>(MemoryUsage::PeakResidentBytes() >> 20);
    const std::string text = Captured(
        [&](std::FILE *f)
        {
            PrintSolverReport(
                info, 8, 5, 0, 5, stats, true, 8, []() { return 4913ull; }, f);
        });
    const int after = static_cast<int>(MemoryUsage::PeakResidentBytes() >> 20);
    EXPECT_EQ(text.rfind(
                  "Cycle[0] Depth[5/8]:\tUpdated constraints / Got system / Solved in:  0.000 /  0.000 /  0.000\t(", 0),
              0u)
        << text;
    int megabytes = -1;
    unsigned long long nodes = 0;
    // The first tab followed by a parenthesis opens the memory field, since the tab after the
    // header is followed by a word; adding 2 skips both characters.
    ASSERT_EQ(std::sscanf(text.c_str() + text.find("\t(") + 2, "%d MB)\tNodes: %llu", &megabytes, &nodes), 2) << text;
    EXPECT_GE(megabytes, before);
    EXPECT_LE(megabytes, after);
    EXPECT_GT(megabytes, 0);
    EXPECT_EQ(nodes, 4913ull);
    EXPECT_EQ(text.back(), '\n');
}
} // namespace Velmora

namespace Velmora
{
TEST(SolverReport, LongRunsOfCyclesSayHowLongTheyTake)
{
    struct Case
    {
        const char *option;
        long long cycles;
        int depth;
        double seconds;
        const char *text; // empty: nothing said
    };
    // 1e9 cycles of 1e-6 s make 1000 s, or 0.278 hours, and 1e9 cycles of 2e-3 s make 2e6 s, or
    // 23.1 days. Eight cycles of half a second, or a measured time of 0, give no text.
    const Case cases[] = {
        {"--iters", 8, 9, 0.5, ""},
        {"--iters", 1000000000, 5, 1e-6, "At depth 5 one of the 1000000000 cycles of --iters takes 1e-06 s: all of "
                                         "them take about 1e+03 s (0.278 hours)"},
        {"--baseVCycles", 1000000000, 4, 2e-3,
         "At depth 4 one of the 1000000000 cycles of --baseVCycles takes 0.002 s: all of them take about 2e+06 s "
         "(23.1 days)"},
        {"--iters", 1000000000, 5, 0, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CycleClock::Text(c.option, c.cycles, c.depth, c.seconds), c.text) << c.option << " " << c.seconds;

    // One cycle, or none done: nothing to say.
    CycleClock one("--iters", 1, 3);
    testing::internal::CaptureStderr();
    one.ran(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
} // namespace Velmora
