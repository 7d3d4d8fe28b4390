/*
 * Checks the text of exception and warning reports: a header with file and line, then the function
 * name and the message, each indented to the width of the tag. Small raising functions record the
 * line they raise from, and the tests compare the report with that line after the call. Warnings
 * are read back from captured stderr, also while several threads write at once.
 */
#include "core/Exceptions.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::ThrownReport;

// Splits at each line end and always adds what follows the last one, even when empty. A text
// ending in a line end therefore gives one extra empty line, so a size of 3 also shows that the
// report does not end in one.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

// Holds the raising line only once RaiseDimensions has run, so read it after the call.
int raiseLine = 0;
void RaiseDimensions()
{
    // The + 1 names the line directly below. Nothing may be put between the two, or the expected
    // header would be off.
    raiseLine = __LINE__ + 1;
    VELMORA_THROW("Dimensions don't match: ", 4, " != ", 3);
}

template <unsigned int Dim, typename Real>
struct Holder
{
    static void raise() { VELMORA_THROW("in template"); }
};

// A check that raises on behalf of whoever calls it.
int helperLine = 0;
// Sets helperLine whether or not it raises. Its assignment, too, must stay directly above the
// raising line.
void CheckPositive(int value, const char *caller)
{
    helperLine = __LINE__ + 1;
    if (value <= 0) VELMORA_THROW_FOR(caller, "Value must be positive: ", value);
}
void WarnUnlessPositive(int value, const char *caller)
{
    helperLine = __LINE__ + 1;
    if (value <= 0) VELMORA_WARN_FOR(caller, "Value should be positive: ", value);
}

// VELMORA_CALLER is written here, in the calling members, so the report names run or warn with the
// class's template argument, while the line number remains the helper's.
template <typename Real> struct Caller
{
    static void run() { CheckPositive(-2, VELMORA_CALLER); }
    static void warn() { WarnUnlessPositive(0, VELMORA_CALLER); }
};
} // namespace

TEST(Exception, ReportHasHeaderFunctionAndMessageLines)
{
    const std::string text = ThrownReport(&RaiseDimensions);
    const int line = raiseLine;
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string("[EXCEPTION] ") + __FILE__ + " (Line " + std::to_string(line) + ")");
    // Twelve is the length of "[EXCEPTION] " with its space, so the lines below start under the
    // file name. For "[WARNING] " the same rule gives 10.
    EXPECT_EQ(lines[1].substr(0, 12), std::string(12, ' '));
    // Rules out a deeper indent, which the check above would let through.
    EXPECT_NE(lines[1][12], ' ');
    EXPECT_NE(lines[1].find("RaiseDimensions"), std::string::npos);
    EXPECT_EQ(lines[2], std::string(12, ' ') + "Dimensions don't match: 4 != 3");
    EXPECT_NE(text.back(), '\n');
}

TEST(Exception, FunctionNameCarriesQualificationAndTemplateArguments)
{
    const std::vector<std::string> lines = Lines(ThrownReport(&Holder<3, float>::raise));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], std::string(12, ' ') + "Velmora::{anonymous}::Holder<3, float>::raise");
}

TEST(Exception, AHelperRaisingForItsCallerNamesTheCaller)
{
    const std::vector<std::string> lines = Lines(ThrownReport(&Caller<double>::run));
    ASSERT_EQ(lines.size(), 3u);
    // File and line are the helper's raise site, the function its caller's.
    EXPECT_EQ(lines[0], std::string("[EXCEPTION] ") + __FILE__ + " (Line " + std::to_string(helperLine) + ")");
    EXPECT_EQ(lines[1], std::string(12, ' ') + "Velmora::{anonymous}::Caller<double>::run");
    EXPECT_EQ(lines[2], std::string(12, ' ') + "Value must be positive: -2");

    testing::internal::CaptureStderr();
    Caller<float>::warn();
    const std::string out = testing::internal::GetCapturedStderr();
    // Unlike the text of an exception, a warning ends with a line end.
    EXPECT_EQ(out, std::string("[WARNING] ") + __FILE__ + " (Line " + std::to_string(helperLine) + ")\n" +
                       std::string(10, ' ') + "Velmora::{anonymous}::Caller<float>::warn\n" + std::string(10, ' ') +
                       "Value should be positive: 0\n");
}

TEST(Exception, FunctionNameFromSignatureTrimsReturnTypeAndParameters)
{
    // The cases cover signatures without a return type, template parameters replaced by the values
    // in the "[with ...]" part, a lambda's signature kept whole, and operator(), whose own
    // parentheses must not be taken for the parameter list.
    struct Case
    {
        const char *signature, *name;
    } cases[] = {
        {"int main(int, char**)", "main"},
        {"void Execute()", "Execute"},
        {"void Velmora::FEMTree<Dim, Real>::solveSystem(int) const [with unsigned int Dim = 3; Real = float]",
         "Velmora::FEMTree<3, float>::solveSystem"},
        {"Velmora::Point<float>& Velmora::Point<float>::operator+=(const Velmora::Point<float>&)",
         "Velmora::Point<float>::operator+="},
        {"V::X::f(int) const::<lambda(unsigned int, long unsigned int)>",
         "V::X::f(int) const::<lambda(unsigned int, long unsigned int)>"},
        {"Velmora::Foo::Foo(int)", "Velmora::Foo::Foo"},
        {"void Velmora::X::operator()(int)", "Velmora::X::operator()"},
    };
    for (const Case &c : cases) EXPECT_EQ(FunctionNameFromSignature(c.signature), c.name) << c.signature;
}

TEST(Exception, ValuesUseDefaultStreamFormatting)
{
    // Default formatting keeps six significant digits for floating-point values, so 1234567
    // becomes 1.23457e+06, while integers such as 2^40 are written in full.
    struct Case
    {
        std::string text, expected;
    } cases[] = {
        {BuildReportText("[EXCEPTION]", "f", 1, "g", 0.1f), "0.1"},
        {BuildReportText("[EXCEPTION]", "f", 1, "g", 1234567.f), "1.23457e+06"},
        {BuildReportText("[EXCEPTION]", "f", 1, "g", 1e8f), "1e+08"},
        {BuildReportText("[EXCEPTION]", "f", 1, "g", uint64_t(1) << 40), "1099511627776"},
        {BuildReportText("[EXCEPTION]", "f", 1, "g", "a", -7, "b"), "a-7b"},
        {BuildReportText("[EXCEPTION]", "f", 1, "g", "100% ", std::string("done")), "100% done"},
    };
    // Index 2 is the message line, after the header and the function name.
    for (const Case &c : cases) EXPECT_EQ(Lines(c.text)[2], std::string(12, ' ') + c.expected);
    EXPECT_EQ(Lines(BuildReportText("[EXCEPTION]", "f", -3, "g", "x"))[0], "[EXCEPTION] f (Line -3)");
}

TEST(Exception, CopyKeepsTheText)
{
    const Exception original("file.cpp", 7, "fn", "message ", 3u);
    const Exception copy(original);
    EXPECT_STREQ(copy.what(), original.what());
    EXPECT_EQ(std::string(copy.what()), "[EXCEPTION] file.cpp (Line 7)\n            fn\n            message 3");
}

TEST(Warn, WritesWholeReportWithOneLineEnd)
{
    testing::internal::CaptureStderr();
    Warn("file.cpp", 12, "fn", "value ", 2.5f);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[WARNING] file.cpp (Line 12)\n          fn\n          value 2.5\n");
}

TEST(Warn, ConcurrentWarningsStayWhole)
{
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t]() {
            for (int i = 0; i < 50; i++) Warn("file.cpp", t, "fn", "thread ", t);
        });
    // All writers must be done before the capture is taken, or late reports would be missing from
    // the text.
    for (std::thread &thread : threads) thread.join();
    const std::string out = testing::internal::GetCapturedStderr();
    // Every report is one insertion: its header and its two indented lines stay together.
    size_t reports = 0;
    for (size_t pos = out.find("[WARNING]"); pos != std::string::npos; pos = out.find("[WARNING]", pos + 1))
    {
        const size_t lineEnd = out.find('\n', pos);
        const std::string header = out.substr(pos, lineEnd - pos);
        // Reads a single character, which is enough because the thread number, passed as the line,
        // runs from 0 to 3. The same number must then appear in the message, so lines mixed from
        // two threads would be noticed.
        const std::string t = header.substr(std::string("[WARNING] file.cpp (Line ").size(), 1);
        const std::string rest = std::string(10, ' ') + "fn\n" + std::string(10, ' ') + "thread " + t;
        EXPECT_EQ(out.substr(lineEnd + 1, rest.size()), rest);
        reports++;
    }
    // Four threads with 50 warnings each.
    EXPECT_EQ(reports, 200u);
}
} // namespace Velmora
