/*
 * Checks the matrix type on small hand-worked cases: its storage order, products, determinants,
 * minors and inverses. FromRows lets the expected matrices be typed in row order while the storage
 * under test runs by columns, so most tests build both operands and expectations through it.
 * Results are compared exactly where the arithmetic stays exact in float, and within a tolerance
 * where the factors of SomeAffine round.
 */
#include "core/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Velmora
{
namespace
{
using P3 = Point<float, 3>;

// Builds a matrix from its rows, the way it is written on paper.
template <unsigned int N> XForm<float, N> FromRows(const float (&rows)[N][N])
{
    // The accessor takes the column first, so the two indices swap here. The entry in row 0,
    // column 3 of a 4x4 matrix goes to m(3, 0), which is coords[12].
    XForm<float, N> m;
    for (unsigned int r = 0; r < N; r++)
        for (unsigned int c = 0; c < N; c++) m(c, r) = rows[r][c];
    return m;
}

template <unsigned int N> void ExpectNear(const XForm<float, N> &a, const XForm<float, N> &b, float tolerance)
{
    // Index i stands for column i / N and row i % N: a 4x4 failure at stored value 13 is column 3,
    // row 1.
    for (unsigned int i = 0; i < N * N; i++) EXPECT_NEAR(a.coords[i], b.coords[i], tolerance) << "stored value " << i;
}

// A general affine transform: rotation-like linear part, scaling and a translation.
XForm<float, 4> SomeAffine()
{
    const float rows[4][4] = {
        {0.8f, -0.6f, 0.1f, 2.f}, {0.6f, 0.8f, 0.3f, -1.f}, {0.2f, 0.f, 1.5f, 0.5f}, {0, 0, 0, 1}};
    return FromRows(rows);
}
} // namespace

TEST(XForm, StoresColumnByColumnAndStartsAtZero)
{
    const XForm<float, 4> zero;
    for (float v : zero.coords) EXPECT_EQ(v, 0.f);
    XForm<float, 4> m = XForm<float, 4>::Identity();
    m.coords[12] = 3, m.coords[13] = 4, m.coords[14] = 5;
    // A 4x4 matrix takes a 3D point with an implied fourth coordinate of 1, so the origin returns
    // the translation itself.
    EXPECT_EQ(m * P3(0, 0, 0), P3(3, 4, 5));
    EXPECT_EQ(m(3, 0), 3.f); // column 3, row 0
    const float rows[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    const XForm<float, 3> n = FromRows(rows);
    EXPECT_EQ(n.coords[1], 4.f); // row 1 of column 0
    EXPECT_EQ(n * P3(1, 0, 0), P3(1, 4, 7));
}

TEST(XForm, ProductAppliesTheRightFactorFirst)
{
    const XForm<float, 4> a = SomeAffine();
    XForm<float, 4> b = XForm<float, 4>::Identity();
    // b doubles x, adds y to z and lowers y by 3. It does not commute with a, so a product applied
    // in the wrong order would miss the tolerance.
    b(0, 0) = 2, b(1, 2) = 1, b(3, 1) = -3;
    const P3 p(0.25f, -1.5f, 2.f);
    const P3 direct = a * (b * p), composed = (a * b) * p;
    for (unsigned int d = 0; d < 3; d++) EXPECT_NEAR(composed[d], direct[d], 1e-5f);

    // Exact integer product against the definition.
    const float ra[3][3] = {{1, 2, 0}, {0, 1, 3}, {4, 0, 1}}, rb[3][3] = {{2, 0, 1}, {1, 1, 0}, {0, 5, 1}};
    // Row 1, column 1 for example: 0*0 + 1*1 + 3*5 = 16.
    const float rab[3][3] = {{4, 2, 1}, {1, 16, 3}, {8, 5, 5}};
    EXPECT_EQ(FromRows(ra) * FromRows(rb), FromRows(rab));
}

TEST(XForm, DeterminantAndInverseByCofactors)
{
    const float rows[3][3] = {{1, 2, 3}, {0, 1, 4}, {5, 6, 0}};
    const float inverseRows[3][3] = {{-24, 18, 5}, {20, -15, -4}, {-5, 4, 1}};
    const XForm<float, 3> m = FromRows(rows);
    // 1*(0 - 24) - 2*(0 - 20) + 3*(0 - 5) = 1, so the inverse holds only whole numbers and can be
    // compared exactly.
    EXPECT_EQ(m.determinant(), 1.f);
    EXPECT_EQ(m.minor(0, 0), -24.f); // rows 1-2, columns 1-2
    EXPECT_EQ(m.inverse(), FromRows(inverseRows));

    const XForm<float, 4> identity4 = XForm<float, 4>::Identity();
    const XForm<float, 3> identity3 = XForm<float, 3>::Identity();
    EXPECT_EQ(identity4.inverse(), identity4);
    EXPECT_EQ(identity3.inverse(), identity3);

    const XForm<float, 4> a = SomeAffine();
    ExpectNear(a * a.inverse(), XForm<float, 4>::Identity(), 1e-6f);
    ExpectNear(a.inverse() * a, XForm<float, 4>::Identity(), 1e-6f);
    // The translation column does not change the determinant of an affine matrix.
    XForm<float, 3> linear;
    for (unsigned int c = 0; c < 3; c++)
        for (unsigned int r = 0; r < 3; r++) linear(c, r) = a(c, r);
    EXPECT_NEAR(a.determinant(), linear.determinant(), 1e-6f);

    // Swapping two axes.
    const float swap4[4][4] = {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    const float swap3[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
    EXPECT_EQ(FromRows(swap4).determinant(), -1.f);
    EXPECT_EQ(FromRows(swap3).determinant(), -1.f);

    // The determinant 4*3 - 2*2 = 8 is a power of two, so dividing the cofactors by it is exact:
    // 3/8 = 0.375.
    const float g[2][2] = {{4, 2}, {2, 3}}, gInverse[2][2] = {{0.375f, -0.25f}, {-0.25f, 0.5f}};
    EXPECT_EQ(FromRows(g).determinant(), 8.f);
    EXPECT_EQ(FromRows(g).inverse(), FromRows(gInverse));
}

TEST(XForm, SingularInverseIsNotFinite)
{
    XForm<float, 4> m = SomeAffine();
    // Every product in the determinant has one factor from this column, which makes it exactly
    // zero and not merely small.
    for (unsigned int r = 0; r < 4; r++) m(1, r) = 0; // a zero column
    EXPECT_EQ(m.determinant(), 0.f);
    const XForm<float, 4> inv = m.inverse();
    bool anyNotFinite = false;
    // One infinity or NaN is enough to pass. Callers have to look at the result to detect a
    // singular matrix.
    for (float v : inv.coords) anyNotFinite = anyNotFinite || !std::isfinite(v);
    EXPECT_TRUE(anyNotFinite);
}
} // namespace Velmora
