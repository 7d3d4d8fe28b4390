/*
 * Tests reading a 4x4 transform from a text file of sixteen numbers, and refusing transforms that
 * cannot be inverted. The reading tests write a temporary file, call ReadXForm and compare either
 * the matrix or the error. A failed read speaks twice: a detailed warning goes to stderr, then a
 * short message is thrown, so those tests capture stderr around the call and check both.
 * CheckXForm is tested on matrices built in memory.
 */
#include "app/TransformFile.h"

#include "AppTestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace Velmora
{
// The numbers go into coords in the order they are read, whatever the line breaks. Decimal and
// exponent forms such as 3.0, 4e0 and 3e+1 must give the same values as plain integers.
TEST(TransformFile, FillsTheMatrixColumnByColumn)
{
    struct Case
    {
        const char *name;
        std::string text;
    };
    // Any white space separates the numbers and may follow the sixteenth.
    const Case cases[] = {
        {"lines", "2 0 0 0\n0 3 0 0\n0 0 4 0\n10 20 30 1\n"},
        {"oneLine", "2 0 0 0 0 3 0 0 0 0 4 0 10 20 30 1"},
        {"tabs", "\t 2\t0 0 0\r\n0 3.0 0 0 0 0 4e0 0\n\n 1e1 20 3e+1 1.0"},
        {"blank lines after", "2 0 0 0 0 3 0 0 0 0 4 0 10 20 30 1\n\n \t\n"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = AppTest::TempPath(std::string("xform_") + c.name);
        AppTest::WriteBytes(path, c.text);
        const XForm<float, 4> m = ReadXForm(path, VELMORA_CALLER);
        const float expected[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 10, 20, 30, 1};
        // Small whole numbers are exact in float, so no tolerance is needed.
        for (int i = 0; i < 16; i++) EXPECT_EQ(m.coords[i], expected[i]) << i;
        // Numbers 13 to 15 are the translation.
        const Point<float, 3> p = m * Point<float, 3>(1, 1, 1);
        // The scales 2, 3, 4 applied to (1, 1, 1) plus the translation (10, 20, 30) give (12, 23,
        // 34).
        EXPECT_EQ(p, (Point<float, 3>(12, 23, 34)));
        std::remove(path.c_str());
    }
}

TEST(TransformFile, FilesThatDoNotHoldSixteenNumbersAreErrors)
{
    // What the file holds; the warning before the error, where '@' stands for the file; the error.
    struct Case
    {
        const char *name;
        const char *text; // null: no such file
        const char *warning;
        const char *message;
    };
    // Faults in the content share this one message and leave the details to the warning. Only the
    // file that cannot be opened has a message of its own.
    const char *const readFailed = "Failed to read xform";
    const Case cases[] = {
        {"missing", nullptr, "Cannot open the transform file @: No such file or directory",
         "Could not read x-form from: @"},
        {"empty", "", "@, line 1: the file ends after 0 of the 16 numbers of the transform", readFailed},
        {"fifteen", "1 2 3 4\n5 6 7 8\n9 10 11 12\n13 14 15\n",
         "@, line 5: the file ends after 15 of the 16 numbers of the transform", readFailed},
        {"word at the end", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x",
         "@, line 1: number 16 of the 16 of the transform is not a number: x", readFailed},
        {"word inside", "1 0 0 0\n0 1 0 0\n0 0 x 0\n0 0 0 1\n",
         "@, line 3: number 11 of the 16 of the transform is not a number: x", readFailed},
        {"hexadecimal", "0x1p1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
         "@, line 1: number 1 of the 16 of the transform is not a number: 0x1p1", readFailed},
        {"infinite", "1 0 0 0 0 inf 0 0 0 0 1 0 0 0 0 1",
         "@, line 1: number 6 of the 16 of the transform is not a number: inf", readFailed},
        {"not a number", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 nan",
         "@, line 1: number 16 of the 16 of the transform is not a number: nan", readFailed},
        {"beyond a float", "1e39 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
         "@, line 1: number 1 of the 16 of the transform is out of range: 1e39", readFailed},
        {"number and letters", "1 0 0 0 0 1 0 0 0 0 1 0 5cm 0 0 1",
         "@, line 1: number 13 of the 16 of the transform is not a number: 5cm", readFailed},
        {"seventeenth number", "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n1\n",
         "@, line 5: the transform ends after 16 numbers, but the file goes on: 1", readFailed},
        {"words after", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n\n# rotated copy\n",
         "@, line 3: the transform ends after 16 numbers, but the file goes on: #", readFailed},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = AppTest::TempPath(std::string("xform_bad_") + c.name);
        // Clears a file left by an earlier run. Without this the missing case, which writes
        // nothing, could find one.
        std::remove(path.c_str());
        if (c.text) AppTest::WriteBytes(path, c.text);
        // Puts the real path in place of the first '@' and returns text without one unchanged. It
        // works on its own copy, so the table stays as it is.
        auto withPath = [&](std::string text)
        {
            if (text.find('@') != std::string::npos) text.replace(text.find('@'), 1, path);
            return text;
        };
        // Capturing has to begin before the call and end before the checks, so that the warning is
        // collected and failure output is not swallowed.
        testing::internal::CaptureStderr();
        const std::string report = AppTest::ThrownReport([&] { ReadXForm(path, VELMORA_CALLER); });
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(AppTest::MessageLine(report), withPath(c.message));
        // Searching backwards from position 0 can only match at the start, so this requires the
        // warning to open the captured text.
        EXPECT_EQ(warnings.rfind("[WARNING] ", 0), 0u) << warnings;
        // The added newline fixes the end of the warning too: a quoted word that was longer than
        // expected would not match.
        EXPECT_NE(warnings.find(withPath(c.warning) + "\n"), std::string::npos) << warnings;
        std::remove(path.c_str());
    }
}

// Cuts the text at each length from 0 to its full size. A cut inside an early number, such as 4e,
// must fail just like one between numbers, since fewer than sixteen remain.
TEST(TransformFile, EveryTruncationReadsExactlyWhenSixteenNumbersRemain)
{
    const std::string full = "1 2.5 -3 4e1 5 6 7 8 9 10 11 12 13 14 15 16\n";
    const std::string path = AppTest::TempPath("xform_cut");
    for (size_t length = 0; length <= full.size(); length++)
    {
        SCOPED_TRACE(length);
        AppTest::WriteBytes(path, full.substr(0, length));
        testing::internal::CaptureStderr();
        const std::string message = AppTest::ThrownReport([&] { ReadXForm(path, VELMORA_CALLER); });
        // Ends the capture and drops the warning. The next round starts a new capture, which needs
        // the previous one to be finished.
        testing::internal::GetCapturedStderr();
        // rfind gives the index of the space before 16. Adding 1 keeps that space and adding 2
        // keeps the digit 1 as well, which already reads as a valid sixteenth number, so that cut
        // cannot be noticed.
        const bool complete = length >= full.rfind(' ') + 2; // the sixteenth number has begun
        EXPECT_EQ(message.empty(), complete) << message;
        if (!complete)
        {
            EXPECT_EQ(AppTest::MessageLine(message), "Failed to read xform");
        }
    }
    std::remove(path.c_str());

    // A directory opens but cannot be read: the system's reason comes first.
    testing::internal::CaptureStderr();
    const std::string report = AppTest::ThrownReport([&] { ReadXForm(testing::TempDir(), VELMORA_CALLER); });
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(AppTest::MessageLine(report), "Failed to read xform");
    EXPECT_NE(warnings.find("Cannot read the transform file " + testing::TempDir() + ": Is a directory"),
              std::string::npos)
        << warnings;
}

// Very small and very large scales must pass, so a small determinant alone is no reason to refuse.
// Matrices with a zero or repeated column fail, and so do those holding a NaN or an infinity.
TEST(TransformFile, SingularTransformsAreRefused)
{
    struct Case
    {
        const char *name;
        // Grouped in fours as columns, in the order of XForm::coords; the last group holds the
        // translation.
        float coords[16];
        bool singular;
    };
    const float nan = std::nanf(""), inf = HUGE_VALF;
    const Case cases[] = {
        {"identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, false},
        // Far below and above what a float determinant holds: 1e-80 and 1e80.
        {"tiny scale", {1e-20f, 0, 0, 0, 0, 1e-20f, 0, 0, 0, 0, 1e-20f, 0, 5, 5, 5, 1}, false},
        {"huge scale", {1e20f, 0, 0, 0, 0, 1e20f, 0, 0, 0, 0, 1e20f, 0, 0, 0, 0, 1}, false},
        {"rotation with translation", {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1}, false},
        {"flattened z", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
        {"repeated column", {1, 2, 3, 0, 1, 2, 3, 0, 0, 0, 1, 0, 0, 0, 0, 1}, true},
        {"empty last row", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, true},
        {"not a number", {1, 0, 0, 0, 0, nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, true},
        {"infinite", {inf, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        XForm<float, 4> m;
        for (int i = 0; i < 16; i++) m.coords[i] = c.coords[i];
        const std::string message = AppTest::MessageLine(AppTest::ThrownReport([&] { CheckXForm(m, "x.txt"); }));
        // Only the text up to the determinant is compared, which leaves the format of the number
        // open.
        if (c.singular)
            EXPECT_EQ(message.rfind("Singular transform in x.txt: determinant ", 0), 0u) << message;
        else
            EXPECT_EQ(message, "");
    }
}
} // namespace Velmora
