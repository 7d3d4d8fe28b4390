/*
 * Builds the option table with its defaults, checks the values parsed into it, and formats the
 * usage text. The constructor records a pointer to each option in `table`; CheckOptionValues walks
 * that table and then the two range tables, and throws in the caller's name at the first bad
 * value. CheckFullTreeFits is a separate test for later, once the full depth is resolved and a
 * memory bound is known: it estimates the size of a complete octree. ShowUsage prints the
 * process-wide CommandLine with whatever values it holds at that moment.
 */
#include "app/ProgramOptions.h"

#include "bspline/FEMSignature.h"
#include "core/Exceptions.h"
#include "core/ThreadPool.h"

#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace Velmora
{
namespace
{
// Appends one printf-style line of any length.
void AppendFormat(std::string &text, const char *format, ...)
{
    // Formats twice: the first pass has no buffer and only measures, the second writes. A va_list
    // cannot be read again after vsnprintf has used it, so the measuring pass gets a copy.
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative length is a formatting error and 0 an empty result; both leave the text as it
    // was.
    if (length > 0)
    {
        // The extra byte holds the terminating null that vsnprintf writes; append takes `length`
        // characters, so the null stays out of the text.
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
        text.append(buffer.data(), static_cast<size_t>(length));
    }
    va_end(arguments);
}
} // namespace

// The defaults of schedule and chunkSize are read from the thread pool at construction; a later
// change of the pool does not reach them. The table built below points at the members of this very
// object, so it is tied to the object that built it.
ProgramOptions::ProgramOptions()
    : degree("degree", 1), bType("bType", 3), in("in"), depth("depth", 8), out("out"), xForm("xForm"),
      solveDepth("solveDepth", -1), envelope("envelope"), width("width", 0.f), scale("scale", 1.1f), verbose("verbose"),
      cgAccuracy("cgAccuracy", 0.001f), kernelDepth("kernelDepth", -1), samplesPerNode("samplesPerNode", 1.5f),
      confidence("confidence"), nonManifold("nonManifold"), polygonMesh("polygonMesh"), ascii("ascii"),
      showResidual("showResidual"), envelopeDepth("envelopeDepth", -1), noErode("noErode"), baseDepth("baseDepth", -1),
      baseVCycles("baseVCycles", 1), pointWeight("pointWeight", 0.f), grid("grid"), tree("tree"), density("density"),
      fullDepth("fullDepth", 5), iters("iters", 8), data("data", 32.f), colors("colors"), gradients("gradients"),
      linearFit("linearFit"), primalGrid("primalGrid"), tempDir("tempDir"), exact("exact"), performance("performance"),
      maxMemory("maxMemory", 0), inCore("inCore"), parallel("parallel", 0),
      schedule("schedule", static_cast<int>(ThreadPool::CurrentScheduleType)),
      chunkSize("chunkSize", static_cast<int>(ThreadPool::CurrentChunkSize)), lowDepthCutOff("lowDepthCutOff", 0.f),
      alignDir("alignDir", 2), gridCoordinates("gridCoordinates")
{
    // clang-format off
    CmdLineReadable *const ordered[] = {
        &degree, &bType, &in, &depth, &out, &xForm, &solveDepth, &envelope, &width, &scale, &verbose, &cgAccuracy,
        &kernelDepth, &samplesPerNode, &confidence, &nonManifold, &polygonMesh, &ascii, &showResidual,
        &envelopeDepth, &noErode, &baseDepth, &baseVCycles, &pointWeight, &grid, &tree, &density, &fullDepth,
        &iters, &data, &colors, &gradients, &linearFit, &primalGrid, &tempDir, &exact, &performance, &maxMemory,
        &inCore, &parallel, &schedule, &chunkSize, &lowDepthCutOff, &alignDir, &gridCoordinates};
    // clang-format on
    static_assert(sizeof(ordered) / sizeof(ordered[0]) == Count, "one entry per option");
    // The assertion above compares only the number of entries: an option listed twice in place of
    // another would pass it, and the one left out would be missed by every walk of the table.
    for (int i = 0; i < Count; i++) table[i] = ordered[i];
    // The null entry ends the walk in CheckOptionValues, so the table needs Count + 1 slots.
    table[Count] = nullptr;
}

// Constructed during static initialisation, so it takes the thread pool's settings as they stand
// then, before main applies any option.
ProgramOptions CommandLine;

namespace
{
// Bounds that no int and no finite float can break, so that a one-sided or open range goes through
// the same comparison as a closed one.
constexpr int NoMost = std::numeric_limits<int>::max();
constexpr float NoLeast = -std::numeric_limits<float>::infinity();

// What an integer option can mean. Out of range, a value is refused unless `refused` is false: the thread-pool
// options, whose values are replaced with a warning when they are applied, and the two that the dispatch tests.
struct IntRange
{
    // A pointer to member rather than an address, so that one constant table serves whichever
    // ProgramOptions object is being checked.
    CmdLineParameter<int> ProgramOptions::*option;
    // Both ends belong to the range.
    int least, most;
    const char *expected;
    bool refused;
};

// What a float option can mean, beyond being finite: above `least`, or from it on when `withLeast`.
struct FloatRange
{
    CmdLineParameter<float> ProgramOptions::*option;
    float least;
    bool withLeast;
    const char *expected;
};

// A depth of -1 is derived from the other depths.
const char *const DepthOrDerived = "-1 (derived) or a depth of 0 or more";

// In table order, so that the first faulty option of the table is reported.
const IntRange IntRanges[] = {
    {&ProgramOptions::degree, 1, 2, "1 or 2", false},
    {&ProgramOptions::bType, 1, 3, "1 (free), 2 (Dirichlet) or 3 (Neumann)", false},
    {&ProgramOptions::depth, -1, NoMost, "-1 (derived from --width) or a depth of 0 or more", true},
    {&ProgramOptions::solveDepth, -1, NoMost, DepthOrDerived, true},
    {&ProgramOptions::kernelDepth, -1, NoMost, DepthOrDerived, true},
    {&ProgramOptions::envelopeDepth, -1, NoMost, DepthOrDerived, true},
    {&ProgramOptions::baseDepth, -1, NoMost, DepthOrDerived, true},
    // 0 leaves the coarse system unsolved.
    {&ProgramOptions::baseVCycles, 0, NoMost, "0 or more", true},
    {&ProgramOptions::fullDepth, -1, NoMost, "-1 (the solution depth) or a depth of 0 or more", true},
    {&ProgramOptions::iters, 1, NoMost, "1 or more", true},
    {&ProgramOptions::maxMemory, 0, NoMost, "0 (no limit) or a limit of 1 GB or more", true},
    {&ProgramOptions::parallel, 0, 2, "0 (open mp), 1 (async) or 2 (none)", false},
    {&ProgramOptions::schedule, 0, 1, "0 (static) or 1 (dynamic)", false},
    {&ProgramOptions::chunkSize, 1, NoMost, "1 or more", false},
    {&ProgramOptions::alignDir, 0, NoMost, "0 to 8 (a fixed direction) or 9 or more (chosen from the samples)", true},
};

// A scale, width or point weight of 0 or less switches its step off; a cut-off may be any depth.
const FloatRange FloatRanges[] = {
    {&ProgramOptions::width, NoLeast, true, "any finite number"},
    {&ProgramOptions::scale, NoLeast, true, "any finite number"},
    {&ProgramOptions::cgAccuracy, 0.f, true, "a number of 0 or more"},
    {&ProgramOptions::samplesPerNode, 0.f, false, "a number above 0"},
    {&ProgramOptions::pointWeight, NoLeast, true, "any finite number"},
    {&ProgramOptions::data, 0.f, false, "a number above 0"},
    {&ProgramOptions::lowDepthCutOff, NoLeast, true, "any finite number"},
};

// Why a well-formed number is not the value it reads as.
std::string InexactReason(const CmdLineParameter<int> &) { return "beyond the range of a 32-bit integer"; }
// Chosen by overload when `exact` is false for a float option. It shows the stored value, so a
// number that was held as 0 is reported "as 0".
std::string InexactReason(const CmdLineParameter<float> &option)
{
    // Ample for %g, which prints six significant digits: "-1.17549e-38" takes 12 characters.
    char held[32];
    std::snprintf(held, sizeof(held), "%g", static_cast<double>(option.value));
    return std::string("too close to 0 for a 32-bit float, which would hold it as ") + held;
}

// Refuses a value given for `option` that is not a number of its kind (`kind` says which), not the number
// written, or not `inRange`.
template <class T>
void CheckGivenValue(const CmdLineParameter<T> &option, bool inRange, const char *kind, const char *expected,
                     const char *caller)
{
    // An option that was not given keeps its default and is not examined here. For a given one the
    // order of the tests matters: the value means something only once the text has parsed, so
    // "abc" is reported as not a number rather than as out of range.
    if (!option.set) return;
    if (!option.wellFormed)
        VELMORA_THROW_FOR(caller, "Invalid value \"", option.argument, "\" for --", option.name, ": not ", kind,
                          "; expected ", expected);
    // Tested before the range, because the stored value is not the number written and could fall
    // inside the range by accident.
    if (!option.exact)
        VELMORA_THROW_FOR(caller, "Invalid value \"", option.argument, "\" for --", option.name, ": ",
                          InexactReason(option), "; expected ", expected);
    if (!inRange)
        VELMORA_THROW_FOR(caller, "Invalid value \"", option.argument, "\" for --", option.name, ": expected ",
                          expected);
}
} // namespace

// One error is reported per call, and each test may rely on the earlier ones having passed. An
// out-of-range value for a thread-pool option gets through, since ApplyThreadPoolOptions replaces
// it with a warning.
void CheckOptionValues(const ProgramOptions &options, const char *caller)
{
    // Walks the whole table, so that options absent from both range tables, such as the file
    // names, are covered too.
    for (const CmdLineReadable *const *o = options.table; *o; o++)
        if ((*o)->valueMissing)
            VELMORA_THROW_FOR(caller, "Missing value for --", (*o)->name, ": it is the last argument");
    for (const IntRange &range : IntRanges)
    {
        const CmdLineParameter<int> &option = options.*range.option;
        // `refused` switches off only the range test: --parallel 7 passes here, while --parallel x
        // is still refused as not an integer. A degree of 3 also passes, to be stopped below with
        // the dispatch's own message.
        CheckGivenValue(option, !range.refused || (option.value >= range.least && option.value <= range.most),
                        "an integer", range.expected, caller);
    }
    for (const FloatRange &range : FloatRanges)
    {
        const CmdLineParameter<float> &option = options.*range.option;
        // The first form lets the bound itself through, the second does not: a cgAccuracy of 0
        // passes, a samplesPerNode of 0 is refused. With a bound of minus infinity every finite
        // value passes.
        CheckGivenValue(option, range.withLeast ? !(option.value < range.least) : option.value > range.least,
                        "a finite number", range.expected, caller);
    }
    // The dispatch's tests, in its order.
    if (options.bType.value < 1 || options.bType.value > 3)
        VELMORA_THROW_FOR(caller, "Not a valid boundary type: ", options.bType.value);
    // Like the boundary type, tested whether or not the option was given, so a default is covered
    // as well. With --bType 4 --degree 3 the boundary type is what gets reported.
    if (options.degree.value < 1 || options.degree.value > 2)
        VELMORA_THROW_FOR(caller, "Only B-Splines of degree 1 - 2 are supported");
    // A depth of -1 is derived from the cell width, so it needs a positive one. The width defaults
    // to 0, hence --depth -1 alone is refused while --depth -1 --width 0.5 passes.
    if (options.depth.value == -1 && !(options.width.value > 0))
        VELMORA_THROW_FOR(caller, "System depth must be given: set a depth or a finest cell width");
}

// Each octree node has eight children, so the levels sum to 1 + 8 + ... + 8^d = (8^(d+1) - 1) / 7,
// with 8^(d+1) formed as 2^(3(d+1)). Depth 0 gives 7 / 7 = 1 and depth 2 gives 511 / 7 = 73. In
// double, a great depth yields a very large count instead of wrapping round to a small one.
double FullTreeNodes(unsigned int fullDepth) { return (std::ldexp(1.0, 3 * (static_cast<int>(fullDepth) + 1)) - 1) / 7; }

// A rough figure in bytes, not a size computed from the node types; the message built from it
// therefore says "about". A change to what a node stores does not update it.
double FullTreeBytesPerNode(int degree) { return degree >= 2 ? 1400 : 450; }

// Takes the option as given and the depth it resolved to, because the two differ when the option
// is -1. For example, degree 1 at depth 8 means 19173961 nodes x 450 bytes, about 8.0 GB; with 4
// GB available this throws and suggests 7, whose 2396745 nodes need about 1.0 GB.
void CheckFullTreeFits(int fullDepthOption, unsigned int fullDepth, int degree, uint64_t availableBytes,
                       const char *boundBy, uint64_t machineBytes, const char *caller)
{
    const double perNode = FullTreeBytesPerNode(degree);
    const double bytes = FullTreeNodes(fullDepth) * perNode, available = static_cast<double>(availableBytes);
    // A bound of 0 means that the memory is unknown, and then no depth is refused.
    if (availableBytes == 0 || bytes <= available) return;
    // The deepest complete tree that fits, with -1 meaning that not even the single root node
    // does. The loop ends below `fullDepth`, which has just been found too large, and the cast
    // never sees a negative number because it starts from -1 + 1.
    int fits = -1;
    while (FullTreeNodes(static_cast<unsigned int>(fits + 1)) * perNode <= available) fits++;
    // Binary gigabytes, the same unit that --maxMemory is counted in.
    const double GB = double(uint64_t(1) << 30);
    char size[64], bound[64], machine[64];
    std::snprintf(size, sizeof(size), "%.1f GB", bytes / GB);
    std::snprintf(bound, sizeof(bound), "%.1f GB", available / GB);
    std::snprintf(machine, sizeof(machine), "%.1f GB", static_cast<double>(machineBytes) / GB);
    // An option of -1 resolved to depth 8 reads "-1 (the solution depth, 8)"; an option equal to
    // the resolved depth reads just "8".
    const std::string given = std::to_string(fullDepthOption) +
                              (fullDepthOption != static_cast<int>(fullDepth)
                                   ? " (the solution depth, " + std::to_string(fullDepth) + ")"
                                   : std::string());
    // The machine's total is added only when something tighter sets the bound. The test compares
    // text, so this literal must stay equal to the source that AvailableMemory sets; if they
    // drifted apart, the machine's memory would be named twice.
    const std::string limit = std::string(bound) + " of " + boundBy +
                              (std::string(boundBy) == "the machine's memory" ? std::string()
                                                                             : std::string(" (the machine has ") +
                                                                                   machine + ")");
    const std::string remedy = fits >= 0 ? "give a --fullDepth of " + std::to_string(fits) + " or less"
                                         : std::string("not even the root's tree fits");
    VELMORA_THROW_FOR(caller, "--fullDepth ", given, " makes the tree complete down to depth ", fullDepth, ": ",
                      static_cast<uint64_t>(FullTreeNodes(fullDepth)), " nodes, which need about ", size,
                      ", more than the ", limit, "; ", remedy);
}

// Prints the values `o` holds at the call: the defaults before parsing, the parsed values after
// it. Option names are taken from the options themselves, so a renamed option needs no edit here.
std::string UsageText(const char *programPath, const ProgramOptions &o)
{
    std::string text;
    // A null pointer for %s is undefined, hence the empty text in its place.
    AppendFormat(text, "Usage: %s\n", programPath ? programPath : "");
    AppendFormat(text, "\t --%s <input points>\n", o.in.name);
    AppendFormat(text, "\t[--%s <input envelope>\n", o.envelope.name);
    AppendFormat(text, "\t[--%s <ouput triangle mesh>]\n", o.out.name);
    AppendFormat(text, "\t[--%s <ouput grid>]\n", o.grid.name);
    AppendFormat(text, "\t[--%s <ouput fem tree>]\n", o.tree.name);
    AppendFormat(text, "\t[--%s <b-spline degree>=%d]\n", o.degree.name, o.degree.value);
    AppendFormat(text, "\t[--%s <boundary type>=%d]\n", o.bType.name, o.bType.value);
    // Boundary types count from 1 on the command line but from 0 in BoundaryNames: the first name
    // is listed as 1.
    for (int b = 0; b < BOUNDARY_COUNT; b++) AppendFormat(text, "\t\t%d] %s\n", b + 1, BoundaryNames[b]);
    AppendFormat(text, "\t[--%s <maximum reconstruction depth>=%d]\n", o.depth.name, o.depth.value);
    AppendFormat(text, "\t[--%s <maximum solution depth>=%d]\n", o.solveDepth.name, o.solveDepth.value);
    AppendFormat(text, "\t[--%s <grid width>]\n", o.width.name);
    AppendFormat(text, "\t[--%s <full depth>=%d]\n", o.fullDepth.name, o.fullDepth.value);
    AppendFormat(text, "\t[--%s <envelope depth>=%d]\n", o.envelopeDepth.name, o.envelopeDepth.value);
    AppendFormat(text, "\t[--%s <coarse MG solver depth>]\n", o.baseDepth.name);
    AppendFormat(text, "\t[--%s <coarse MG solver v-cycles>=%d]\n", o.baseVCycles.name, o.baseVCycles.value);
    // A float passed through "..." arrives as a double, which is what %f reads; the cast spells
    // that conversion out.
    AppendFormat(text, "\t[--%s <scale factor>=%f]\n", o.scale.name, static_cast<double>(o.scale.value));
    AppendFormat(text, "\t[--%s <minimum number of samples per node>=%f]\n", o.samplesPerNode.name,
                 static_cast<double>(o.samplesPerNode.value));
    // The default weight per degree, not the option's value.
    AppendFormat(text, "\t[--%s <interpolation weight>=%.3e * <b-spline degree>]\n", o.pointWeight.name, 2.0);
    AppendFormat(text, "\t[--%s <iterations>=%d]\n", o.iters.name, o.iters.value);
    AppendFormat(text, "\t[--%s]\n", o.exact.name);
    AppendFormat(text, "\t[--%s <pull factor>=%f]\n", o.data.name, static_cast<double>(o.data.value));
    AppendFormat(text, "\t[--%s]\n", o.colors.name);
    AppendFormat(text, "\t[--%s]\n", o.gradients.name);
    AppendFormat(text, "\t[--%s <parallel type>=%d]\n", o.parallel.name, o.parallel.value);
    // Unlike the boundary types, these values are the indices themselves, so the list starts at 0.
    for (size_t i = 0; i < ThreadPool::ParallelNames.size(); i++)
        AppendFormat(text, "\t\t%d] %s\n", static_cast<int>(i), ThreadPool::ParallelNames[i].c_str());
    AppendFormat(text, "\t[--%s <schedue type>=%d]\n", o.schedule.name, o.schedule.value);
    for (size_t i = 0; i < ThreadPool::ScheduleNames.size(); i++)
        AppendFormat(text, "\t\t%d] %s\n", static_cast<int>(i), ThreadPool::ScheduleNames[i].c_str());
    AppendFormat(text, "\t[--%s <thread chunk size>=%d]\n", o.chunkSize.name, o.chunkSize.value);
    AppendFormat(text, "\t[--%s <low depth cut-off>=%f]\n", o.lowDepthCutOff.name,
                 static_cast<double>(o.lowDepthCutOff.value));
    AppendFormat(text, "\t[--%s <alignment direction>=%d]\n", o.alignDir.name, o.alignDir.value);
    // The options are reached through their common base, since only the name is printed.
    for (const CmdLineReadable *flag : {&o.confidence, &o.nonManifold, &o.polygonMesh})
        AppendFormat(text, "\t[--%s]\n", flag->name);
    AppendFormat(text, "\t[--%s <cg solver accuracy>=%g]\n", o.cgAccuracy.name,
                 static_cast<double>(o.cgAccuracy.value));
    AppendFormat(text, "\t[--%s <maximum memory (in GB)>=%d]\n", o.maxMemory.name, o.maxMemory.value);
    // The order of this array is the order of the printed lines.
    const CmdLineReadable *const lastFlags[] = {&o.noErode,   &o.gridCoordinates, &o.performance, &o.density,
                                                &o.linearFit, &o.primalGrid,      &o.ascii,       &o.tempDir,
                                                &o.inCore,    &o.verbose};
    for (const CmdLineReadable *flag : lastFlags) AppendFormat(text, "\t[--%s]\n", flag->name);
    return text;
}

void ShowUsage(const char *programPath)
{
    const std::string text = UsageText(programPath, CommandLine);
    // Written as plain bytes: as a printf format, a "%" in the program path would be taken for a
    // conversion.
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Puts the usage out at once, ahead of anything written to the error stream afterwards.
    std::fflush(stdout);
}
} // namespace Velmora
