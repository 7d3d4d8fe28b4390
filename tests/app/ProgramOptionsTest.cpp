/*
 * Tests the command line options from table to usage text: their order, kinds and defaults, how
 * words are parsed into them, which values are refused, when a full tree is too big for the
 * memory, and how the help is printed. Expected data sits in Table and DefaultUsage, while Parse
 * turns a word list into an argument array and fills the option objects through options.table.
 * Tests then read the named members or hand the whole object to the checking and formatting
 * functions. Nearly all state is local to a test; the thread pool defaults are process-wide, so
 * the test that changes them puts them back.
 */
#include "app/ProgramOptions.h"
#include "core/Exceptions.h"
#include "core/ThreadPool.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include <strings.h>

namespace Velmora
{
namespace
{
// Selects the dynamic type the table test demands: Flag must be exactly CmdLineReadable, the
// others a CmdLineParameter of char *, int or float.
enum Kind
{
    Flag,
    Text,
    Int,
    Float
};

// One expected entry of the option table. Its position counts as well, since row i is compared
// with options.table[i].
struct Row
{
    const char *name;
    Kind kind;
    // One double serves both number kinds and is cast to int or float before the comparison.
    double defaultValue; // unused for flags and text
};

// The option table as the program documents it.
const Row Table[] = {
    {"degree", Int, 1},
    {"bType", Int, 3},
    {"in", Text, 0},
    {"depth", Int, 8},
    {"out", Text, 0},
    {"xForm", Text, 0},
    {"solveDepth", Int, -1},
    {"envelope", Text, 0},
    {"width", Float, 0},
    {"scale", Float, 1.1f},
    {"verbose", Flag, 0},
    {"cgAccuracy", Float, 0.001f},
    {"kernelDepth", Int, -1},
    {"samplesPerNode", Float, 1.5f},
    {"confidence", Flag, 0},
    {"nonManifold", Flag, 0},
    {"polygonMesh", Flag, 0},
    {"ascii", Flag, 0},
    {"showResidual", Flag, 0},
    {"envelopeDepth", Int, -1},
    {"noErode", Flag, 0},
    {"baseDepth", Int, -1},
    {"baseVCycles", Int, 1},
    {"pointWeight", Float, 0},
    {"grid", Text, 0},
    {"tree", Text, 0},
    {"density", Flag, 0},
    {"fullDepth", Int, 5},
    {"iters", Int, 8},
    {"data", Float, 32},
    {"colors", Flag, 0},
    {"gradients", Flag, 0},
    {"linearFit", Flag, 0},
    {"primalGrid", Flag, 0},
    {"tempDir", Text, 0},
    {"exact", Flag, 0},
    {"performance", Flag, 0},
    {"maxMemory", Int, 0},
    {"inCore", Flag, 0},
    {"parallel", Int, 0},
    {"schedule", Int, 1},
    {"chunkSize", Int, 128},
    {"lowDepthCutOff", Float, 0},
    {"alignDir", Int, 2},
    {"gridCoordinates", Flag, 0},
};

// Compared as a whole, so a change to the spelling, tabs, line order or number format of the usage
// text needs the same change here. The formats differ by line: scale prints six decimals
// (1.100000), cgAccuracy a short form (0.001) and pointWeight a factor in exponent form.
const char *const DefaultUsage = "Usage: Velmora\n"
                                 "\t --in <input points>\n"
                                 "\t[--envelope <input envelope>\n"
                                 "\t[--out <ouput triangle mesh>]\n"
                                 "\t[--grid <ouput grid>]\n"
                                 "\t[--tree <ouput fem tree>]\n"
                                 "\t[--degree <b-spline degree>=1]\n"
                                 "\t[--bType <boundary type>=3]\n"
                                 "\t\t1] free\n"
                                 "\t\t2] Dirichlet\n"
                                 "\t\t3] Neumann\n"
                                 "\t[--depth <maximum reconstruction depth>=8]\n"
                                 "\t[--solveDepth <maximum solution depth>=-1]\n"
                                 "\t[--width <grid width>]\n"
                                 "\t[--fullDepth <full depth>=5]\n"
                                 "\t[--envelopeDepth <envelope depth>=-1]\n"
                                 "\t[--baseDepth <coarse MG solver depth>]\n"
                                 "\t[--baseVCycles <coarse MG solver v-cycles>=1]\n"
                                 "\t[--scale <scale factor>=1.100000]\n"
                                 "\t[--samplesPerNode <minimum number of samples per node>=1.500000]\n"
                                 "\t[--pointWeight <interpolation weight>=2.000e+00 * <b-spline degree>]\n"
                                 "\t[--iters <iterations>=8]\n"
                                 "\t[--exact]\n"
                                 "\t[--data <pull factor>=32.000000]\n"
                                 "\t[--colors]\n"
                                 "\t[--gradients]\n"
                                 "\t[--parallel <parallel type>=0]\n"
                                 "\t\t0] open mp\n"
                                 "\t\t1] async\n"
                                 "\t\t2] none\n"
                                 "\t[--schedule <schedue type>=1]\n"
                                 "\t\t0] static\n"
                                 "\t\t1] dynamic\n"
                                 "\t[--chunkSize <thread chunk size>=128]\n"
                                 "\t[--lowDepthCutOff <low depth cut-off>=0.000000]\n"
                                 "\t[--alignDir <alignment direction>=2]\n"
                                 "\t[--confidence]\n"
                                 "\t[--nonManifold]\n"
                                 "\t[--polygonMesh]\n"
                                 "\t[--cgAccuracy <cg solver accuracy>=0.001]\n"
                                 "\t[--maxMemory <maximum memory (in GB)>=0]\n"
                                 "\t[--noErode]\n"
                                 "\t[--gridCoordinates]\n"
                                 "\t[--performance]\n"
                                 "\t[--density]\n"
                                 "\t[--linearFit]\n"
                                 "\t[--primalGrid]\n"
                                 "\t[--ascii]\n"
                                 "\t[--tempDir]\n"
                                 "\t[--inCore]\n"
                                 "\t[--verbose]\n";

// Parses the words as a command line after the program path.
void Parse(ProgramOptions &options, std::vector<std::string> words)
{
    // The pointers refer to the buffers of words, which is taken by value so that the characters
    // are writable and stay in place during the call. The buffers are gone on return, and the
    // parsing test reads a text value after that, so it relies on the option not pointing into
    // them.
    std::vector<char *> arguments;
    for (std::string &word : words) arguments.push_back(&word[0]);
    // An empty word list gives a count of 0 and possibly a null array pointer. The first accepted
    // case of the range test takes this path.
    CmdLineParse(static_cast<int>(arguments.size()), arguments.data(), options.table);
}
} // namespace

// Walks the table once by position, so an option that is moved, renamed, given another type or
// given another default fails under its own name in the trace.
TEST(ProgramOptions, TableHoldsTheOptionsInOrderWithTheirKindsAndDefaults)
{
    const ProgramOptions options;
    constexpr size_t Rows = sizeof(Table) / sizeof(Table[0]);
    // Adding an option without a row stops the compile. Equal counts also let the loops index both
    // arrays with the same i.
    static_assert(Rows == ProgramOptions::Count, "one row per option");
    // The entry after the last option is null, so the array holds Count + 1 pointers and can be
    // walked without knowing its length.
    EXPECT_EQ(options.table[ProgramOptions::Count], nullptr);
    for (size_t i = 0; i < Rows; i++)
    {
        SCOPED_TRACE(Table[i].name);
        const CmdLineReadable *option = options.table[i];
        // An ASSERT rather than an EXPECT, because the lines below dereference the pointer.
        ASSERT_NE(option, nullptr);
        EXPECT_STREQ(option->name, Table[i].name);
        EXPECT_FALSE(option->set);
        switch (Table[i].kind)
        {
        case Flag:
            // Compares the exact dynamic type. A dynamic_cast to the base class would also succeed
            // for an option that takes a value, and so could not tell a flag from a parameter.
            EXPECT_EQ(typeid(*option), typeid(CmdLineReadable));
            break;
        case Text:
        {
            const auto *text = dynamic_cast<const CmdLineParameter<char *> *>(option);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->value, nullptr);
            break;
        }
        case Int:
        {
            const auto *value = dynamic_cast<const CmdLineParameter<int> *>(option);
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(value->value, static_cast<int>(Table[i].defaultValue));
            break;
        }
        case Float:
        {
            const auto *value = dynamic_cast<const CmdLineParameter<float> *>(option);
            ASSERT_NE(value, nullptr);
            // Exact comparison is fine here: a default such as 1.1f is widened to double in the
            // row without loss, and the cast brings back the same float.
            EXPECT_EQ(value->value, static_cast<float>(Table[i].defaultValue));
            break;
        }
        }
    }
    // Lookup ignores case, so the names must differ without it.
    std::set<std::string> lowered;
    for (size_t i = 0; i < Rows; i++)
    {
        std::string name = options.table[i]->name;
        // tolower is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the step through unsigned char.
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The insertion reports false when the lowered name is already there, as it would for a
        // second option called IN beside in.
        EXPECT_TRUE(lowered.insert(name).second) << name;
    }
}

// The two defaults are taken from the pool when a ProgramOptions is constructed, so the pool has
// to be changed before the object is created. The values 0 and 17 differ from the usual 1 and 128,
// which shows that they are not constants.
TEST(ProgramOptions, ScheduleAndChunkSizeStartFromThePoolDefaults)
{
    // These settings are shared by the whole process and must be restored for later tests. The
    // checks before the restore are EXPECTs, since a failing ASSERT would return early and skip
    // it.
    const ThreadPool::ScheduleType schedule = ThreadPool::CurrentScheduleType;
    const size_t chunkSize = ThreadPool::CurrentChunkSize;
    ThreadPool::CurrentScheduleType = ThreadPool::STATIC;
    ThreadPool::CurrentChunkSize = 17;
    const ProgramOptions options;
    EXPECT_EQ(options.schedule.value, 0);
    EXPECT_EQ(options.chunkSize.value, 17);
    ThreadPool::CurrentScheduleType = schedule;
    ThreadPool::CurrentChunkSize = chunkSize;

    // The process-wide table was built before any test changed the pool.
    EXPECT_EQ(CommandLine.schedule.value, 1);
    EXPECT_EQ(CommandLine.chunkSize.value, 128);
}

// One command line covers several rules at once: names match in any case, a repeated option is
// overwritten, text may stand where a number belongs, and the last word is an option whose value
// is absent.
TEST(ProgramOptions, ParsingFillsTheTableObjects)
{
    ProgramOptions options;
    Parse(options, {"--DEPTH", "10", "--in", "a.ply", "--In", "b.ply", "--verbose", "--degree", "abc", "--scale", "2.5",
                    "--maxMemory"});
    EXPECT_TRUE(options.depth.set);
    EXPECT_EQ(options.depth.value, 10);
    // Stops the test if the option was not set, since its value would then still be the null
    // default and the string comparison would have nothing to compare.
    ASSERT_TRUE(options.in.set);
    EXPECT_STREQ(options.in.value, "b.ply"); // the last value wins
    EXPECT_TRUE(options.verbose.set);
    EXPECT_TRUE(options.degree.set);
    // Text that is no number still marks the option as set and leaves 0, not the default of 1.
    EXPECT_EQ(options.degree.value, 0);
    EXPECT_EQ(options.scale.value, 2.5f);
    // A parameter with no value after it stays unset with its default.
    EXPECT_FALSE(options.maxMemory.set);
    EXPECT_EQ(options.maxMemory.value, 0);
    EXPECT_FALSE(options.out.set);
    // The echo follows the table order, not the command line's.
    EXPECT_EQ(FormatSetOptions(options.table),
              "\t--degree 0\n\t--in b.ply\n\t--depth 10\n\t--scale 2.500000\n\t--verbose\n");
}

// Values from both lists mark each limit. Depth -1 passes with a width of 0.5 but not alone or
// with a width of 0. The smallest normal float, 1.17549435e-38, passes while 1e-45 and -1e-39 do
// not. Written zeros such as -0e-999 pass, but 1e-400 is refused because it would silently become
// zero. For int options 2147483647 passes and 99999999999 does not.
TEST(ProgramOptions, ValuesAtTheEdgesOfTheirRangesPass)
{
    // The defaults, and the last values that still mean something; those of the thread pool are warned about
    // later, not refused here.
    const std::vector<std::vector<std::string>> accepted = {
        {},
        {"--degree", "2", "--bType", "1"},
        {"--depth", "0", "--solveDepth", "-1", "--kernelDepth", "-1", "--envelopeDepth", "0", "--baseDepth", "-1",
         "--fullDepth", "-1"},
        {"--depth", "-1", "--width", "0.5"},
        {"--depth", "2147483647", "--iters", "1000000000", "--baseVCycles", "1000000000"},
        {"--scale", "1.17549435e-38", "--width", "-0e-999"},
        {"--baseVCycles", "0", "--iters", "1", "--maxMemory", "0", "--alignDir", "0"},
        {"--alignDir", "9", "--maxMemory", "1"},
        {"--parallel", "7", "--schedule", "-1", "--chunkSize", "0"},
        {"--scale", "0", "--pointWeight", "0", "--width", "-1", "--lowDepthCutOff", "-3"},
        {"--scale", "-1", "--pointWeight", "-1"},
        {"--cgAccuracy", "0", "--samplesPerNode", "1e-30", "--data", "1e-30"},
    };
    for (const std::vector<std::string> &words : accepted)
    {
        // A new object for each case, so that no value or set mark carries over from the case
        // before.
        ProgramOptions options;
        Parse(options, words);
        // Joins the words so that a failure shows the command line that was wrongly refused.
        std::string line;
        for (const std::string &word : words) line += word + " ";
        EXPECT_NO_THROW(CheckOptionValues(options, "int main(int, char**)")) << line;
    }

    // Just outside: refused.
    const std::vector<std::vector<std::string>> refused = {
        {"--degree", "0"},
        {"--bType", "4"},
        {"--depth", "-2"},
        {"--fullDepth", "-2"},
        {"--iters", "0"},
        {"--baseVCycles", "-1"},
        {"--maxMemory", "-1"},
        {"--alignDir", "-1"},
        {"--depth", "-1"},
        {"--depth", "-1", "--width", "0"},
        {"--cgAccuracy", "-1e-30"},
        {"--samplesPerNode", "0"},
        {"--data", "0"},
        {"--parallel", "1.0"},
        // Values the options would hold as others than those written, and a value that is not there.
        {"--depth", "99999999999"},
        {"--iters", "99999999999999999999"},
        {"--maxMemory", "-99999999999999999999"},
        {"--scale", "1e-400"},
        {"--width", "-1e-39"},
        {"--pointWeight", "1e-45"},
        {"--depth"},
        {"--out"},
    };
    for (const std::vector<std::string> &words : refused)
    {
        ProgramOptions options;
        // Parsing stands outside the expected throw: it has to accept even these words, and the
        // refusal must come from CheckOptionValues.
        Parse(options, words);
        // The last two cases consist of the option name alone, so the message must not read a
        // second word without checking the size.
        EXPECT_THROW(CheckOptionValues(options, "int main(int, char**)"), Exception)
            << words[0] << " " << (words.size() > 1 ? words[1] : "");
    }
}

// A tree complete to depth d has (8^(d+1) - 1) / 7 nodes, since each node has eight children:
// 19173961 at depth 8 and 153391689 at depth 9. The sizes in the messages come to roughly 450
// bytes a node at degree 1 and 1400 at degree 2. The suggested depth is the deepest one that fits:
// at degree 1 depth 9 needs 64.3 GB and depth 8 needs 8.0 GB, so a 16 GB limit gives 8.
TEST(ProgramOptions, FullTreesThatCannotFitAreRefusedBeforeTheyAreBuilt)
{
    const uint64_t GB = uint64_t(1) << 30;
    struct Case
    {
        // The value as written on the command line, quoted in the message. It may be -1 or lie
        // deeper than the depth in use.
        int option;
        // The depth the node count is taken from. Where it differs from the option, as 8 does from
        // 14, the message explains it as the solution depth.
        unsigned int fullDepth;
        int degree;
        uint64_t available;
        // Names the source of the limit in the message. With --maxMemory the message also adds
        // what the machine has.
        const char *boundBy;
        // Only a part of the message line needs to match, so a case may give just its ending.
        const char *message; // empty: passes
    };
    const char *const machine = "the machine's memory";
    const Case cases[] = {
        {5, 5, 1, 16 * GB, machine, ""},
        // 19,173,961 nodes at depth 8: 8.0 GB at degree 1, 25 GB at degree 2.
        {8, 8, 1, 16 * GB, machine, ""},
        {8, 8, 2, 16 * GB, machine,
         "--fullDepth 8 makes the tree complete down to depth 8: 19173961 nodes, which need about 25.0 GB, more than "
         "the 16.0 GB of the machine's memory; give a --fullDepth of 7 or less"},
        {-1, 9, 1, 16 * GB, machine,
         "--fullDepth -1 (the solution depth, 9) makes the tree complete down to depth 9: 153391689 nodes, which "
         "need about 64.3 GB, more than the 16.0 GB of the machine's memory; give a --fullDepth of 8 or less"},
        {14, 8, 1, 4 * GB, "--maxMemory",
         "--fullDepth 14 (the solution depth, 8) makes the tree complete down to depth 8: 19173961 nodes, which need "
         "about 8.0 GB, more than the 4.0 GB of --maxMemory (the machine has 16.0 GB); give a --fullDepth of 7 or "
         "less"},
        {-1, 14, 1, 16 * GB, machine, "give a --fullDepth of 8 or less"},
        {3, 3, 1, 100, "the address-space limit (ulimit -v)", "not even the root's tree fits"},
        // Nothing known about the memory: nothing refused.
        {-1, 14, 2, 0, machine, ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.message);
        // The sixth argument is the machine's memory and stays at 16 GB in every case, while
        // c.available is the limit actually tested against.
        const std::string report = TestSupport::ThrownReport(
            [&] { CheckFullTreeFits(c.option, c.fullDepth, c.degree, c.available, c.boundBy, 16 * GB, "main"); });
        // Passing cases need their own branch: an empty text is found in any string, so the search
        // below would succeed even after a throw.
        if (!*c.message)
            EXPECT_EQ(report, "");
        else
            EXPECT_NE(TestSupport::MessageLine(report).find(c.message), std::string::npos) << report;
    }
}

TEST(ProgramOptions, UsageTextWithTheDefaults)
{
    const ProgramOptions options;
    EXPECT_EQ(UsageText("Velmora", options), DefaultUsage);
    // The program path is printed as it comes, whatever it holds.
    const std::string withPercent = UsageText("/opt/a%sb/Velmora", options);
    // Used as a printf format, this path would have its %s taken for a conversion. The first line
    // is enough to show that it is not.
    EXPECT_EQ(withPercent.substr(0, withPercent.find('\n')), "Usage: /opt/a%sb/Velmora");
    const std::string longPath(5000, 'p');
    // Position 0 means the text begins with the full 5000 characters and goes straight on to the
    // newline, so no fixed buffer has cut the path.
    EXPECT_EQ(UsageText(longPath.c_str(), options).find("Usage: " + longPath + "\n"), 0u);
}

// The usage text prints the current value of an option rather than its built-in default, so it
// changes after parsing. The weight line is the exception tested here.
TEST(ProgramOptions, UsageTextShowsParsedValues)
{
    ProgramOptions options;
    Parse(options, {"--depth", "10", "--pointWeight", "7", "--scale", "3", "--cgAccuracy", "0.25", "--xForm", "x",
                    "--parallel", "2"});
    const std::string text = UsageText("Velmora", options);
    EXPECT_NE(text.find("\t[--depth <maximum reconstruction depth>=10]\n"), std::string::npos);
    EXPECT_NE(text.find("\t[--scale <scale factor>=3.000000]\n"), std::string::npos);
    EXPECT_NE(text.find("\t[--cgAccuracy <cg solver accuracy>=0.25]\n"), std::string::npos);
    EXPECT_NE(text.find("\t[--parallel <parallel type>=2]\n"), std::string::npos);
    // The weight line shows the per-degree default, not the value given.
    EXPECT_NE(text.find("=2.000e+00 * <b-spline degree>]\n"), std::string::npos);
    // These options are in the table and can be parsed, but have no usage line. xForm was set
    // above, which shows that being set does not make it appear.
    for (const char *hidden : {"xForm", "kernelDepth", "showResidual"})
        EXPECT_EQ(text.find(std::string("--") + hidden), std::string::npos) << hidden;
}
} // namespace Velmora
