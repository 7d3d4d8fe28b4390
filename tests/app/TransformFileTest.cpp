#include "app/TransformFile.h"

#include "AppTestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace Velmora
{
TEST(TransformFile, FillsTheMatrixColumnByColumn)
{
    struct Case
    {
        const char *name;
        std::string text;
    };
    // Any white space separates the numbers; what follows the sixteenth is not read.
    const Case cases[] = {
        {"lines", "2 0 0 0\n0 3 0 0\n0 0 4 0\n10 20 30 1\n"},
        {"oneLine", "2 0 0 0 0 3 0 0 0 0 4 0 10 20 30 1"},
        {"tabs", "\t 2\t0 0 0\r\n0 3.0 0 0 0 0 4e0 0\n\n 1e1 20 3e+1 1.0"},
        {"trailing", "2 0 0 0 0 3 0 0 0 0 4 0 10 20 30 1 junk 7 8"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = AppTest::TempPath(std::string("xform_") + c.name);
        AppTest::WriteBytes(path, c.text);
        const XForm<float, 4> m = ReadXForm(path, VELMORA_CALLER);
        const float expected[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 10, 20, 30, 1};
        for (int i = 0; i < 16; i++) EXPECT_EQ(m.coords[i], expected[i]) << i;
        // Numbers 13 to 15 are the translation.
        const Point<float, 3> p = m * Point<float, 3>(1, 1, 1);
        EXPECT_EQ(p, (Point<float, 3>(12, 23, 34)));
        std::remove(path.c_str());
    }
}

TEST(TransformFile, MissingFileWarnsAndGivesTheIdentity)
{
    const std::string path = AppTest::TempPath("xform_missing");
    testing::internal::CaptureStderr();
    const XForm<float, 4> m = ReadXForm(path, VELMORA_CALLER);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m, (XForm<float, 4>::Identity()));
    EXPECT_EQ(warning.rfind("[WARNING] ", 0), 0u) << warning;
    EXPECT_NE(warning.find("Could not read x-form from: " + path + "\n"), std::string::npos) << warning;
}

TEST(TransformFile, FewerThanSixteenNumbersThrow)
{
    const char *const texts[] = {
        "",
        "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15",
        "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x",
        "1 2 3 4 5 6 7 8 x 10 11 12 13 14 15 16",
    };
    for (const char *text : texts)
    {
        SCOPED_TRACE(text);
        const std::string path = AppTest::TempPath("xform_short");
        AppTest::WriteBytes(path, text);
        EXPECT_EQ(AppTest::MessageLine(AppTest::ThrownReport([&] { ReadXForm(path, VELMORA_CALLER); })),
                  "Failed to read xform");
        std::remove(path.c_str());
    }
    // Every truncation of a valid file: it reads exactly when sixteen numbers remain.
    const std::string full = "1 2.5 -3 4e1 5 6 7 8 9 10 11 12 13 14 15 16\n";
    const std::string path = AppTest::TempPath("xform_cut");
    for (size_t length = 0; length <= full.size(); length++)
    {
        SCOPED_TRACE(length);
        AppTest::WriteBytes(path, full.substr(0, length));
        const std::string message = AppTest::ThrownReport([&] { ReadXForm(path, VELMORA_CALLER); });
        const bool complete = length >= full.rfind(' ') + 2; // the sixteenth number has begun
        EXPECT_EQ(message.empty(), complete) << message;
    }
    std::remove(path.c_str());

    // A directory opens but holds no numbers.
    EXPECT_EQ(AppTest::MessageLine(AppTest::ThrownReport([&] { ReadXForm(testing::TempDir(), VELMORA_CALLER); })),
              "Failed to read xform");
}

TEST(TransformFile, SingularTransformsAreRefused)
{
    struct Case
    {
        const char *name;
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
        if (c.singular)
            EXPECT_EQ(message.rfind("Singular transform in x.txt: determinant ", 0), 0u) << message;
        else
            EXPECT_EQ(message, "");
    }
}
} // namespace Velmora
