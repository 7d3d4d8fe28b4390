#include "reconstructor/UnitCubeTransform.h"

#include "tests/reconstructor/OrientedSampleStreams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using Reconstructor::AlignmentDirections;
using Reconstructor::AlignmentFrames;
using Reconstructor::DirectionalExtents;
using ReconstructorTest::P;
using ReconstructorTest::VectorSampleStream;
using M4 = XForm<float, 4>;

const float A = 1.0f / static_cast<float>(std::sqrt(2.0));

P Direction(unsigned int k)
{
    return P(AlignmentDirections[k][0], AlignmentDirections[k][1], AlignmentDirections[k][2]);
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

void ExpectNear(const P &actual, const P &expected, float tolerance = 1e-6f)
{
    for (unsigned int i = 0; i < 3; i++) EXPECT_NEAR(actual[i], expected[i], tolerance) << "coordinate " << i;
}

void Fill(VectorSampleStream<> &stream, const std::vector<P> &positions)
{
    for (const P &p : positions) stream.samples.emplace_back(p, P(0, 0, 1));
}

// The eight corners of the box [lo, hi].
std::vector<P> Corners(const P &lo, const P &hi)
{
    std::vector<P> corners;
    for (int i = 0; i < 8; i++)
        corners.emplace_back(i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]);
    return corners;
}

// Per axis, the range of the mapped points.
void MappedBox(const M4 &m, const std::vector<P> &points, P &lo, P &hi)
{
    const float inf = std::numeric_limits<float>::infinity();
    lo = P(inf, inf, inf);
    hi = P(-inf, -inf, -inf);
    for (const P &p : points)
    {
        const P q = m * p;
        for (unsigned int i = 0; i < 3; i++)
        {
            lo[i] = std::min(lo[i], q[i]);
            hi[i] = std::max(hi[i], q[i]);
        }
    }
}

// --- Alignment tables ---

TEST(AlignmentTables, HoldTheNineDirectionsAndFrames)
{
    const float directions[9][3] = {{1, 0, 0}, {0, 1, 0},  {0, 0, 1},  {A, A, 0}, {A, 0, A},
                                    {0, A, A}, {A, -A, 0}, {A, 0, -A}, {0, A, -A}};
    const unsigned int frames[9][3] = {{1, 2, 0}, {2, 0, 1}, {0, 1, 2}, {2, 6, 3}, {7, 1, 4},
                                       {0, 8, 5}, {3, 2, 6}, {1, 4, 7}, {5, 0, 8}};
    EXPECT_TRUE(SameBits(A, 0.70710677f));
    for (unsigned int k = 0; k < 9; k++)
        for (unsigned int c = 0; c < 3; c++)
        {
            EXPECT_TRUE(SameBits(AlignmentDirections[k][c], directions[k][c])) << "direction " << k << "." << c;
            EXPECT_EQ(AlignmentFrames[k][c], frames[k][c]) << "frame " << k << "." << c;
        }
}

TEST(AlignmentTables, FramesAreRightHandedOrthonormalWithTheirDirectionAsZ)
{
    for (unsigned int k = 0; k < 9; k++)
    {
        SCOPED_TRACE(k);
        const unsigned int *frame = AlignmentFrames[k];
        EXPECT_EQ(frame[2], k);
        for (unsigned int i = 0; i < 3; i++)
            for (unsigned int j = 0; j < 3; j++)
                EXPECT_NEAR(P::Dot(Direction(frame[i]), Direction(frame[j])), i == j ? 1.f : 0.f, 1e-6f);
        ExpectNear(CrossProduct(Direction(frame[0]), Direction(frame[1])), Direction(frame[2]));
    }
    EXPECT_EQ(AlignmentFrames[2][0], 0u);
    EXPECT_EQ(AlignmentFrames[2][1], 1u);
}

TEST(AlignmentTables, InitializingAgainRewritesTheSameValues)
{
    float directions[9][3];
    unsigned int frames[9][3];
    std::memcpy(directions, AlignmentDirections, sizeof(directions));
    std::memcpy(frames, AlignmentFrames, sizeof(frames));
    std::memset(AlignmentDirections, 0, sizeof(directions));
    std::memset(AlignmentFrames, 0, sizeof(frames));
    Reconstructor::InitAlignmentTables();
    EXPECT_EQ(std::memcmp(directions, AlignmentDirections, sizeof(directions)), 0);
    EXPECT_EQ(std::memcmp(frames, AlignmentFrames, sizeof(frames)), 0);
}

// --- Box to unit cube ---

TEST(BoxToUnitCube, CentresTheBoxAndScalesItsLongestSide)
{
    struct Case
    {
        float scale;
        P lo, hi;
    };
    const Case cases[] = {
        {1.0f, P(0.375f, 0.25f, 0), P(0.625f, 0.75f, 1)},
        {1.1f, P(0.5f - 0.5f / 4.4f, 0.5f - 1 / 4.4f, 0.2f / 4.4f),
         P(0.5f + 0.5f / 4.4f, 0.5f + 1 / 4.4f, 4.2f / 4.4f)},
        {2.0f, P(0.4375f, 0.375f, 0.25f), P(0.5625f, 0.625f, 0.75f)},
    };
    const P boxLo(0, 0, 0), boxHi(1, 2, 4);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.scale);
        const M4 m = Reconstructor::BoxToUnitCube(boxLo, boxHi, c.scale, false);
        P lo, hi;
        MappedBox(m, Corners(boxLo, boxHi), lo, hi);
        ExpectNear(lo, c.lo);
        ExpectNear(hi, c.hi);
        EXPECT_FLOAT_EQ(m.determinant(), std::pow(1 / (4 * c.scale), 3.f));
    }
}

TEST(BoxToUnitCube, PermuteCyclesTheLongestAxisToZ)
{
    // Longest axis r: r goes to z, r + 1 to x, r + 2 to y; ties go to the lower axis.
    struct Case
    {
        P hi;
        unsigned int longest;
    };
    const Case cases[] = {{P(4, 1, 2), 0}, {P(1, 4, 2), 1}, {P(1, 2, 4), 2},
                          {P(3, 3, 1), 0}, {P(1, 3, 3), 1}, {P(2, 2, 2), 0}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.longest);
        const P lo(-1, -1, -1);
        const M4 permuted = Reconstructor::BoxToUnitCube(lo, c.hi, 1.f, true);
        const M4 plain = Reconstructor::BoxToUnitCube(lo, c.hi, 1.f, false);
        for (const P &corner : Corners(lo, c.hi))
        {
            const P q = plain * corner, r = permuted * corner;
            EXPECT_EQ(r[2], q[c.longest]);
            EXPECT_EQ(r[0], q[(c.longest + 1) % 3]);
            EXPECT_EQ(r[1], q[(c.longest + 2) % 3]);
        }
        EXPECT_GT(permuted.determinant(), 0.f);
    }
}

TEST(BoxToUnitCube, RefusesABoxWithoutExtentAndSaysWhy)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        P lo, hi;
        float scale;
        const char *warning;
    };
    const Case cases[] = {
        {P(1, 2, 3), P(1, 2, 3), 1.1f, "Every sample lies at the same point (1, 2, 3)"},
        {P(inf, inf, inf), P(-inf, -inf, -inf), 1.1f, "The samples' bounding box is empty"},
        {P(0, 0, 0), P(1, 1, 1), 0.f, "The scale factor must be a positive number: 0"},
        {P(0, 0, 0), P(1, 1, 1), inf, "The scale factor must be a positive number: inf"},
        {P(-3e38f, 0, 0), P(3e38f, 1, 1), 1.1f, "too large for single precision"},
        {P(0, 0, 0), P(1e30f, 1, 1), 1e10f, "too large for single precision"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.warning);
        testing::internal::CaptureStderr();
        try
        {
            Reconstructor::BoxToUnitCube(c.lo, c.hi, c.scale, false);
            ADD_FAILURE() << "expected an exception";
        }
        catch (const Exception &e)
        {
            EXPECT_NE(std::string(e.what()).find("Cannot fit the samples into the unit cube: box side "),
                      std::string::npos)
                << e.what();
        }
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
}

// Extents and their sums beyond the float range, and scales whose cube underflows a float.
TEST(BoxToUnitCube, FitsBoxesAcrossTheFloatRange)
{
    const std::pair<P, P> boxes[] = {
        {P(-1.5e38f, -1e38f, 0), P(1.5e38f, 2e38f, 1e38f)},
        {P(1e20f, 1e20f, 1e20f), P(3e20f, 2e20f, 2e20f)},
        {P(-1e-30f, 0, 0), P(1e-30f, 1e-30f, 1e-30f)},
    };
    for (const auto &[lo, hi] : boxes)
    {
        const XForm<float, 4> m = Reconstructor::BoxToUnitCube(lo, hi, 1.1f, false);
        const P a = m * lo, b = m * hi, centre = m * (lo * 0.5f + hi * 0.5f);
        for (int d = 0; d < 3; d++)
        {
            EXPECT_GT(a[d], 0.f) << d;
            EXPECT_LT(b[d], 1.f) << d;
            EXPECT_NEAR(centre[d], 0.5f, 1e-5f) << d;
        }
        // The longest side spans 1 / 1.1 of the cube.
        EXPECT_NEAR(b[0] - a[0], 1 / 1.1f, 1e-5f);
        const XForm<float, 4> back = m.inverse();
        for (float v : back.coords) EXPECT_TRUE(std::isfinite(v));
    }
}

// --- Directional extents ---

TEST(DirectionalExtents, StartEmptyAndIgnoreNonFinitePoints)
{
    DirectionalExtents<float> extents;
    for (const auto &e : extents.extents)
    {
        EXPECT_EQ(e.first, std::numeric_limits<float>::infinity());
        EXPECT_EQ(e.second, -std::numeric_limits<float>::infinity());
    }
    extents.add(P(1, 2, 3));
    extents.add(P(std::nanf(""), 0, 0));
    // An infinite coordinate would stretch every direction it has a share in (and poison the others with
    // 0 * inf); such a point is left out like a NaN one.
    extents.add(P(std::numeric_limits<float>::infinity(), 0, 0));
    extents.add(P(0, -std::numeric_limits<float>::infinity(), 0));
    extents.add(P(-1, 0, 5));
    EXPECT_EQ(extents.extents[0], std::make_pair(-1.f, 1.f));
    EXPECT_EQ(extents.extents[1], std::make_pair(0.f, 2.f));
    EXPECT_EQ(extents.extents[2], std::make_pair(3.f, 5.f));
    // (a, -a, 0): projections -a and -a (computed as ((0 + x a) + y (-a)) + z 0).
    EXPECT_EQ(extents.extents[6].first, (-1 * A) + 0 * -A);
    EXPECT_EQ(extents.extents[6].second, (1 * A) + 2 * -A);
}

// A point near the float range: the projections whose float sum overflows are taken in double (and rounded to
// float), the other directions keep their float sums.
TEST(DirectionalExtents, ProjectionsThatOverflowInFloatAreSummedInDouble)
{
    const P p(3e38f, 3e38f, -3e38f);
    DirectionalExtents<float> extents;
    extents.add(p);
    bool overflowed = false;
    for (unsigned int k = 0; k < Reconstructor::AlignmentDirectionCount; k++)
    {
        SCOPED_TRACE(k);
        const float *d = AlignmentDirections[k];
        float expected = ((0.f + p[0] * d[0]) + p[1] * d[1]) + p[2] * d[2];
        if (!std::isfinite(expected))
        {
            overflowed = true;
            expected =
                static_cast<float>(((0.0 + static_cast<double>(p[0]) * d[0]) + static_cast<double>(p[1]) * d[1]) +
                                   static_cast<double>(p[2]) * d[2]);
        }
        EXPECT_EQ(extents.extents[k].first, expected);
        EXPECT_EQ(extents.extents[k].second, expected);
    }
    EXPECT_TRUE(overflowed);
}

TEST(DirectionalExtents, WidestDirectionWinsAndTheLowestIndexBreaksTies)
{
    struct Case
    {
        std::vector<std::pair<unsigned int, float>> ranges; // direction, range; the others 1
        unsigned int alignDir;
        unsigned int expected;
    };
    const Case cases[] = {
        {{{4, 3}}, 9, 4},
        {{{5, 3}, {3, 3}}, 9, 3},
        {{{8, 2}, {7, 2.5f}}, 9, 7},
        {{{8, 2}}, static_cast<unsigned int>(-1), 8},
        {{{8, 2}}, 5, 5},
        {{{8, 2}}, 0, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.expected);
        DirectionalExtents<float> extents;
        for (auto &e : extents.extents) e = std::make_pair(-0.5f, 0.5f);
        for (const auto &r : c.ranges) extents.extents[r.first] = std::make_pair(-0.5f, r.second - 0.5f);
        const M4 m = extents.toUnitCube(1.f, c.alignDir);
        // Direction k is the frame's third axis: after the rotation, and the permutation of alignDir >= 9, it
        // becomes the cube's z axis, so moving along it moves only z.
        const P dz = m * Direction(c.expected) - m * P(0, 0, 0);
        EXPECT_NEAR(dz[0], 0.f, 1e-6f);
        EXPECT_NEAR(dz[1], 0.f, 1e-6f);
        EXPECT_GT(dz[2], 0.f);
    }
}

TEST(DirectionalExtents, EqualRangesPickDirectionZeroAndPermuteItsFrame)
{
    DirectionalExtents<float> extents;
    for (auto &e : extents.extents) e = std::make_pair(-1.f, 1.f);
    const M4 m = extents.toUnitCube(1.f, 9);
    // Frame {1, 2, 0} sends model y, z, x to x, y, z; the permutation of a box with equal sides then sends axis 0
    // to z, 1 to x and 2 to y: model x ends on the cube's y, model y on z and model z on x.
    ExpectNear(m * P(0, 0, 0), P(0.5f, 0.5f, 0.5f));
    ExpectNear(m * P(1, 0, 0), P(0.5f, 1, 0.5f));
    ExpectNear(m * P(0, 1, 0), P(0.5f, 0.5f, 1));
    ExpectNear(m * P(0, 0, 1), P(1, 0.5f, 0.5f));
}

// --- Model to unit cube ---

TEST(ModelToUnitCube, DefaultDirectionKeepsTheAxes)
{
    VectorSampleStream<> stream;
    Fill(stream, Corners(P(0, 0, 0), P(1, 2, 4)));
    const M4 m = Reconstructor::ModelToUnitCube(stream, 1.1f, 2);
    EXPECT_EQ(m, Reconstructor::BoxToUnitCube(P(0, 0, 0), P(1, 2, 4), 1.1f, false));
    P lo, hi;
    MappedBox(m, Corners(P(0, 0, 0), P(1, 2, 4)), lo, hi);
    EXPECT_NEAR(lo[2], 0.2f / 4.4f, 1e-6f);
    EXPECT_NEAR(hi[2], 4.2f / 4.4f, 1e-6f);
    // The whole stream is read once with the plain read; resetting is the caller's.
    EXPECT_EQ(stream.plainReads, 9u);
    EXPECT_EQ(stream.threadReads, 0u);
    EXPECT_EQ(stream.resets, 0u);
}

TEST(ModelToUnitCube, DirectionZeroMakesTheModelXAxisTheCubeZAxis)
{
    VectorSampleStream<> stream;
    Fill(stream, Corners(P(0, 0, 0), P(1, 2, 4)));
    const M4 m = Reconstructor::ModelToUnitCube(stream, 1.f, 0);
    // Frame {1, 2, 0}: model y is the cube's x, model z its y, model x its z; the box (2, 4, 1) in the frame has
    // side 4.
    ExpectNear(m * P(0, 0, 0), P(0.25f, 0, 0.375f));
    ExpectNear(m * P(1, 0, 0), P(0.25f, 0, 0.625f));
    ExpectNear(m * P(0, 2, 0), P(0.75f, 0, 0.375f));
    ExpectNear(m * P(0, 0, 4), P(0.25f, 1, 0.375f));
}

TEST(ModelToUnitCube, WidestDiagonalBecomesTheZAxis)
{
    std::vector<P> positions;
    for (int i = 0; i <= 10; i++) positions.emplace_back(0.1f * i, 0.1f * i, 0.f);
    VectorSampleStream<> stream;
    Fill(stream, positions);
    const M4 m = Reconstructor::ModelToUnitCube(stream, 1.f, 9);
    // Direction 3, (a, a, 0), with frame {2, 6, 3}: the samples lie on the cube's central z line.
    for (const P &p : positions) ExpectNear(m * p, P(0.5f, 0.5f, p[0]), 2e-6f);
}

TEST(ModelToUnitCube, MapsSamplesIntoTheCubeForEveryDirection)
{
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0, 1);
    std::vector<P> positions;
    for (int i = 0; i < 200; i++) positions.emplace_back(3 * normal(rng) + 10, normal(rng) - 4, 0.5f * normal(rng));
    for (unsigned int alignDir = 0; alignDir <= 10; alignDir++)
        for (float scale : {1.f, 1.25f})
        {
            SCOPED_TRACE(testing::Message() << "alignDir " << alignDir << " scale " << scale);
            VectorSampleStream<> stream;
            Fill(stream, positions);
            const M4 m = Reconstructor::ModelToUnitCube(stream, scale, alignDir);
            // A rotation, a positive scaling and a cyclic permutation: no mirror.
            EXPECT_GT(m.determinant(), 0.f);
            P lo, hi;
            MappedBox(m, positions, lo, hi);
            float longest = 0;
            for (unsigned int i = 0; i < 3; i++)
            {
                EXPECT_GE(lo[i], -1e-6f);
                EXPECT_LE(hi[i], 1.f + 1e-6f);
                EXPECT_NEAR((lo[i] + hi[i]) / 2, 0.5f, 1e-5f);
                longest = std::max(longest, hi[i] - lo[i]);
            }
            EXPECT_NEAR(longest, 1 / scale, 1e-5f);
            // The chosen direction goes to z, which is then the longest side.
            if (alignDir >= 9)
            {
                EXPECT_NEAR(hi[2] - lo[2], longest, 1e-6f);
            }
        }
}

TEST(ModelToUnitCube, ReadsEveryDataKind)
{
    const std::vector<P> corners = Corners(P(-1, 0, 0), P(1, 2, 8));
    VectorSampleStream<Point<float, 3>> colours;
    VectorSampleStream<Point<float>> values;
    for (const P &p : corners)
    {
        colours.samples.emplace_back(p, P(1, 0, 0), Point<float, 3>(255, 0, 0));
        Point<float> value(2);
        value[0] = p[0];
        values.samples.emplace_back(p, P(1, 0, 0), value);
    }
    const M4 expected = Reconstructor::BoxToUnitCube(P(-1, 0, 0), P(1, 2, 8), 1.1f, false);
    EXPECT_EQ(Reconstructor::ModelToUnitCube(colours, Point<float, 3>(), 1.1f, 2), expected);
    EXPECT_EQ(Reconstructor::ModelToUnitCube(values, Point<float>(2), 1.1f, 2), expected);
    EXPECT_EQ(values.plainReads, corners.size() + 1);
}

TEST(ModelToUnitCube, EmptyStreamIsRefused)
{
    VectorSampleStream<> stream;
    EXPECT_THROW(Reconstructor::ModelToUnitCube(stream, 1.1f, 2), Exception);
}
} // namespace
} // namespace Velmora
