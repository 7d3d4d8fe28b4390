/*
 * Exercises testAndSet of the Poisson solution parameters, which fills in unset octree depths,
 * derives the system depth from a finest cell width and clamps depths that contradict each other.
 * The largest test runs a table of cases: each row fills a fresh object, captures stderr around
 * the call, and compares both the resulting depths and the parsed warnings. The smaller tests
 * cover what a table of depths cannot show: which cube edge counts, which fields stay untouched,
 * how the general and the Poisson versions divide the work, and which inputs raise an exception
 * instead of a warning.
 */
#include "reconstructor/SolutionParameters.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Velmora
{
namespace
{
using Parameters = Reconstructor::Poisson::SolutionParameters<float>;
// Marks a depth as not given, so that testAndSet derives it without a warning.
constexpr unsigned int U = Parameters::UnsetDepth;

// The function line tells which version reported: the general one handles system, solution, full,
// base and kernel depth, the Poisson one only the envelope depth.
const std::string General = "Velmora::Reconstructor::SolutionParameters<float>::testAndSet";
const std::string Poisson = "Velmora::Reconstructor::Poisson::SolutionParameters<float>::testAndSet";

struct Depths
{
    // The table fills these by position, so reordering them would silently change the meaning of
    // each row.
    unsigned int depth, solveDepth, fullDepth, baseDepth, kernelDepth, envelopeDepth;
};

// One warning: the function line and the message line of the report.
using Warning = std::pair<std::string, std::string>;

struct Case
{
    const char *name;
    Depths given;
    // Zero or a negative value means no width was given, and the given depth then counts.
    float width;
    // The model length of the unit cube's edges.
    float edge;
    Depths expected;
    // Compared in order and in number; an empty list demands that nothing at all was written to
    // stderr.
    std::vector<Warning> warnings;
};

// Stretches the unit cube to edges of length s. The loop stops before the homogeneous entry m(3,
// 3), which has to stay 1.
XForm<float, 4> UniformScale(float s)
{
    XForm<float, 4> m = XForm<float, 4>::Identity();
    for (unsigned int i = 0; i < 3; i++) m(i, i) = s;
    return m;
}

// The (function, message) lines of every report in the text, checking each header on the way.
std::vector<Warning> ParseWarnings(const std::string &text)
{
    std::vector<Warning> warnings;
    std::istringstream stream(text);
    std::string header, function, message;
    // Ten blanks, the nine characters of the tag plus one space: continuation lines are aligned
    // under the text of the header.
    const std::string indent(std::string("[WARNING]").size() + 1, ' ');
    while (std::getline(stream, header))
    {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(header.rfind("[WARNING] ", 0), 0u) << header;
        // The number after "Line " is deliberately left unchecked, so edits that shift lines in
        // that file do not fail the test.
        EXPECT_NE(header.find("SolutionParameters.inl (Line "), std::string::npos) << header;
        if (!std::getline(stream, function) || !std::getline(stream, message))
        {
            ADD_FAILURE() << "truncated report: " << text;
            break;
        }
        EXPECT_EQ(function.rfind(indent, 0), 0u);
        EXPECT_EQ(message.rfind(indent, 0), 0u);
        // Only the indent is cut off; the rest is kept verbatim, including the double space in the
        // two "cannot exceed" messages for the envelope depth.
        warnings.emplace_back(function.substr(indent.size()), message.substr(indent.size()));
    }
    return warnings;
}

TEST(SolutionParameters, TestAndSetCompletesAndClampsDepthsWithTheirWarnings)
{
    // Unset depths follow from others: solution from system, base from full, envelope from base,
    // and kernel is system minus 2 but at least 0. Thus {8, U, 5, U, U, U} becomes {8, 8, 5, 5, 6,
    // 5}. A positive width replaces the system depth by the base-2 logarithm of edge / width,
    // rounded up: 10 / 0.1 = 100 gives 6.64, hence 7. Clamping to 14 comes before the derivation,
    // so 15 yields a kernel depth of 12, not 13.
    const Case cases[] = {
        {"unset depths are derived silently", {8, U, 5, U, U, U}, 0, 1, {8, 8, 5, 5, 6, 5}, {}},
        {"a small system depth pulls the others down",
         {3, U, 5, U, U, U},
         0,
         1,
         {3, 3, 3, 3, 1, 3},
         {{General, "Full depth cannot exceed system depth: 5 <= 3"}}},
        {"kernel depth of depth 2 is 0", {2, U, U, U, U, U}, 0, 1, {2, 2, 2, 2, 0, 2}, {}},
        {"kernel depth of depth 0 is 0", {0, U, U, U, U, U}, 0, 1, {0, 0, 0, 0, 0, 0}, {}},
        {"kernel depth of depth 3 is 1", {3, U, U, U, U, U}, 0, 1, {3, 3, 3, 3, 1, 3}, {}},
        {"explicit kernel depth beyond the system depth",
         {10, U, U, U, 12, U},
         0,
         1,
         {10, 10, 10, 10, 10, 10},
         {{General, "Kernel depth cannot exceed system depth: 12 <= 10"}}},
        {"solution depth beyond the system depth",
         {8, 10, U, U, U, U},
         0,
         1,
         {8, 8, 8, 8, 6, 8},
         {{General, "Solution depth cannot exceed system depth: 10 <= 8"}}},
        {"full depth is bounded by the solution depth",
         {8, 6, 7, U, U, U},
         0,
         1,
         {8, 6, 6, 6, 6, 6},
         {{General, "Full depth cannot exceed system depth: 7 <= 6"}}},
        {"base depth beyond the full depth",
         {8, U, 5, 7, U, U},
         0,
         1,
         {8, 8, 5, 5, 6, 5},
         {{General, "Base depth must be smaller than full depth: 7 <= 5"}}},
        {"envelope depth below the base depth",
         {8, U, 6, 5, U, 2},
         0,
         1,
         {8, 8, 6, 5, 6, 5},
         {{Poisson, "Envelope depth cannot be less than base depth: 2 >= 5"}}},
        {"envelope depth beyond the system depth",
         {8, U, 5, U, U, 9},
         0,
         1,
         {8, 8, 5, 5, 6, 8},
         {{Poisson, "Envelope depth cannot exceed system depth:  9 <= 8"}}},
        {"every depth clamped, in order",
         {4, 6, 6, 6, 5, 7},
         0,
         1,
         {4, 4, 4, 4, 4, 4},
         {{General, "Solution depth cannot exceed system depth: 6 <= 4"},
          {General, "Full depth cannot exceed system depth: 6 <= 4"},
          {General, "Base depth must be smaller than full depth: 6 <= 4"},
          {General, "Kernel depth cannot exceed system depth: 5 <= 4"},
          {Poisson, "Envelope depth cannot exceed system depth:  7 <= 4"}}},
        {"consistent explicit depths stay", {9, 8, 6, 4, 7, 5}, 0, 1, {9, 8, 6, 4, 7, 5}, {}},
        {"width replaces the given depth", {3, U, U, U, U, U}, 0.1f, 10, {7, 7, 7, 7, 5, 7}, {}},
        {"width beyond the cube edge gives depth 0", {5, U, U, U, U, U}, 20, 10, {0, 0, 0, 0, 0, 0}, {}},
        {"width equal to the cube edge gives depth 0", {5, U, U, U, U, U}, 10, 10, {0, 0, 0, 0, 0, 0}, {}},
        // The logarithm in single precision lies just above 3 for a quotient of exactly 8.
        {"logarithm of the quotient in single precision", {2, U, U, U, U, U}, 1, 8, {4, 4, 4, 4, 2, 4}, {}},
        {"zero width keeps the depth", {6, U, U, U, U, U}, 0, 1000, {6, 6, 6, 6, 4, 6}, {}},
        {"negative width keeps the depth", {6, U, U, U, U, U}, -1, 1000, {6, 6, 6, 6, 4, 6}, {}},
        {"the deepest representable depth stays", {14, U, U, U, U, U}, 0, 1, {14, 14, 14, 14, 12, 14}, {}},
        {"a depth beyond 16-bit tree offsets is clamped",
         {15, U, U, U, U, U},
         0,
         1,
         {14, 14, 14, 14, 12, 14},
         {{General, "System depth cannot exceed maximum depth: 15 <= 14"}}},
        {"a tiny width is clamped like a deep depth",
         {3, U, U, U, U, U},
         1e-6f,
         1,
         {14, 14, 14, 14, 12, 14},
         {{General, "System depth cannot exceed maximum depth: 20 <= 14"}}},
        {"clamps after a derived depth",
         {3, 9, U, U, U, U},
         0.1f,
         10,
         {7, 7, 7, 7, 5, 7},
         {{General, "Solution depth cannot exceed system depth: 9 <= 7"}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new object for each row, because testAndSet writes its results back into the fields
        // and they would count as given depths in the next row.
        Parameters p;
        p.depth = c.given.depth;
        p.solveDepth = c.given.solveDepth;
        p.fullDepth = c.given.fullDepth;
        p.baseDepth = c.given.baseDepth;
        p.kernelDepth = c.given.kernelDepth;
        p.envelopeDepth = c.given.envelopeDepth;
        p.width = c.width;
        // Capturing starts right before the call and ends right after it, so the text holds the
        // reports of this row alone.
        testing::internal::CaptureStderr();
        p.testAndSet(UniformScale(c.edge));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.depth, c.expected.depth);
        EXPECT_EQ(p.solveDepth, c.expected.solveDepth);
        EXPECT_EQ(p.fullDepth, c.expected.fullDepth);
        EXPECT_EQ(p.baseDepth, c.expected.baseDepth);
        EXPECT_EQ(p.kernelDepth, c.expected.kernelDepth);
        EXPECT_EQ(p.envelopeDepth, c.expected.envelopeDepth);
        EXPECT_EQ(ParseWarnings(err), c.warnings) << err;
    }
}

TEST(SolutionParameters, WidthIsMeasuredAgainstTheLongestCubeEdge)
{
    // Columns of lengths 2, 10 and 5: the cube's longest edge is 10 model units long.
    XForm<float, 4> m = XForm<float, 4>::Identity();
    // The first index is the column: m(2, 0) and m(2, 2) belong to one column of length sqrt(9 +
    // 16) = 5, and column 3 is the translation. The longest edge gives 10 / 0.1 = 100 and so depth
    // 7.
    m(0, 0) = 2;
    m(1, 1) = 10;
    m(2, 0) = 3;
    m(2, 2) = 4;
    m(3, 0) = 100; // the translation plays no part
    Parameters p;
    p.depth = 1;
    p.width = 0.1f;
    p.testAndSet(m);
    EXPECT_EQ(p.depth, 7u);
    // Now the sheared column of length 5 is the longest, so its full length must be measured and
    // not just its diagonal entry 4. The object is reused, and its other depths already hold 7
    // from the first call.
    m(1, 1) = 0.5f;
    p.width = 5.0f / 64;
    p.testAndSet(m);
    EXPECT_EQ(p.depth, 7u); // 5 / (5 / 64) = 64, just above 2^6 in single precision
}

TEST(SolutionParameters, OtherFieldsAreLeftAlone)
{
    Parameters p;
    p.verbose = p.exact = p.confidence = p.dirichletErode = true;
    p.scale = 1.1f;
    // Without a width the depth of 6 stands, and the call has only the unset depths to fill in.
    p.width = 0;
    // Negative weights must come through unchanged, neither clamped nor replaced by a default.
    p.pointWeight = -2;
    p.valueInterpolationWeight = -1;
    p.depth = 6;
    p.baseVCycles = 3;
    p.iters = 8;
    p.alignDir = 12;
    p.testAndSet(XForm<float, 4>::Identity());
    EXPECT_TRUE(p.verbose && p.exact && p.confidence && p.dirichletErode && !p.showResidual);
    EXPECT_EQ(p.scale, 1.1f);
    EXPECT_EQ(p.pointWeight, -2.f);
    EXPECT_EQ(p.valueInterpolationWeight, -1.f);
    EXPECT_EQ(p.baseVCycles, 3u);
    EXPECT_EQ(p.iters, 8u);
    EXPECT_EQ(p.alignDir, 12u);
}

TEST(SolutionParameters, GeneralTestAndSetLeavesTheEnvelopeDepth)
{
    Parameters p;
    p.depth = 6;
    p.envelopeDepth = 40;
    // The cast to a reference selects the general version while still working on p itself; a cast
    // to a value would change a temporary copy. The Poisson version would have clamped 40 to 6.
    static_cast<Reconstructor::SolutionParameters<float> &>(p).testAndSet(XForm<float, 4>::Identity());
    EXPECT_EQ(p.envelopeDepth, 40u);
    // Shows that the general version really ran: the base depth was unset and is now derived from
    // depth 6.
    EXPECT_EQ(p.baseDepth, 6u);
}

TEST(SolutionParameters, WidthBelowTheRangeOfTheQuotientIsRefused)
{
    Parameters p;
    p.depth = 8;
    // Rounds to the smallest positive float, about 1.4e-45, so it still counts as a given width.
    // 1000 divided by it exceeds the float range of about 3.4e38, unlike 1 / 1e-6, which merely
    // leads to a clamped depth.
    p.width = 1e-45f;
    try
    {
        p.testAndSet(UniformScale(1000));
        // Reached only if the call returned normally.
        ADD_FAILURE() << "expected an exception";
    }
    catch (const Exception &e)
    {
        EXPECT_NE(std::string(e.what()).find("Finest cell width too small: "), std::string::npos) << e.what();
    }
    // The refusal comes before the depth is overwritten.
    EXPECT_EQ(p.depth, 8u);
}

// An unset system depth is an error and not a warning, since the other depths are derived from it.
TEST(SolutionParameters, UnsetDepthWithoutWidthIsRefused)
{
    // "--depth -1" without "--width" leaves nothing to derive the system depth from.
    Parameters p;
    p.depth = U;
    try
    {
        p.testAndSet(UniformScale(1));
        ADD_FAILURE() << "expected an exception";
    }
    catch (const Exception &e)
    {
        EXPECT_NE(std::string(e.what()).find("System depth must be given: set a depth or a finest cell width"),
                  std::string::npos)
            << e.what();
    }
}

// A NaN edge length takes neither the exception path nor the old depth: the positive width still
// replaces the 8, and the result is 0.
TEST(SolutionParameters, TransformThatIsNotANumberGivesDepthZero)
{
    Parameters p;
    p.depth = 8;
    p.width = 0.5f;
    XForm<float, 4> m = UniformScale(std::numeric_limits<float>::quiet_NaN());
    p.testAndSet(m);
    EXPECT_EQ(p.depth, 0u);
}
} // namespace
} // namespace Velmora
