/*
 * Tests how CmdLineParse fills a null-ended list of options and what it reports. Options bundles
 * four options with their list; its parse method feeds in the arguments and returns the text
 * written to the error stream, after which a test reads the fields of the options. An option that
 * takes a value consumes the next argument whatever it looks like, and a flag consumes none. Text
 * that is not a number still yields a value, so the tests look at the wellFormed, exact and
 * valueMissing marks as well. Most cases start from a fresh Options, because parsed state stays in
 * the object.
 */
#include "core/CmdLineParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
struct Options
{
    CmdLineParameter<int> depth{"depth", 8};
    CmdLineParameter<float> scale{"scale", 1.1f};
    CmdLineParameter<char *> out{"out"};
    CmdLineReadable verbose{"verbose"};
    // The entries point at this object's own members, so the list is good only while the object
    // stays in place. The null entry ends it for the parser and for the loops over it. The order
    // here is the order in which options are named in the warning and echoed.
    CmdLineReadable *list[5] = {&depth, &scale, &out, &verbose, nullptr};

    // Parses the arguments and returns what went to the error stream.
    std::string parse(std::vector<std::string> arguments)
    {
        // There is no program name in front: the first entry is already an argument. The pointers
        // lead into the by-value strings, which die when parse returns, so an option read
        // afterwards must not depend on them.
        std::vector<char *> argv;
        // The loop variable has to be a reference; a copy would leave a dangling pointer in argv.
        // An empty argument still gives a pointer to its terminator.
        for (std::string &a : arguments) argv.push_back(&a[0]);
        // The capture has to begin before the call and ends when the text is fetched.
        testing::internal::CaptureStderr();
        CmdLineParse(static_cast<int>(argv.size()), argv.data(), list);
        return testing::internal::GetCapturedStderr();
    }
};

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character further on, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}
} // namespace

TEST(CmdLineParse, NamesMatchWithoutRegardToCase)
{
    Options o;
    EXPECT_EQ(o.parse({"--DEPTH", "10", "--Scale", "2.5", "--OUT", "mesh.ply"}), "");
    EXPECT_TRUE(o.depth.set);
    EXPECT_EQ(o.depth.value, 10);
    EXPECT_FLOAT_EQ(o.scale.value, 2.5f);
    EXPECT_STREQ(o.out.value, "mesh.ply");
    EXPECT_FALSE(o.verbose.set);
}

TEST(CmdLineParse, WarningsForBadFormsAndUnknownNames)
{
    // The counts follow from which arguments are consumed. In "--depth --out x" the option depth
    // takes "--out" as its value, leaving x over as one badly formed name. An unknown name
    // consumes nothing, so "--colour 3" gives one warning of each kind.
    struct Case
    {
        std::vector<std::string> arguments;
        size_t formWarnings, invalidWarnings;
        std::string mustContain;
    } cases[] = {
        {{"-depth", "10"}, 2, 0, "Parameter name should be of the form --<name>: -depth"},
        {{"--depth", "--out", "x"}, 1, 0, "Parameter name should be of the form --<name>: x"},
        {{"--"}, 0, 1, "Invalid option: --\n\t--depth\n\t--scale\n\t--out\n\t--verbose\n"},
        {{"--colour", "3"}, 1, 1, "Invalid option: --colour"},
        {{"--verbose", "3"}, 1, 0, "Parameter name should be of the form --<name>: 3"},
    };
    for (Case &c : cases)
    {
        // A fresh object per case keeps values and marks of the previous case out.
        Options o;
        const std::string err = o.parse(c.arguments);
        EXPECT_EQ(Count(err, "Parameter name should be of the form --<name>: "), c.formWarnings) << err;
        EXPECT_EQ(Count(err, "Invalid option: "), c.invalidWarnings) << err;
        EXPECT_NE(err.find(c.mustContain), std::string::npos) << err;
        EXPECT_NE(err.find("[WARNING] "), std::string::npos);
    }
}

TEST(CmdLineParse, ValuesAreTakenAsTheyCome)
{
    Options a;
    a.parse({"--depth", "--out", "x"});
    EXPECT_TRUE(a.depth.set);
    // The text "--out" was converted as the number and has no leading digits, hence 0 rather than
    // the default 8. The option out itself was never seen.
    EXPECT_EQ(a.depth.value, 0);
    EXPECT_EQ(a.out.value, nullptr);

    Options b;
    // A leading minus does not turn -1 into a name, and the later of two values for the same
    // option wins.
    b.parse({"--depth", "-1", "--out", "a", "--out", "b", "--verbose"});
    EXPECT_EQ(b.depth.value, -1);
    EXPECT_STREQ(b.out.value, "b");
    EXPECT_TRUE(b.verbose.set);

    // A valued option standing last keeps its default and stays unset, marked as missing its value; an option
    // that got one, or a flag, is not.
    for (const char *last : {"--depth", "--scale", "--out"})
    {
        SCOPED_TRACE(last);
        Options c;
        // A missing value causes no warning; it shows only in the valueMissing mark.
        EXPECT_EQ(c.parse({"--verbose", last}), "");
        for (CmdLineReadable **option = c.list; *option; option++)
        {
            // True for the one option that stands last, so the loop also checks that the other
            // three stay unmarked.
            const bool named = std::string("--") + (*option)->name == last;
            EXPECT_EQ((*option)->valueMissing, named) << (*option)->name;
            if (named) EXPECT_FALSE((*option)->set);
        }
        EXPECT_EQ(c.depth.value, 8);
    }
    Options given;
    // The second "--depth" is the value of the first and the 7 is left over, so no value is
    // missing.
    given.parse({"--depth", "--depth", "7"});
    EXPECT_FALSE(given.depth.valueMissing);

    // Numbers convert as far as they go; out-of-range integers clamp (and are marked, below).
    Options d;
    // Conversion skips the leading blank and the plus sign and stops at the first letter.
    d.parse({"--depth", " +12abc", "--scale", "x"});
    EXPECT_EQ(d.depth.value, 12);
    EXPECT_EQ(d.scale.value, 0.f);
    Options e;
    e.parse({"--depth", "99999999999"});
    EXPECT_EQ(e.depth.value, 2147483647);
}

TEST(CmdLineParse, NumbersAreMarkedWellFormedOnlyWhenTheWholeArgumentIsOne)
{
    // The value is what the conversion gives in every case; only the marks tell a number from other text and
    // a number the value holds from one it does not.
    const struct
    {
        const char *argument;
        int depth;
        // The two marks are independent. The first says that the whole argument is a number of the
        // option's type, blanks around it allowed; the second turns false when an integer was
        // clamped or a float was too small. "12abc" is therefore not well formed but exact, and
        // "99999999999" the reverse for an int.
        bool depthWellFormed, depthExact;
        float scale;
        // Ordinary rounding does not clear the second mark: 2147483647 is no float value, yet it
        // counts as exact. "1e-50", which becomes 0, does not, while the zero "-0e-999" does.
        bool scaleWellFormed, scaleExact;
    } cases[] = {
        {"12", 12, true, true, 12.f, true, true},
        {" +12 ", 12, true, true, 12.f, true, true},
        {"-1", -1, true, true, -1.f, true, true},
        {"0", 0, true, true, 0.f, true, true},
        {"-0e-999", 0, false, true, 0.f, true, true},
        {"2147483647", 2147483647, true, true, 2147483647.f, true, true},
        {"-2147483648", -2147483647 - 1, true, true, -2147483648.f, true, true},
        {"2147483648", 2147483647, true, false, 2147483648.f, true, true},
        {"99999999999", 2147483647, true, false, 99999999999.f, true, true},
        {"-99999999999", -2147483647 - 1, true, false, -99999999999.f, true, true},
        {"99999999999999999999", 2147483647, true, false, 1e20f, true, true},
        {"12abc", 12, false, true, 12.f, false, true},
        {"1.5", 1, false, true, 1.5f, true, true},
        {"2e1", 2, false, true, 20.f, true, true},
        {"1.17549435e-38", 1, false, true, 1.17549435e-38f, true, true},
        {"1e-39", 1, false, true, 1e-39f, true, false},
        {"1e-50", 1, false, true, 0.f, true, false},
        {"-1e-400", -1, false, true, 0.f, true, false},
        {"1e-400", 1, false, true, 0.f, true, false},
        {"abc", 0, false, true, 0.f, false, true},
        {"", 0, false, true, 0.f, false, true},
        {" ", 0, false, true, 0.f, false, true},
        {"nan", 0, false, true, 0.f, false, true},
        {"inf", 0, false, true, 0.f, false, true},
        {"1e39", 1, false, true, 0.f, false, true},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::string("\"") + c.argument + "\"");
        Options o;
        o.parse({"--depth", c.argument, "--scale", c.argument});
        EXPECT_EQ(o.depth.argument, c.argument);
        EXPECT_EQ(o.depth.value, c.depth);
        EXPECT_EQ(o.depth.wellFormed, c.depthWellFormed);
        EXPECT_EQ(o.depth.exact, c.depthExact);
        EXPECT_EQ(o.scale.argument, c.argument);
        EXPECT_EQ(o.scale.wellFormed, c.scaleWellFormed);
        EXPECT_EQ(o.scale.exact, c.scaleExact);
        // A conversion may yield an infinity or NaN, and NaN equals nothing, so such values are
        // not compared with the table. They must then be marked as not well formed.
        if (std::isfinite(o.scale.value))
            EXPECT_EQ(o.scale.value, c.scale);
        else
            EXPECT_FALSE(c.scaleWellFormed);
    }

    // The marks follow the last value given.
    Options o;
    // The first depth value is not a number and the second is clamped, so both marks must be set
    // again by the 7.
    o.parse({"--depth", "x", "--depth", "99999999999", "--depth", "7", "--scale", "1e-50", "--scale", "2"});
    EXPECT_TRUE(o.depth.wellFormed);
    EXPECT_TRUE(o.depth.exact);
    EXPECT_TRUE(o.scale.exact);
    EXPECT_EQ(o.depth.argument, "7");
    // An option not given is well formed with its default.
    EXPECT_TRUE(o.scale.wellFormed);
}

TEST(CmdLineParse, EchoFormsOfSetOptions)
{
    Options o;
    EXPECT_EQ(o.depth.formatValue(), "8");
    // Floats are echoed with six decimals.
    EXPECT_EQ(o.scale.formatValue(), "1.100000");
    EXPECT_EQ(o.out.formatValue(), "");
    EXPECT_EQ(o.verbose.formatValue(), "");
    EXPECT_EQ(FormatSetOptions(o.list), "");

    // A value this long would be cut by formatting into a buffer of ordinary fixed size.
    const std::string longName(100000, 'p');
    // The depth given equals the default 8 but is still echoed, since being set is what counts.
    // The flag comes first here and last in the echo, which follows the list.
    o.parse({"--verbose", "--depth", "8", "--out", longName});
    EXPECT_EQ(FormatSetOptions(o.list), "\t--depth 8\n\t--out " + longName + "\n\t--verbose\n");
}
} // namespace Velmora
