/*
 * Checks the normal transform and the two stream adapters against reference values worked out
 * separately in ByHandPoint and ByHandNormalMatrix. The adapter tests place an in-memory stream
 * behind an adapter, pass records through it and compare what comes out on the far side. Positions
 * must follow the full affine map and normals or gradients the scaled inverse transpose, while
 * densities and extra data must arrive with unchanged bits. Random cases draw from generators with
 * fixed seeds, and the small tables beside them hold values that can be verified on paper.
 */
#include "reconstructor/TransformedStreams.h"

#include "tests/reconstructor/OrientedSampleStreams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

namespace Velmora
{
namespace
{
using ReconstructorTest::P;
using ReconstructorTest::VectorSampleStream;
using ReconstructorTest::VectorVertexStream;
using M4 = XForm<float, 4>;
using M3 = XForm<float, 3>;

// Takes the linear part as rows, linear[row][column], while the matrix is indexed column first,
// hence the swapped m(c, r). The translation goes into column 3, and the bottom row keeps the 0,
// 0, 0, 1 of the identity, so the result stays affine.
M4 Affine(const float linear[3][3], const P &translation)
{
    M4 m = M4::Identity();
    for (unsigned int r = 0; r < 3; r++)
    {
        for (unsigned int c = 0; c < 3; c++) m(c, r) = linear[r][c];
        m(3, r) = translation[r];
    }
    return m;
}

M4 Diagonal(float x, float y, float z, const P &translation = P())
{
    const float linear[3][3] = {{x, 0, 0}, {0, y, 0}, {0, 0, z}};
    return Affine(linear, translation);
}

// Draws nine linear entries and a translation from [-2, 2). The order in which the three
// translation arguments are evaluated is unspecified, so tests should derive their expectations
// from the returned matrix and not from remembered numbers.
M4 RandomAffine(std::mt19937 &rng)
{
    std::uniform_real_distribution<float> uniform(-2, 2);
    float linear[3][3];
    for (auto &row : linear)
        for (float &v : row) v = uniform(rng);
    // Keep it well away from singular.
    for (unsigned int i = 0; i < 3; i++) linear[i][i] += linear[i][i] < 0 ? -3.f : 3.f;
    return Affine(linear, P(uniform(rng), uniform(rng), uniform(rng)));
}

// The position as the column-major storage defines it: x' = m0 x + m4 y + m8 z + m12, and so on.
P ByHandPoint(const M4 &m, const P &p)
{
    P q;
    for (unsigned int i = 0; i < 3; i++)
        q[i] = m.coords[i] * p[0] + m.coords[4 + i] * p[1] + m.coords[8 + i] * p[2] + m.coords[12 + i];
    return q;
}

// The normal matrix in double: cbrt(|det A|) times the cofactor matrix of A over det A, which is (A^-1)^T.
void ByHandNormalMatrix(const M4 &m, double normal[3][3])
{
    double a[3][3];
    for (unsigned int r = 0; r < 3; r++)
        for (unsigned int c = 0; c < 3; c++) a[r][c] = m(c, r);
    double cofactor[3][3];
    for (unsigned int r = 0; r < 3; r++)
        for (unsigned int c = 0; c < 3; c++)
        {
            // Cyclic indices build the cofactor's sign into the order of the products, so no
            // (-1)^(r+c) factor is needed. For r = 0, c = 1 they give a12 a20 - a10 a22, which is
            // already the negated minor.
            const unsigned int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            cofactor[r][c] = a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1];
        }
    // Expands along row 0, reusing the cofactors computed above.
    const double det = a[0][0] * cofactor[0][0] + a[0][1] * cofactor[0][1] + a[0][2] * cofactor[0][2];
    const double scale = std::cbrt(std::fabs(det));
    for (unsigned int r = 0; r < 3; r++)
        for (unsigned int c = 0; c < 3; c++) normal[r][c] = scale * cofactor[r][c] / det;
}

// The reference is stored row first and the matrix under test column first, so the indices are
// swapped in the comparison. Mixing them up would go unnoticed for diagonal matrices but not for
// the random ones.
void ExpectNormalMatrix(const M4 &m, const M3 &actual, double tolerance)
{
    double expected[3][3];
    ByHandNormalMatrix(m, expected);
    for (unsigned int r = 0; r < 3; r++)
        for (unsigned int c = 0; c < 3; c++) EXPECT_NEAR(actual(c, r), expected[r][c], tolerance) << r << "," << c;
}

// Compares representations instead of values, because == would reject a NaN that was copied
// correctly and would accept 0 in place of -0.
bool SameBits(const float *a, const float *b, size_t count) { return std::memcmp(a, b, count * sizeof(float)) == 0; }

TEST(NormalTransform, KnownMatrices)
{
    const double c2 = std::cbrt(2.0);
    struct Case
    {
        const char *name;
        M4 m;
        // The diagonal of the expected normal matrix; the entries off the diagonal must be zero.
        // For "mirror and scale", det is -8 and its scale 2, so x gets 2 / -8 = -0.25 and the
        // other axes get 2.
        double expected[3];
    };
    const Case cases[] = {
        {"identity", M4::Identity(), {1, 1, 1}},
        {"uniform scale with translation", Diagonal(2, 2, 2, P(1, -3, 5)), {1, 1, 1}},
        {"stretch along x", Diagonal(2, 1, 1), {c2 / 2, c2, c2}},
        {"mirror", Diagonal(-1, 1, 1), {-1, 1, 1}},
        {"mirror and scale", Diagonal(-8, 1, 1), {-0.25, 2, 2}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const M3 n = Reconstructor::NormalTransform<float, 3>(c.m);
        for (unsigned int r = 0; r < 3; r++)
            for (unsigned int col = 0; col < 3; col++)
                EXPECT_NEAR(n(col, r), r == col ? c.expected[r] : 0.0, 1e-6) << r << "," << col;
    }
    // Repeats the stretch against rounded literals, so this check does not depend on std::cbrt in
    // the test: 1.26 / 2 = 0.63 along x and 1.26 across it.
    const M3 stretch = Reconstructor::NormalTransform<float, 3>(Diagonal(2, 1, 1));
    EXPECT_NEAR(stretch(0, 0), 0.63, 0.005);
    EXPECT_NEAR(stretch(1, 1), 1.26, 0.005);
}

TEST(NormalTransform, IsTheScaledInverseTransposeForGeneralTransforms)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> uniform(-1, 1);
    for (int trial = 0; trial < 20; trial++)
    {
        const M4 m = RandomAffine(rng);
        const M3 n = Reconstructor::NormalTransform<float, 3>(m);
        ExpectNormalMatrix(m, n, 1e-5);
        // Normals stay perpendicular to transformed tangents: (N n) . (A v) = cbrt(|det A|) (n . v).
        const double c = std::cbrt(std::fabs(static_cast<double>(m.determinant())));
        for (int k = 0; k < 5; k++)
        {
            const P normal(uniform(rng), uniform(rng), uniform(rng)), tangent(uniform(rng), uniform(rng), uniform(rng));
            P mapped;
            // Applies only the linear part, since a tangent is a difference of points and the
            // translation cancels out of it.
            for (unsigned int r = 0; r < 3; r++)
                for (unsigned int col = 0; col < 3; col++) mapped[r] += m(col, r) * tangent[col];
            EXPECT_NEAR(P::Dot(n * normal, mapped), c * P::Dot(normal, tangent), 1e-4);
        }
    }
}

// --- Input adapter ---

TEST(TransformedInputOrientedSampleStream, ReadsPositionsAsPointsAndNormalsByTheInverseTranspose)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uniform(-5, 5);
    for (int trial = 0; trial < 10; trial++)
    {
        const M4 m = RandomAffine(rng);
        double normalMatrix[3][3];
        ByHandNormalMatrix(m, normalMatrix);
        VectorSampleStream<> wrapped;
        for (int i = 0; i < 20; i++)
            wrapped.samples.emplace_back(P(uniform(rng), uniform(rng), uniform(rng)),
                                         P(uniform(rng), uniform(rng), uniform(rng)));
        Reconstructor::TransformedInputOrientedSampleStream<float, 3> stream(m, wrapped);
        P position, normal;
        for (size_t i = 0; i < wrapped.samples.size(); i++)
        {
            // Alternates the two overloads, thread-numbered for even i and plain for odd i. Both
            // must advance the same sequence, or the comparison with samples[i] would fail.
            ASSERT_TRUE(i % 2 ? stream.read(position, normal)
                              : stream.read(static_cast<unsigned int>(i), position, normal));
            const P &p = std::get<0>(wrapped.samples[i]), &n = std::get<1>(wrapped.samples[i]);
            const P expected = ByHandPoint(m, p);
            for (unsigned int a = 0; a < 3; a++)
            {
                EXPECT_FLOAT_EQ(position[a], expected[a]);
                const double e = normalMatrix[a][0] * n[0] + normalMatrix[a][1] * n[1] + normalMatrix[a][2] * n[2];
                // The tolerance grows with the expected component. The normals are not unit
                // vectors, and the result is compared without normalizing it.
                EXPECT_NEAR(normal[a], e, 1e-5 * (1 + std::fabs(e)));
            }
        }
        EXPECT_FALSE(stream.read(position, normal));
    }
}

// One sample, (1, 2, 3) with normal (1, 0, 0), under transforms simple enough to follow: scaling
// by 2 and moving by (1, 1, 1) gives (3, 5, 7). The stretch shortens the normal to about 0.63, so
// the adapter is expected to keep that length and not to renormalize.
TEST(TransformedInputOrientedSampleStream, KnownTransformsOfOneSample)
{
    struct Case
    {
        const char *name;
        M4 m;
        P position, normal;
    };
    const float c2 = static_cast<float>(std::cbrt(2.0));
    const Case cases[] = {
        {"identity", M4::Identity(), P(1, 2, 3), P(1, 0, 0)},
        {"uniform scale with translation", Diagonal(2, 2, 2, P(1, 1, 1)), P(3, 5, 7), P(1, 0, 0)},
        {"stretch along x", Diagonal(2, 1, 1), P(2, 2, 3), P(c2 / 2, 0, 0)},
        {"mirror", Diagonal(-1, 1, 1), P(-1, 2, 3), P(-1, 0, 0)},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        VectorSampleStream<> wrapped;
        wrapped.samples.emplace_back(P(1, 2, 3), P(1, 0, 0));
        Reconstructor::TransformedInputOrientedSampleStream<float, 3> stream(c.m, wrapped);
        P position, normal;
        ASSERT_TRUE(stream.read(position, normal));
        for (unsigned int a = 0; a < 3; a++)
        {
            EXPECT_FLOAT_EQ(position[a], c.position[a]);
            EXPECT_NEAR(normal[a], c.normal[a], 1e-6f);
        }
    }
}

// The single sample makes the second read hit the end, and the wrapped stream's counters show
// which overload the adapter called and with which thread number.
TEST(TransformedInputOrientedSampleStream, ForwardsThreadNumbersResetsAndTheEnd)
{
    VectorSampleStream<> wrapped;
    wrapped.samples.emplace_back(P(1, 0, 0), P(0, 1, 0));
    Reconstructor::TransformedInputOrientedSampleStream<float, 3> stream(Diagonal(2, 2, 2), wrapped);
    P position, normal;
    ASSERT_TRUE(stream.read(5, position, normal));
    EXPECT_EQ(wrapped.threadReads, 1u);
    EXPECT_EQ(wrapped.lastThread, 5u);
    EXPECT_EQ(wrapped.plainReads, 0u);
    EXPECT_EQ(position, P(2, 0, 0));

    // At the end the references keep what the wrapped read left in them, untransformed.
    position = P(7, 8, 9);
    normal = P(1, 1, 1);
    EXPECT_FALSE(stream.read(2, position, normal));
    EXPECT_FALSE(stream.read(position, normal));
    EXPECT_EQ(position, P(7, 8, 9));
    EXPECT_EQ(normal, P(1, 1, 1));

    stream.reset();
    EXPECT_EQ(wrapped.resets, 1u);
    ASSERT_TRUE(stream.read(position, normal));
    // The count includes the failed plain read above, and reset rewinds the samples without
    // clearing it: one failed read plus this one makes 2.
    EXPECT_EQ(wrapped.plainReads, 2u);
    EXPECT_EQ(position, P(2, 0, 0));
    EXPECT_EQ(normal, P(0, 1, 0));
}

TEST(TransformedInputOrientedSampleStream, ExtraDataPassesBitForBit)
{
    std::mt19937 rng(5);
    const M4 m = RandomAffine(rng);
    // Values that arithmetic or a conversion could alter: a NaN with a payload, a negative zero
    // and, below, 1e-40, which is subnormal in float.
    const float nan = std::nanf("0x123"), negZero = -0.0f;

    VectorSampleStream<Point<float, 3>> colours;
    colours.samples.emplace_back(P(1, 2, 3), P(0, 0, 1), Point<float, 3>(nan, negZero, 1e-40f));
    Reconstructor::TransformedInputOrientedSampleStream<float, 3, Point<float, 3>> colourStream(m, colours);
    P position, normal;
    Point<float, 3> colour;
    ASSERT_TRUE(colourStream.read(position, normal, colour));
    EXPECT_TRUE(SameBits(colour.coords, std::get<2>(colours.samples[0]).coords, 3));

    VectorSampleStream<Point<float>> values;
    Point<float> value(4);
    value[0] = nan;
    value[1] = negZero;
    value[2] = 3.5f;
    value[3] = -1e-40f;
    values.samples.emplace_back(P(1, 2, 3), P(0, 0, 1), value);
    Reconstructor::TransformedInputOrientedSampleStream<float, 3, Point<float>> valueStream(m, values);
    Point<float> read;
    ASSERT_TRUE(valueStream.read(0, position, normal, read));
    // Has to stop the test on a mismatch, because the bitwise comparison that follows reads four
    // floats from the point. The point was created without a size, so the read must also give it
    // its dimension.
    ASSERT_EQ(read.dim(), 4u);
    EXPECT_TRUE(SameBits(read.data(), value.data(), 4));
    EXPECT_FLOAT_EQ(position[0], ByHandPoint(m, P(1, 2, 3))[0]);
}

// --- Output adapter ---

TEST(TransformedOutputLevelSetVertexStream, WritesTransformedPositionsAndGradients)
{
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> uniform(-1, 1);
    const M4 m = RandomAffine(rng);
    double gradientMatrix[3][3];
    ByHandNormalMatrix(m, gradientMatrix);

    VectorVertexStream<Point<float, 3>> wrapped;
    Reconstructor::TransformedOutputLevelSetVertexStream<float, 3, Point<float, 3>> stream(m, wrapped);
    std::vector<std::tuple<P, P, float, Point<float, 3>>> written;
    for (int i = 0; i < 10; i++)
    {
        const P position(uniform(rng), uniform(rng), uniform(rng)), gradient(uniform(rng), uniform(rng), uniform(rng));
        // One density is NaN, so a single record also shows that the density is passed on by its
        // bits.
        const float density = i == 3 ? std::nanf("7") : uniform(rng);
        const Point<float, 3> colour(uniform(rng), -0.0f, 200.f);
        written.emplace_back(position, gradient, density, colour);
        const size_t index = i % 2 ? stream.write(position, gradient, density, colour)
                                   : stream.write(static_cast<unsigned int>(i), position, gradient, density, colour);
        // The wrapped stream numbers its vertices from 100, so the adapter must hand back that
        // index and not a count of its own.
        EXPECT_EQ(index, 100u + i);
        // The caller's records are left as they were.
        EXPECT_EQ(std::get<0>(written.back()), position);
    }
    EXPECT_EQ(stream.size(), 10u);
    EXPECT_EQ(wrapped.plainWrites, 5u);
    EXPECT_EQ(wrapped.threadWrites, 5u);
    // Even i from 0 to 8 used the thread overload with i as the thread number, which gives five
    // writes of each kind and 8 as the last thread.
    EXPECT_EQ(wrapped.lastThread, 8u);
    for (size_t i = 0; i < written.size(); i++)
    {
        const auto &[position, gradient, density, colour] = written[i];
        const auto &[outPosition, outGradient, outDensity, outColour] = wrapped.vertices[i];
        const P expected = ByHandPoint(m, position);
        for (unsigned int a = 0; a < 3; a++)
        {
            EXPECT_FLOAT_EQ(outPosition[a], expected[a]);
            const double e = gradientMatrix[a][0] * gradient[0] + gradientMatrix[a][1] * gradient[1] +
                             gradientMatrix[a][2] * gradient[2];
            EXPECT_NEAR(outGradient[a], e, 1e-5 * (1 + std::fabs(e)));
        }
        EXPECT_TRUE(SameBits(&outDensity, &density, 1));
        EXPECT_TRUE(SameBits(outColour.coords, colour.coords, 3));
    }
}

// A mirror has a negative determinant, so using its sign in the scale would turn the gradient (1,
// 1, 0) into (1, -1, 0) instead of (-1, 1, 0).
TEST(TransformedOutputLevelSetVertexStream, MirrorsGradientsLikePositions)
{
    VectorVertexStream<Point<float>> wrapped;
    Reconstructor::TransformedOutputLevelSetVertexStream<float, 3, Point<float>> stream(Diagonal(-1, 1, 1), wrapped);
    Point<float> value(2);
    value[0] = 1;
    value[1] = -0.0f;
    EXPECT_EQ(stream.write(0, P(1, 2, 3), P(1, 1, 0), 0.25f, value), 100u);
    const auto &[position, gradient, density, data] = wrapped.vertices[0];
    EXPECT_EQ(position, P(-1, 2, 3));
    EXPECT_EQ(gradient, P(-1, 1, 0));
    EXPECT_EQ(density, 0.25f);
    ASSERT_EQ(data.dim(), 2u);
    EXPECT_TRUE(SameBits(data.data(), value.data(), 2));
}

// Without a data type the vertices are plain triples. The position becomes 2 * (1, 1, 1) + (1, 0,
// 0) = (3, 2, 2), while the gradient keeps its length of 3, since the factor cbrt(8) = 2 cancels
// the inverse scale of 1/2.
TEST(TransformedOutputLevelSetVertexStream, PlainVerticesWithoutExtraData)
{
    VectorVertexStream<> wrapped;
    Reconstructor::TransformedOutputLevelSetVertexStream<float, 3> stream(Diagonal(2, 2, 2, P(1, 0, 0)), wrapped);
    EXPECT_EQ(stream.size(), 0u);
    EXPECT_EQ(stream.write(P(1, 1, 1), P(0, 0, 3), 1.5f), 100u);
    const auto &[position, gradient, density] = wrapped.vertices[0];
    EXPECT_EQ(position, P(3, 2, 2));
    EXPECT_EQ(gradient, P(0, 0, 3));
    EXPECT_EQ(density, 1.5f);
}
} // namespace
} // namespace Velmora
