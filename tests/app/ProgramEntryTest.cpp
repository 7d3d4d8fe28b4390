/*
 * Tests the steps between a parsed command line and the typed solver call: thread pool settings,
 * the default point weight, file names, the choice of per-sample data from a PLY header, the two
 * dispatches from run-time values to compile-time types, and the closing performance report.
 * Option tests go through Parse and then the function that applies the options. Header tests write
 * a PLY file without vertices, hand its path to ChooseSampleKind and remove it again. The thread
 * pool's settings are shared by the whole process, so tests that change them hold a
 * PoolSettingsGuard.
 */
#include "app/ProgramEntry.h"
#include "core/MemoryUsage.h"
#include "core/ThreadPool.h"

#include "AppTestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/stat.h>

namespace Velmora
{
namespace
{
// Takes the words by value because the parser wants writable char pointers; they point into these
// copies, which live until Parse returns. No program name goes in front: the first word is already
// an option. A second call on the same options overrides the values given before.
void Parse(ProgramOptions &options, std::vector<std::string> words)
{
    std::vector<char *> arguments;
    // The loop must use a reference: a pointer into a per-iteration copy would dangle. For an
    // empty word &word[0] points at the terminating null.
    for (std::string &word : words) arguments.push_back(&word[0]);
    CmdLineParse(static_cast<int>(arguments.size()), arguments.data(), options.table);
}

// Restores the pool's process-wide settings after a test changed them.
struct PoolSettingsGuard
{
    // The three initializers read the pool at construction, so the guard has to be declared before
    // the test's first change.
    ThreadPool::ParallelType parallel = ThreadPool::CurrentParallelType;
    ThreadPool::ScheduleType schedule = ThreadPool::CurrentScheduleType;
    size_t chunkSize = ThreadPool::CurrentChunkSize;
    // Runs as well when an ASSERT returns from the test early, so later tests do not start from
    // this one's settings.
    ~PoolSettingsGuard()
    {
        ThreadPool::CurrentParallelType = parallel;
        ThreadPool::CurrentScheduleType = schedule;
        ThreadPool::CurrentChunkSize = chunkSize;
    }
};

// An ASCII PLY file with one vertex element of the given property lines ("float x", "list uchar int v", ...)
// and no vertices.
std::string PlyWithVertexProperties(const std::string &name, const std::vector<std::string> &properties)
{
    // With zero vertices the header is the whole file, which is enough for tests that look only at
    // declared properties.
    std::string text = "ply\nformat ascii 1.0\nelement vertex 0\n";
    for (const std::string &property : properties) text += "property " + property + "\n";
    text += "end_header\n";
    const std::string path = AppTest::TempPath(name);
    AppTest::WriteBytes(path, text);
    return path;
}

// Positions and normals, which a PLY input must have. They do not count as values: a file with
// just these six gives SampleKind::None.
const std::vector<std::string> Oriented = {"float x", "float y", "float z", "float nx", "float ny", "float nz"};

// Appends to a copy, so the shared Oriented list stays as it is, and keeps the order, which the
// tests compare with the order of the factory's properties.
std::vector<std::string> With(std::vector<std::string> properties, const std::vector<std::string> &more)
{
    properties.insert(properties.end(), more.begin(), more.end());
    return properties;
}
} // namespace

// Each option is moved away from its default first, so that applying the defaults afterwards is a
// visible change and not a repeat of the state already there.
TEST(ProgramEntry, ThreadPoolSettingsComeFromTheOptions)
{
    PoolSettingsGuard guard;
    // Built first: its schedule and chunk size copy the pool's settings as they are now.
    const ProgramOptions defaults;
    ProgramOptions options;
    Parse(options, {"--parallel", "1", "--schedule", "0", "--chunkSize", "7"});
    ApplyThreadPoolOptions(options);
    EXPECT_EQ(ThreadPool::CurrentParallelType, ThreadPool::ASYNC);
    EXPECT_EQ(ThreadPool::CurrentScheduleType, ThreadPool::STATIC);
    EXPECT_EQ(ThreadPool::CurrentChunkSize, 7u);

    // The defaults of the table: open mp, dynamic, 128.
    ApplyThreadPoolOptions(defaults);
    EXPECT_EQ(ThreadPool::CurrentParallelType, ThreadPool::OPEN_MP);
    EXPECT_EQ(ThreadPool::CurrentScheduleType, ThreadPool::DYNAMIC);
    // Depends on the pool being at its start value when the test begins: had an earlier test left
    // a chunk size of 7 behind, defaults would have copied 7 and this would fail.
    EXPECT_EQ(ThreadPool::CurrentChunkSize, 128u);
}

TEST(ProgramEntry, ThreadPoolValuesOutOfRangeWarnAndChangeNothing)
{
    PoolSettingsGuard guard;
    struct Case
    {
        std::vector<std::string> words;
        const char *warning;
    };
    // The rows lie outside the accepted values, most of them just next to the range. The smallest
    // int is there because a negative number must not pass as a valid enumerator after conversion.
    const Case cases[] = {
        {{"--chunkSize", "-1"}, "Chunk size must be positive: -1, keeping 5"},
        {{"--chunkSize", "0"}, "Chunk size must be positive: 0, keeping 5"},
        {{"--schedule", "2"}, "Unknown schedule type: 2, keeping static"},
        {{"--schedule", "-1"}, "Unknown schedule type: -1, keeping static"},
        {{"--parallel", "3"}, "Unknown parallel type: 3, keeping none"},
        {{"--parallel", "-2147483648"}, "Unknown parallel type: -2147483648, keeping none"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        // Set anew for each row, since the warnings name the kept value and a row that wrongly
        // changed the pool would otherwise spoil the next one.
        ThreadPool::CurrentParallelType = ThreadPool::NONE;
        ThreadPool::CurrentScheduleType = ThreadPool::STATIC;
        ThreadPool::CurrentChunkSize = 5;
        ProgramOptions options;
        // First words that match the pool's state above (none, static, 5), then the single bad
        // one. Without them the other two options would apply their defaults, such as a chunk size
        // of 128, and the checks for an unchanged pool would fail.
        Parse(options, {"--parallel", "2", "--schedule", "0", "--chunkSize", "5"});
        Parse(options, c.words);
        testing::internal::CaptureStderr();
        ApplyThreadPoolOptions(options);
        const std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_NE(warning.find("[WARNING]"), std::string::npos);
        EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
        EXPECT_EQ(ThreadPool::CurrentParallelType, ThreadPool::NONE);
        EXPECT_EQ(ThreadPool::CurrentScheduleType, ThreadPool::STATIC);
        EXPECT_EQ(ThreadPool::CurrentChunkSize, 5u);
    }
}

// The weight is derived from the degree after parsing, so --degree 3 gives 6, and only when
// --pointWeight was not given.
TEST(ProgramEntry, PointWeightDefaultsToTwiceTheDegree)
{
    for (int degree : {1, 2, 3})
    {
        ProgramOptions options;
        Parse(options, {"--degree", std::to_string(degree)});
        ApplyPointWeightDefault(options);
        EXPECT_EQ(options.pointWeight.value, 2.f * degree);
        // Filling in the default does not mark the option as given by the user.
        EXPECT_FALSE(options.pointWeight.set);
    }
    ProgramOptions given;
    // An explicit 0 has to survive. Taking zero for "not given" would turn it into 4 at degree 2.
    Parse(given, {"--pointWeight", "0", "--degree", "2"});
    ApplyPointWeightDefault(given);
    EXPECT_EQ(given.pointWeight.value, 0.f);
}

TEST(ProgramEntry, FileExtensionIsTheLastPieceBetweenDots)
{
    // Empty pieces are skipped, so "a.ply." and "a..ply" both give "ply", and a name of dots alone
    // gives nothing. A name without a dot is its own last piece. Slashes do not separate:
    // "dir.old/points" gives "old/points". Case is kept, so callers have to compare without regard
    // to it.
    const std::pair<const char *, const char *> cases[] = {
        {"scan.ply", "ply"},
        {"scan.PLY", "PLY"},
        {"a.b.bnpts", "bnpts"},
        {"ply", "ply"},
        {"a.ply.", "ply"},
        {"a..ply", "ply"},
        {"dir.old/points", "old/points"},
        {".hidden", "hidden"},
        {"", ""},
        {".", ""},
        {"...", ""},
        {"/data/run.7/scan.txt", "txt"},
    };
    for (const auto &c : cases) EXPECT_EQ(GetFileExtension(c.first), c.second) << '"' << c.first << '"';
}

TEST(ProgramEntry, MeshFileNameKeepsAnyCasePlyAndStreamsAndRefusesEmptyNamesAndFolders)
{
    const std::string folder = AppTest::TempPath("mesh_folder");
    // The folder taken.ply makes the name "taken" collide only once ".ply" is appended, so the
    // finished name has to be tested as well as the given one.
    std::system(("mkdir -p '" + folder + "' '" + folder + "/taken.ply'").c_str());
    ASSERT_EQ(mkfifo((folder + "/pipe").c_str(), 0644), 0);
    // (name, file, or the message that refuses it)
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"mesh", "mesh.ply", ""},
        {"mesh.ply", "mesh.ply", ""},
        {"mesh.PLY", "mesh.PLY", ""},
        {"mesh.Ply", "mesh.Ply", ""},
        {"mesh.ply.bak", "mesh.ply.bak.ply", ""},
        {folder + "/new", folder + "/new.ply", ""},
        // Written in place, under their own names.
        {"/dev/null", "/dev/null", ""},
        {folder + "/pipe", folder + "/pipe", ""},
        {"/dev/stdout", "/dev/stdout", ""},
        {"", "", "Mesh file name is empty"},
        {folder, "", "Mesh file name names a folder: " + folder},
        {folder + "/", "", "Mesh file name names a folder: " + folder + "/"},
        {"no/such/folder/", "", "Mesh file name names a folder: no/such/folder/"},
        {folder + "/taken", "", "Mesh file name names a folder: " + folder + "/taken"},
    };
    for (const auto &[name, file, message] : cases)
    {
        SCOPED_TRACE(name);
        std::string result;
        // A refusal throws before the assignment, so result stays empty like the file column of
        // those rows. On success the report is empty, and so is the message.
        EXPECT_EQ(AppTest::MessageLine(AppTest::ThrownReport([&] { result = MeshFileName(name); })), message);
        EXPECT_EQ(result, file);
    }
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(ProgramEntry, NonPlyInputsCarryColoursOnlyWithTheColorsOption)
{
    // The file is not opened: none of these exist.
    for (const char *name : {"missing.bnpts", "missing.txt", "missing", "missing.plyx", ""})
    {
        SCOPED_TRACE(name);
        // Without the option there is no per-sample data, whatever the name. "missing.plyx" shows
        // that an extension merely starting with "ply" does not count as PLY.
        EXPECT_EQ(ChooseSampleKind(name, false, VELMORA_CALLER).kind, SampleKind::None);
        const SampleKindChoice colour = ChooseSampleKind(name, true, VELMORA_CALLER);
        EXPECT_EQ(colour.kind, SampleKind::Color);
        // Colour needs no factory built from a header; the optional is filled for
        // SampleKind::Values.
        EXPECT_FALSE(colour.values.has_value());
    }
}

TEST(ProgramEntry, PlyVertexHeaderDecidesTheSampleKind)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> properties;
        SampleKind kind;
        std::vector<std::string> values; // the properties of the values factory, in order
    };
    // Properties beyond positions and normals become values in file order, even when they surround
    // them: "mixed.ply" has q first and k last and gives {q, k}. The order of the coordinates does
    // not matter. Lists are left out, so a list alone still means None.
    const Case cases[] = {
        {"oriented.ply", Oriented, SampleKind::None, {}},
        {"reordered.PLY", {"float nz", "float x", "float ny", "float y", "float nx", "float z"}, SampleKind::None, {}},
        {"value.ply", With(Oriented, {"float value"}), SampleKind::Values, {"value"}},
        {"colours.ply",
         With(Oriented, {"uchar red", "uchar green", "uchar blue"}),
         SampleKind::Values,
         {"red", "green", "blue"}},
        {"mixed.ply",
         {"double q", "float x", "float y", "float z", "float nx", "float ny", "float nz", "int32 k"},
         SampleKind::Values,
         {"q", "k"}},
        {"list.ply", With(Oriented, {"list uchar int faces"}), SampleKind::None, {}},
        {"listAndValue.ply", With(Oriented, {"list uchar int faces", "float32 w"}), SampleKind::Values, {"w"}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = PlyWithVertexProperties(c.name, c.properties);
        // For a PLY file the header decides alone: both settings of the colours option must give
        // the same result, even for red, green and blue, which count as three plain values.
        for (bool colors : {false, true})
        {
            testing::internal::CaptureStderr();
            const SampleKindChoice choice = ChooseSampleKind(path, colors, VELMORA_CALLER);
            const std::string warnings = testing::internal::GetCapturedStderr();
            EXPECT_EQ(choice.kind, c.kind);
            // An ASSERT, because the block below looks into the optional.
            ASSERT_EQ(choice.values.has_value(), c.kind == SampleKind::Values);
            if (choice.values)
            {
                std::vector<std::string> names;
                for (const auto &property : choice.values->properties()) names.push_back(property.first);
                EXPECT_EQ(names, c.values);
                // Each property adds one number to a sample, so three colour channels give
                // dimension 3.
                EXPECT_EQ(choice.values->operator()().dim(), c.values.size());
            }
            // The warning is expected exactly for the cases whose name starts with "list", so a
            // case's name is part of its expectation and cannot be changed freely.
            EXPECT_EQ(warnings.find("List property not supported: faces") != std::string::npos,
                      std::string(c.name).rfind("list", 0) == 0)
                << warnings;
        }
        std::remove(path.c_str());
    }
}

TEST(ProgramEntry, PropertiesOfEveryTypeAreCarriedInATypeTheMeshDescribes)
{
    struct Case
    {
        const char *type;
        int carried; // the PLY type of the values factory's description
    };
    // Both spellings of a type are listed. 16-bit integers widen to the 32-bit type of the same
    // sign, and 64-bit ones become Double, which holds integers exactly up to 2^53.
    const Case cases[] = {
        {"char", PlyTypeCode::Char},       {"int8", PlyTypeCode::Char},      {"uchar", PlyTypeCode::UChar},
        {"uint8", PlyTypeCode::UChar},     {"short", PlyTypeCode::Int},      {"int16", PlyTypeCode::Int},
        {"ushort", PlyTypeCode::UInt},     {"uint16", PlyTypeCode::UInt},    {"int", PlyTypeCode::Int},
        {"int32", PlyTypeCode::Int},       {"uint", PlyTypeCode::UInt},      {"uint32", PlyTypeCode::UInt},
        {"longlong", PlyTypeCode::Double}, {"int64", PlyTypeCode::Double},   {"ulonglong", PlyTypeCode::Double},
        {"uint64", PlyTypeCode::Double},   {"float", PlyTypeCode::Float},    {"float32", PlyTypeCode::Float},
        {"double", PlyTypeCode::Double},   {"float64", PlyTypeCode::Double},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.type);
        const std::string path = PlyWithVertexProperties("typed.ply", With(Oriented, {std::string(c.type) + " q"}));
        const SampleKindChoice choice = ChooseSampleKind(path, false, VELMORA_CALLER);
        ASSERT_EQ(choice.kind, SampleKind::Values);
        // Stops here if the count is wrong, since the lines below use index 0.
        ASSERT_EQ(choice.values->properties().size(), 1u);
        // Both descriptions: reading (the file's records keep their own types) and writing the mesh.
        EXPECT_EQ(choice.values->plyReadProperty(0).externalType, c.carried);
        EXPECT_EQ(choice.values->plyWriteProperty(0).externalType, c.carried);
        std::remove(path.c_str());
    }
}

TEST(ProgramEntry, PlyInputsWithoutPositionsOrNormalsAreRejected)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> properties;
        const char *message;
    };
    // With neither present the positions are reported, which fixes the order of the two tests.
    const Case cases[] = {
        {"noZ.ply", {"float x", "float y", "float nx", "float ny", "float nz"}, "Ply file does not contain positions"},
        {"noNz.ply", {"float x", "float y", "float z", "float nx", "float ny"}, "Ply file does not contain normals"},
        {"neither.ply", {"float value"}, "Ply file does not contain positions"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = PlyWithVertexProperties(c.name, c.properties);
        const std::string message = AppTest::ThrownReport([&] { ChooseSampleKind(path, false, VELMORA_CALLER); });
        // Compares the start only, so the message may go on after the quoted text.
        EXPECT_EQ(AppTest::MessageLine(message).rfind(c.message, 0), 0u) << message;
        std::remove(path.c_str());
    }
    // Unlike other names, one ending in .ply is opened to read its header, so a missing file
    // already fails at this point.
    const std::string missing = AppTest::TempPath("missing.ply");
    EXPECT_EQ(AppTest::MessageLine(AppTest::ThrownReport([&] { ChooseSampleKind(missing, true, VELMORA_CALLER); })),
              "Failed to open ply file for reading: " + missing);
}

TEST(ProgramEntry, SampleKindDispatchHandsOverItsFactory)
{
    std::vector<std::string> seen;
    // The dispatch passes a different factory type for each kind, so the lambda is generic and
    // branches at compile time. It is compiled for every kind the dispatch can pass, run or not,
    // and a fourth factory type would stop the build at the static_assert.
    auto execute = [&](const auto &factory)
    {
        using F = std::decay_t<decltype(factory)>;
        if constexpr (std::is_same<F, VertexFactory::EmptyFactory<float>>::value)
            seen.push_back("empty");
        else if constexpr (std::is_same<F, VertexFactory::RGBColorFactory<float>>::value)
        {
            EXPECT_EQ(factory.diskType(), VertexFactory::DiskType::UChar);
            EXPECT_FALSE(factory.binaryAsFloat());
            EXPECT_STREQ(factory.plyWriteProperty(0).name.c_str(), "red");
            seen.push_back("colour");
        }
        else
        {
            static_assert(std::is_same<F, VertexFactory::DynamicFactory<float>>::value, "the three kinds only");
            seen.push_back("values " + std::to_string(factory.properties().size()));
        }
    };
    // A default choice has the kind None, which gives the first entry, "empty".
    SampleKindChoice choice;
    DispatchSampleKind(choice, execute);
    // Changing the kind is enough, as colour uses no values factory.
    choice.kind = SampleKind::Color;
    DispatchSampleKind(choice, execute);
    const std::string path = PlyWithVertexProperties("dispatch.ply", With(Oriented, {"float a", "uchar b"}));
    DispatchSampleKind(ChooseSampleKind(path, false, VELMORA_CALLER), execute);
    std::remove(path.c_str());
    // "values 2" counts a and b; the six properties of Oriented are not among them.
    EXPECT_EQ(seen, (std::vector<std::string>{"empty", "colour", "values 2"}));
}

TEST(ProgramEntry, SignatureDispatchFollowsBoundaryTypeAndDegree)
{
    struct Case
    {
        int bType, degree;
        unsigned int signature;
    };
    // The signature rises by one with the boundary type and by three with the degree: 3 * (degree
    // - 1) + bType + 2, so (1, 1) gives 3 and (2, 2) gives 3 + 2 + 2 = 7.
    const Case cases[] = {{1, 1, 3}, {2, 1, 4}, {3, 1, 5}, {1, 2, 6}, {2, 2, 7}, {3, 2, 8}};
    for (const Case &c : cases)
    {
        // Counting the calls catches a dispatch that runs two branches, which the last signature
        // alone would not show.
        unsigned int called = 0, calls = 0;
        DispatchFEMSignature(
            c.bType, c.degree,
            [&](auto signature)
            {
                // The signature arrives as a type and its number is read from that type, which
                // shows that it is usable as a template argument.
                called = decltype(signature)::value;
                calls++;
            },
            VELMORA_CALLER);
        EXPECT_EQ(calls, 1u);
        EXPECT_EQ(called, c.signature) << c.bType << " " << c.degree;
    }

    // Generic because the dispatch compiles it for each signature, although a refused pair must
    // not call it.
    auto never = [](auto) { ADD_FAILURE() << "dispatched"; };
    for (int bType : {0, 4, -1})
        EXPECT_EQ(
            AppTest::MessageLine(AppTest::ThrownReport([&] { DispatchFEMSignature(bType, 1, never, VELMORA_CALLER); })),
            "Not a valid boundary type: " + std::to_string(bType));
    // Uses the valid boundary type 3, so that the degree is what gets refused.
    for (int degree : {0, 3, -2})
        EXPECT_EQ(
            AppTest::MessageLine(AppTest::ThrownReport([&] { DispatchFEMSignature(3, degree, never, VELMORA_CALLER); })),
            "Only B-Splines of degree 1 - 2 are supported");
    // The boundary type is tested first.
    EXPECT_EQ(AppTest::MessageLine(AppTest::ThrownReport([&] { DispatchFEMSignature(9, 9, never, VELMORA_CALLER); })),
              "Not a valid boundary type: 9");
}

TEST(ProgramEntry, PerformanceReportHasTwoLines)
{
    const ProcessClock start = ProcessClock::Now();
    const std::string report = PerformanceReport(start);
    // regex_match covers the whole report, so extra text or a missing final newline fails too.
    EXPECT_TRUE(std::regex_match(report, std::regex("Time \\(Wall/CPU\\): [0-9]+\\.[0-9]{2} / [0-9]+\\.[0-9]{2}\n"
                                                    "Peak Memory \\(MB\\): [0-9]+\n")))
        << report;
    unsigned long long peak = 0;
    // Reads from just after the first newline, the start of the memory line.
    ASSERT_EQ(std::sscanf(report.c_str() + report.find('\n') + 1, "Peak Memory (MB): %llu", &peak), 1);
    EXPECT_GT(peak, 0u);
    // The peak can only grow, so this later reading may be above the reported one. The shift turns
    // bytes into whole megabytes, rounding down.
    EXPECT_LE(peak, MemoryUsage::PeakResidentBytes() >> 20);
}
} // namespace Velmora
