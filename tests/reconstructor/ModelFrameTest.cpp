#include "reconstructor/ModelFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using Reconstructor::ModelFrame;
using Reconstructor::PositionBox;
using PD3 = Point<double, 3>;

PositionBox Box(const PD3 &min, const PD3 &max)
{
    PositionBox box;
    box.add(min);
    box.add(max);
    return box;
}

TEST(ModelFrame, MovesOnlyBoxesWhoseFloatsMissTheCellsOrOfExtremeSize)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char *name;
        PositionBox box;
        PD3 offset;
        double factor;
        unsigned int depth = 8; // the cells: the box's longest side times 1.1, halved so often
    };
    const PositionBox at100 = Box(PD3(99, -1, -1), PD3(101, 1, 1));
    const std::vector<Case> cases = {
        {"unit sphere at the origin", Box(PD3(-1, -1, -1), PD3(1, 1, 1)), PD3(), 1},
        {"off the origin by a few sides", Box(PD3(10, 10, 10), PD3(12, 12, 12)), PD3(), 1},
        // Float values near 101 lie 2^-17 apart: 1/1100 of a cell of depth 8 and 1/17 of one of depth 14 (kept),
        // 1/8.8 of one of depth 15 (moved).
        {"unit sphere at 100, depth 8", at100, PD3(), 1},
        {"unit sphere at 100, depth 14", at100, PD3(), 1, 14},
        {"unit sphere at 100, depth 15", at100, PD3(100, 0, 0), 1, 15},
        {"unit sphere at 1000, depth 8", Box(PD3(999, -1, -1), PD3(1001, 1, 1)), PD3(), 1},
        // Near 1e5 they lie 1/128 apart, a quarter of a cell of depth 6.
        {"unit sphere at 1e5, depth 6", Box(PD3(1e5 - 1, -1, -1), PD3(1e5 + 1, 1, 1)), PD3(1e5, 0, 0), 1, 6},
        {"unit sphere at 1e7", Box(PD3(1e7 - 1, 1e7 - 1, 1e7 - 1), PD3(1e7 + 1, 1e7 + 1, 1e7 + 1)), PD3(1e7, 1e7, 1e7),
         1},
        {"far along one axis only", Box(PD3(-1, -1, 5e5 - 1), PD3(1, 1, 5e5 + 1)), PD3(0, 0, 5e5), 1},
        {"sphere of 1e20 at 1e30", Box(PD3(1e30 - 1e20, 1e30, 1e30), PD3(1e30 + 1e20, 1e30, 1e30)),
         PD3(1e30, 1e30, 1e30), std::ldexp(1.0, -std::ilogb(2e20) - 1)},
        {"radius 1e300", Box(PD3(-1e300, -1e300, -1e300), PD3(1e300, 1e300, 1e300)), PD3(),
         std::ldexp(1.0, -std::ilogb(2e300) - 1)},
        {"radius 1e-300", Box(PD3(-1e-300, -1e-300, -1e-300), PD3(1e-300, 1e-300, 1e-300)), PD3(),
         std::ldexp(1.0, -std::ilogb(2e-300) - 1)},
        // Subnormal sides would need factors beyond the double range; 2^1023 brings them to at least 2^-51.
        {"radius 1e-310", Box(PD3(-1e-310, -1e-310, -1e-310), PD3(1e-310, 1e-310, 1e-310)), PD3(),
         std::ldexp(1.0, 1023)},
        {"the smallest side", Box(PD3(), PD3(std::numeric_limits<double>::denorm_min(), 0, 0)), PD3(),
         std::ldexp(1.0, 1023)},
        // The side overflows a double; the halves do not, and the way back needs a finite 1 / factor.
        {"the whole double range", Box(PD3(-1.7e308, 0, 0), PD3(1.7e308, 0, 0)), PD3(), std::ldexp(1.0, -1023)},
        {"one point", Box(PD3(1e7, 1e7, 1e7), PD3(1e7, 1e7, 1e7)), PD3(), 1},
        {"empty", PositionBox(), PD3(), 1},
        {"only non-finite positions", Box(PD3(inf, 0, 0), PD3(0, -inf, 0)), PD3(), 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const ModelFrame frame =
            ModelFrame::For(c.box, Reconstructor::FinestCell(c.box.longestSide() * 1.1, c.depth, 0));
        // The centre of a box is exact up to the rounding of its halves.
        for (unsigned int d = 0; d < 3; d++) EXPECT_NEAR(frame.offset[d], c.offset[d], std::fabs(c.offset[d]) * 1e-15);
        EXPECT_EQ(frame.factor, c.factor);
        EXPECT_EQ(frame.isIdentity(), c.offset == PD3() && c.factor == 1);
        if (c.box.empty()) continue;
        // The box lands within two units of the origin, in float range, and comes back where it was.
        const XForm<double, 4> to = frame.modelToFrame(), back = frame.frameToModel();
        for (const PD3 &p : {c.box.min, c.box.max})
        {
            const PD3 q = to * p;
            if (!frame.isIdentity())
            {
                for (unsigned int d = 0; d < 3; d++) EXPECT_LE(std::fabs(q[d]), 2.0) << d;
            }
            const PD3 r = back * q;
            for (unsigned int d = 0; d < 3; d++) EXPECT_NEAR(r[d], p[d], std::fabs(p[d]) * 1e-15) << d;
        }
    }
}

// The unit in the last place, down to zero and the subnormal values, where the exponent alone would leave the
// range of the type (the exponent of zero is the least int).
TEST(ValueSpacing, IsTheUnitInTheLastPlaceDownToZero)
{
    const struct
    {
        double x;
        int mantissaBits;
        double spacing;
    } cases[] = {
        {1, 24, std::ldexp(1.0, -23)},          {1e7, 24, 1},
        {1, 53, std::ldexp(1.0, -52)},          {1e15, 53, 0.125},
        {0, 24, std::ldexp(1.0, -149)},         {0, 53, std::ldexp(1.0, -1074)},
        {1e-40, 24, std::ldexp(1.0, -149)},     {1e-310, 53, std::ldexp(1.0, -1074)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Reconstructor::ValueSpacing(c.x, c.mantissaBits), c.spacing) << c.x << ", " << c.mantissaBits;
}

TEST(PositionSpacing, TellsFloatValuesAndLatticesFromTheValuesRead)
{
    struct Case
    {
        const char *name;
        std::vector<PD3> points;
        bool floatValues;
        double step; // 0: no lattice
    };
    // n points along x from `from`, `step` apart, each value repeated as a scan would give it.
    const auto row = [](double from, double step, int n)
    {
        std::vector<PD3> points;
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 2; k++) points.emplace_back(from + i * step, 0, 0);
        return points;
    };
    std::vector<PD3> scattered;
    for (int i = 0; i < 300; i++) scattered.emplace_back(std::sin(i * 12.9898) * 43758.5453 - 43758, i, 0);
    std::vector<PD3> holes = row(0, 0.25, 5);
    holes.insert(holes.end(), 2, PD3(100, 0, 0));
    const std::vector<Case> cases = {
        // Float values at 1e7 are whole numbers, which a text of 8 digits also writes.
        {"floats at 1e7", row(1e7 - 1, 1, 3), true, 1},
        // A header may say float over digits that only double holds.
        {"millimetres at 1e7", row(1e7 - 1, 0.001, 2001), false, 0.001},
        {"7 digits at 1e7", row(9999990, 10, 3), true, 10},
        {"two decimals", row(-1, 0.01, 201), false, 0.01},
        {"scattered", scattered, false, 0},
        // Five values and a far one fill too little of a lattice of 0.25 to make one.
        {"few values far apart", holes, true, 0},
        {"more values than are kept", row(0, 1e-3, int(Reconstructor::PositionSpacing::MaxDistinct) + 1), false, 0},
        {"one value", row(5, 1, 1), true, 0},
        // Two samples are two values a side apart, not a lattice.
        {"two points", {PD3(-0.1, 0.3, 0), PD3(1.3, -0.4, 0.2)}, false, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        PositionBox box;
        Reconstructor::PositionSpacing spacing;
        for (const PD3 &p : c.points) box.add(p), spacing.add(p);
        EXPECT_EQ(spacing.floatValues(), c.floatValues);
        EXPECT_NEAR(spacing.latticeStep(box), c.step, c.step * 1e-3);
    }
}

TEST(ModelFrame, SaysWhenTheStoredPositionsCannotResolveTheDepth)
{
    struct Case
    {
        const char *name;
        PositionBox box;
        int mantissaBits;
        unsigned int depth;
        double width;
        std::vector<std::string> texts; // empty: no warning
        bool refused = false;           // fewer positions than a surface needs: the texts are the error's
    };
    const PositionBox at1e7 = Box(PD3(1e7 - 1, 1e7 - 1, 1e7 - 1), PD3(1e7 + 1, 1e7 + 1, 1e7 + 1));
    const std::vector<Case> cases = {
        {"float at the origin", Box(PD3(-1, -1, -1), PD3(1, 1, 1)), 24, 14, 0, {}},
        {"double at 1e7", at1e7, 53, 14, 0, {}},
        {"float at 1e7, depth 8",
         at1e7,
         24,
         8,
         0,
         {"stored as float: near (1e+07, 1e+07, 1e+07) neighbouring values lie 1 apart",
          "longest side of 2 holds only 3 distinct positions", "resolve depth 1 at most, not depth 8",
          "too few for a surface; store the positions as double"},
         true},
        // Depth 1 has cells of 1.1: the spacing of 1 resolves them.
        {"float at 1e7, depth 1", at1e7, 24, 1, 0, {}},
        {"float at 1e7, width 0.1", at1e7, 24, 8, 0.1, {"resolve depth 1 at most, not cells of width 0.1"}, true},
        // Float spacing near 1e5 is 2^-7: depth 6 cells (0.034) are resolved, depth 9 cells (0.0043) not.
        {"float at 1e5, depth 6", Box(PD3(1e5 - 1, 1e5 - 1, 1e5 - 1), PD3(1e5 + 1, 1e5 + 1, 1e5 + 1)), 24, 6, 0, {}},
        {"float at 1e5, depth 9",
         Box(PD3(1e5 - 1, 1e5 - 1, 1e5 - 1), PD3(1e5 + 1, 1e5 + 1, 1e5 + 1)),
         24,
         9,
         0,
         {"lie 0.0078125 apart", "holds only 257 distinct positions", "resolve depth 8 at most, not depth 9"}},
        {"double unit sphere at 1e15, depth 8",
         Box(PD3(1e15 - 1, 1e15, 1e15), PD3(1e15 + 1, 1e15, 1e15)),
         53,
         8,
         0,
         {"stored as double", "lie 0.125 apart", "holds only 17 distinct positions", "resolve depth 4 at most"}},
        {"one point", Box(PD3(1e7, 1e7, 1e7), PD3(1e7, 1e7, 1e7)), 24, 8, 0, {}},
        {"empty", PositionBox(), 24, 8, 0, {}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        bool warned = false;
        std::string thrown;
        try
        {
            const double spacing = Reconstructor::ValueSpacing(c.box.largestCoordinate(), c.mantissaBits);
            warned = Reconstructor::CheckPositionPrecision(
                c.box, spacing, c.mantissaBits == 24 ? "are stored as float" : "are stored as double",
                "store the positions as double", c.box.longestSide() * 1.1, c.depth, c.width, VELMORA_CALLER);
        }
        catch (const Exception &e)
        {
            thrown = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(warned, !c.texts.empty() && !c.refused);
        EXPECT_EQ(thrown.empty(), !c.refused) << thrown;
        const std::string &said = c.refused ? thrown : err;
        EXPECT_EQ(said.empty(), c.texts.empty()) << said;
        if (c.refused)
        {
            EXPECT_EQ(err, "");
        }
        for (const std::string &text : c.texts) EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
    }
}
} // namespace
} // namespace Velmora
