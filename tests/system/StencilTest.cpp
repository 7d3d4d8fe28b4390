#include "SystemTestUtilities.h"

#include <gtest/gtest.h>

namespace Velmora
{
namespace
{
using SystemTest::Pack;
using SystemTest::Signature;
using P0 = Pack<0, 0, 0>;
using P1 = Pack<1, 1, 1>;

constexpr int MaxTestDepth = 6;

// The centre offset c, its even part c' and the reference parent p of the first depths, as documented; deeper
// depths follow c = 2^(d-1).
struct Centre
{
    int c, evenC, p;
};
Centre CentreOf(int depth)
{
    static const Centre table[] = {{0, 0, 0}, {1, 0, 0}, {2, 2, 1}, {4, 4, 2}};
    if (depth < 4) return table[depth];
    const int c = 1 << (depth - 1);
    return {c, c, c / 2};
}

void ExpectSame(double actual, double expected, const char *what) { EXPECT_EQ(actual, expected) << what; }
void ExpectSame(const Point<double, 3> &actual, const Point<double, 3> &expected, const char *what)
{
    for (int c = 0; c < 3; c++) EXPECT_EQ(actual[c], expected[c]) << what << " component " << c;
}

// Window position e of a window of width W as (i, j, k), i along x.
template <unsigned int W> std::array<int, 3> Position(size_t e)
{
    return {int(e / (W * W)), int((e / W) % W), int(e % W)};
}

// Whether the supports of every function named lie in the unit cube, so that integrals depend only on offset
// differences.
template <unsigned int S> bool Interior(int depth, const int off[3])
{
    for (int a = 0; a < 3; a++)
        if (!BSplineProductIntegral::_IsInterior<S>(depth, off[a])) return false;
    return true;
}

// Node offsets to translate a stencil to: every offset along the diagonal, and a seeded sample of the cube.
std::vector<std::array<int, 3>> TranslationOffsets(int depth, std::mt19937 &rng)
{
    const int res = 1 << depth;
    std::vector<std::array<int, 3>> offsets;
    for (int o = -1; o <= res; o++) offsets.push_back({o, o, o});
    std::uniform_int_distribution<int> pick(-1, res);
    for (int s = 0; s < 60; s++) offsets.push_back({pick(rng), pick(rng), pick(rng)});
    return offsets;
}

// A same-depth stencil against direct integration: at its own centre every entry equals the integral of the same
// two offsets, and at any node whose pair of functions (and the centre's) is interior it still does.
template <unsigned int S1, unsigned int S2, unsigned int W, typename Stencil, typename Integral>
int CheckSameDepthStencil(int depth, int start, const Stencil &stencil, const Integral &integral, std::mt19937 &rng)
{
    const int c = CentreOf(depth).c;
    const int centre[3] = {c, c, c};
    int translated = 0;
    for (size_t e = 0; e < Stencil::Size; e++)
    {
        const std::array<int, 3> ijk = Position<W>(e);
        const int second[3] = {c + start + ijk[0], c + start + ijk[1], c + start + ijk[2]};
        ExpectSame(stencil[e], integral(centre, second), "at the centre");
        const bool centreInterior = Interior<S1>(depth, centre) && Interior<S2>(depth, second);
        for (const std::array<int, 3> &o : TranslationOffsets(depth, rng))
        {
            const int o2[3] = {o[0] + start + ijk[0], o[1] + start + ijk[1], o[2] + start + ijk[2]};
            if (!centreInterior || !Interior<S1>(depth, o.data()) || !Interior<S2>(depth, o2)) continue;
            ExpectSame(stencil[e], integral(o.data(), o2), "translated");
            translated++;
        }
    }
    return translated;
}

// Cross-depth stencils against direct integration. Corner windows hold the integrals between the child at
// c' + corner bits (depth d) and the coarse functions p + start + (i, j, k) (depth d - 1); at any fine offset n
// the window of corner (n mod 2) applies to the coarse functions floor(n / 2) + start + (i, j, k). `Coarse` and
// `Fine` are the signatures of the two roles; integral(coarse, fine) is the integrator's value.
template <unsigned int Coarse, unsigned int Fine, unsigned int W, typename Stencils, typename Integral>
int CheckCrossDepthStencils(int depth, int start, const Stencils &stencils, const Integral &integral, std::mt19937 &rng)
{
    const Centre centre = CentreOf(depth);
    int translated = 0;
    for (unsigned int corner = 0; corner < 8; corner++)
    {
        const int child[3] = {centre.evenC + int(corner & 1), centre.evenC + int((corner >> 1) & 1),
                              centre.evenC + int((corner >> 2) & 1)};
        const auto &window = stencils[corner];
        for (size_t e = 0; e < W * W * W; e++)
        {
            const std::array<int, 3> ijk = Position<W>(e);
            const int coarse[3] = {centre.p + start + ijk[0], centre.p + start + ijk[1], centre.p + start + ijk[2]};
            ExpectSame(window[e], integral(coarse, child), "at the centre");
            const bool centreInterior = Interior<Coarse>(depth - 1, coarse) && Interior<Fine>(depth, child);
            for (std::array<int, 3> n : TranslationOffsets(depth, rng))
            {
                // Move n to the parities of this corner.
                for (int a = 0; a < 3; a++) n[a] += ((n[a] & 1) != int((corner >> a) & 1)) ? 1 : 0;
                int q[3];
                for (int a = 0; a < 3; a++) q[a] = BaseFEMIntegrator::WindowGeometry::FloorHalf(n[a]) + start + ijk[a];
                if (!centreInterior || !Interior<Coarse>(depth - 1, q) || !Interior<Fine>(depth, n.data())) continue;
                ExpectSame(window[e], integral(q, n.data()), "translated");
                translated++;
            }
        }
    }
    return translated;
}

template <typename T> class StencilTest : public ::testing::Test
{
};
using SystemTest::Signatures;
TYPED_TEST_SUITE(StencilTest, Signatures);

TYPED_TEST(StencilTest, SystemStencilsHoldTheIntegralsOfEveryInteriorNode)
{
    constexpr unsigned int K = TypeParam::Value, G = TypeParam::Degree;
    using System = FEMIntegrator::System<Pack<K, K, K>, P1>;
    using Base = typename System::Base;
    static_assert(Base::SameDepthWidth == 2 * G + 1 && Base::ParentChildWidth == 2 * G + 1, "window widths");
    System system({0.25, 1.});
    std::mt19937 rng(K);
    int translated = 0;
    for (int d = 0; d <= MaxTestDepth; d++)
    {
        SCOPED_TRACE(d);
        system.depth = d;
        system.init();
        const Base &base = system;
        typename Base::CCStencil cc;
        base._setCenterStencil(cc);
        translated += CheckSameDepthStencil<K, K, 2 * G + 1>(
            d, -int(G), cc, [&](const int *o1, const int *o2) { return base.sameDepthIntegral(o1, o2); }, rng);
        if (d == 0) continue;
        typename Base::PCStencils pc;
        base.setStencils(pc);
        translated += CheckCrossDepthStencils<K, K, 2 * G + 1>(
            d, -int(G), pc, [&](const int *q, const int *n) { return base.parentChildIntegral(q, n); }, rng);
    }
    EXPECT_GT(translated, 1000);
}

TYPED_TEST(StencilTest, SystemStencilIsSymmetricInTheInterior)
{
    constexpr unsigned int K = TypeParam::Value, G = TypeParam::Degree;
    constexpr unsigned int W = 2 * G + 1;
    FEMIntegrator::System<Pack<K, K, K>, P1> system({0., 1.});
    system.depth = 4;
    system.init();
    typename FEMIntegrator::System<Pack<K, K, K>, P1>::CCStencil cc;
    system._setCenterStencil(cc);
    for (size_t e = 0; e < W * W * W; e++)
    {
        const std::array<int, 3> ijk = Position<W>(e);
        for (int a = 0; a < 3; a++)
        {
            std::array<int, 3> mirrored = ijk;
            mirrored[a] = int(W) - 1 - mirrored[a];
            EXPECT_DOUBLE_EQ(cc[e], cc[(mirrored[0] * W + mirrored[1]) * W + mirrored[2]]) << e << " axis " << a;
        }
    }
}

TYPED_TEST(StencilTest, NormalFieldStencilsHoldTheIntegralsOfEveryInteriorNode)
{
    constexpr unsigned int K = TypeParam::Value, N = TypeParam::Normal, G = TypeParam::Degree;
    using Constraint = FEMIntegrator::Constraint<Pack<K, K, K>, P1, Pack<N, N, N>, P0, 3>;
    using Base = typename Constraint::Base;
    constexpr unsigned int W = G == 1 ? 4 : 5;
    static_assert(Base::SameDepthWidth == W && Base::ParentChildWidth == W && Base::ChildParentWidth == W, "widths");
    static_assert(Base::SameDepthStart == -2 && Base::ParentChildStart == -int(G) && Base::ChildParentStart == -2,
                  "window starts");
    Constraint constraint;
    constraint.weights[0][4][0] = constraint.weights[1][2][0] = constraint.weights[2][1][0] = 1;
    std::mt19937 rng(10 + K);
    int translated = 0;
    for (int d = 0; d <= MaxTestDepth; d++)
    {
        SCOPED_TRACE(d);
        constraint.depth = d;
        constraint.init();
        const Base &base = constraint;
        typename Base::CCStencil cc;
        base._setCenterStencil(cc);
        translated += CheckSameDepthStencil<K, N, W>(
            d, -2, cc, [&](const int *o1, const int *o2) { return base.sameDepthIntegral(o1, o2); }, rng);
        if (d == 0) continue;
        typename Base::PCStencils pc;
        base.template setStencils<true>(pc);
        translated += CheckCrossDepthStencils<K, N, W>(
            d, -int(G), pc, [&](const int *q, const int *n) { return base.parentChildIntegral(q, n); }, rng);
        typename Base::CPStencils cp;
        base.template setStencils<false>(cp);
        translated += CheckCrossDepthStencils<N, K, W>(
            d, -2, cp, [&](const int *q, const int *n) { return base.childParentIntegral(n, q); }, rng);
    }
    EXPECT_GT(translated, 1000);
}

TYPED_TEST(StencilTest, ProlongationStencilsHoldTheWeightsOfEveryInteriorParent)
{
    constexpr unsigned int K = TypeParam::Value, G = TypeParam::Degree;
    using Prolongation = FEMIntegrator::RestrictionProlongation<Pack<K, K, K>>;
    using Base = typename Prolongation::Base;
    constexpr unsigned int DW = G + 1, CW = G + 2;
    constexpr int DStart = G == 1 ? 0 : -1;
    Prolongation prolongation;
    const Base &base = prolongation;
    int interiorParents = 0;
    for (int d = 1; d <= MaxTestDepth; d++)
    {
        SCOPED_TRACE(d);
        prolongation.depth = d;
        prolongation.init();
        typename Base::DownSampleStencils corners;
        base.setStencils(corners);
        std::vector<double> centre(Base::CenterSize);
        base._setCenterStencil(centre.data());
        const Centre c = CentreOf(d);
        const int resLow = 1 << (d - 1);
        // At the stencils' own positions.
        for (unsigned int corner = 0; corner < 8; corner++)
            for (size_t e = 0; e < DW * DW * DW; e++)
            {
                const std::array<int, 3> ijk = Position<DW>(e);
                int parent[3], child[3];
                for (int a = 0; a < 3; a++)
                    parent[a] = c.p + DStart + ijk[a], child[a] = c.evenC + int((corner >> a) & 1);
                EXPECT_EQ(corners[corner][e], base.prolongationWeight(parent, child));
            }
        const int q = c.c / 2;
        for (size_t e = 0; e < CW * CW * CW; e++)
        {
            const std::array<int, 3> ijk = Position<CW>(e);
            const int parent[3] = {q, q, q}, child[3] = {2 * q - 1 + ijk[0], 2 * q - 1 + ijk[1], 2 * q - 1 + ijk[2]};
            EXPECT_EQ(centre[e], base.prolongationWeight(parent, child));
        }
        // At every parent that passes the interior test of up- and down-sampling.
        for (int x = -1; x <= resLow; x++)
            for (int y = -1; y <= resLow; y++)
            {
                const int parentOff[3] = {x, y, (x + y) % (resLow + 1)};
                if (!FEMTreeSystem::_IsInteriorForSampling<G, 3>(resLow, parentOff)) continue;
                interiorParents++;
                for (unsigned int corner = 0; corner < 8; corner++)
                    for (size_t e = 0; e < DW * DW * DW; e++)
                    {
                        const std::array<int, 3> ijk = Position<DW>(e);
                        int parent[3], child[3];
                        for (int a = 0; a < 3; a++)
                            parent[a] = parentOff[a] + DStart + ijk[a],
                            child[a] = 2 * parentOff[a] + int((corner >> a) & 1);
                        EXPECT_EQ(corners[corner][e], base.prolongationWeight(parent, child));
                    }
                for (size_t e = 0; e < CW * CW * CW; e++)
                {
                    const std::array<int, 3> ijk = Position<CW>(e);
                    int child[3];
                    for (int a = 0; a < 3; a++) child[a] = 2 * parentOff[a] - 1 + ijk[a];
                    EXPECT_EQ(centre[e], base.prolongationWeight(parentOff, child));
                }
            }
        if (d < 4) continue;
        // Known interior weights: the centre stencil is the tensor product of 1/2, 1, 1/2 (degree 1) or 1/4, 3/4,
        // 3/4, 1/4 (degree 2); each corner window holds, per axis, the weights of its two or three parents.
        const double oneD[2][4] = {{0.5, 1., 0.5}, {0.25, 0.75, 0.75, 0.25}};
        for (size_t e = 0; e < CW * CW * CW; e++)
        {
            const std::array<int, 3> ijk = Position<CW>(e);
            EXPECT_EQ(centre[e], oneD[G - 1][ijk[0]] * oneD[G - 1][ijk[1]] * oneD[G - 1][ijk[2]]);
        }
        // Per parity, the weight of each parent-window position along one axis.
        const double cornerD[2][2][3] = {{{1., 0.}, {0.5, 0.5}}, {{0.25, 0.75, 0.}, {0., 0.75, 0.25}}};
        for (unsigned int corner = 0; corner < 8; corner++)
            for (size_t e = 0; e < DW * DW * DW; e++)
            {
                const std::array<int, 3> ijk = Position<DW>(e);
                double expected = 1;
                for (int a = 0; a < 3; a++) expected *= cornerD[G - 1][(corner >> a) & 1][ijk[a]];
                EXPECT_EQ(corners[corner][e], expected) << corner << " " << e;
            }
    }
    EXPECT_GT(interiorParents, 20);
}
} // namespace
} // namespace Velmora
