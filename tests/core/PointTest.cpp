/*
 * Checks the arithmetic and ownership of points whose dimension is set at run time, those with a
 * fixed dimension of three, and the conversion of vertex values into a chosen tuple type. The
 * run-time points are read back through Values(), so one comparison covers both length and
 * components. Errors are checked by their message text as well as by being thrown.
 */
#include "core/Geometry.h"
#include "core/VertexConverters.h"
#include "tests/support/Points.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::MakePoint;
using TestSupport::Values;

using P3 = Point<float, 3>;
using PD = Point<float>;

// Drops the first line of the message. Without a line break, find() returns npos, npos + 1 wraps
// to 0 and the whole text comes back.
std::string Lines12(const Exception &e)
{
    const std::string text = e.what();
    return text.substr(text.find('\n') + 1);
}
} // namespace

TEST(RuntimePoint, AssignmentAndAdditionFollowTheDimensionRules)
{
    enum Op
    {
        Assign,
        Add
    };
    // An empty target takes the source's dimension in both operations. An empty source can be
    // assigned to any target, but added only to an empty one; otherwise the dimensions must be
    // equal.
    struct Case
    {
        const char *name;
        Op op;
        std::vector<float> target, source;
        std::vector<float> result; // target afterwards
        const char *error;         // message line 3, or null
    } cases[] = {
        {"empty = p adopts", Assign, {}, {1, 2, 3}, {1, 2, 3}, nullptr},
        {"p = empty empties", Assign, {1, 2}, {}, {}, nullptr},
        {"equal dimensions copy", Assign, {1, 2}, {5, 6}, {5, 6}, nullptr},
        {"4 = 3 throws", Assign, {1, 2, 3, 4}, {5, 6, 7}, {1, 2, 3, 4}, "Dimensions don't match: 4 != 3"},
        {"empty += p copies", Add, {}, {1, 2, 3}, {1, 2, 3}, nullptr},
        {"p += q adds", Add, {1, 2, 3}, {10, 20, 30}, {11, 22, 33}, nullptr},
        {"p += empty throws", Add, {1, 2, 3}, {}, {1, 2, 3}, "Dimensions don't match: 3 != 0"},
        {"2 += 3 throws", Add, {1, 2}, {1, 2, 3}, {1, 2}, "Dimensions don't match: 2 != 3"},
        {"empty += empty", Add, {}, {}, {}, nullptr},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        PD target(static_cast<unsigned int>(c.target.size())), source(static_cast<unsigned int>(c.source.size()));
        for (size_t i = 0; i < c.target.size(); i++) target[i] = c.target[i];
        for (size_t i = 0; i < c.source.size(); i++) source[i] = c.source[i];
        // Stays empty unless the operation throws, which is how the cases without an error prove
        // that nothing was thrown.
        std::string message;
        try
        {
            if (c.op == Assign)
                target = source;
            else
                target += source;
        }
        catch (const Exception &e)
        {
            message = Lines12(e);
        }
        if (c.error)
        {
            const std::string function =
                c.op == Assign ? "Velmora::Point<float>::operator=\n" : "Velmora::Point<float>::operator+=\n";
            EXPECT_NE(message.find(function), std::string::npos) << message;
            // The line break and indentation are part of the search text, so the error must start
            // its own line.
            EXPECT_NE(message.find(std::string("\n            ") + c.error), std::string::npos) << message;
        }
        else
            EXPECT_EQ(message, "");
        // Runs after a throw too: a refused operation must leave the target as it was, so 4 = 3
        // still holds 1, 2, 3, 4.
        EXPECT_EQ(Values(target), c.result);
        EXPECT_EQ(target.dim(), c.result.size());
        // A null array and dimension 0 go together, also for a target that has just been emptied.
        EXPECT_EQ(target.data() == nullptr, c.result.empty());
    }
}

TEST(RuntimePoint, CopiesOwnTheirArrays)
{
    const PD empty;
    const PD emptyCopy(empty);
    EXPECT_EQ(emptyCopy.dim(), 0u);
    EXPECT_EQ(emptyCopy.data(), nullptr);

    PD p = MakePoint({1, 2, 3});
    PD copy(p);
    // Separate arrays, so the write of 9 below must not reach p.
    EXPECT_NE(copy.data(), p.data());
    copy[0] = 9;
    EXPECT_EQ(p[0], 1.f);

    PD &alias = p;
    p = alias; // self-assignment changes nothing
    EXPECT_EQ(Values(p), (std::vector<float>{1, 2, 3}));

    PD moved(std::move(copy));
    EXPECT_EQ(Values(moved), (std::vector<float>{9, 2, 3}));
    // Reading the source after the move is intended: it must be left empty, its values now held by
    // the new point.
    EXPECT_EQ(copy.dim(), 0u);
    PD wrong = MakePoint({1, 2});
    // Moving doesn't get round the dimension rule: 2 != 3 throws, and the source must keep its
    // three values.
    EXPECT_THROW(wrong = std::move(moved), Exception);
    EXPECT_EQ(moved.dim(), 3u);
}

TEST(RuntimePoint, ScalesAndSubtractsComponentWise)
{
    const PD p = MakePoint({2, 4, 8});
    // Powers of two scale without rounding in float, so exact comparison is sound here.
    EXPECT_EQ(Values(p * 0.5f), (std::vector<float>{1, 2, 4}));
    EXPECT_EQ(Values(0.5f * p), (std::vector<float>{1, 2, 4}));
    EXPECT_EQ(Values(p / 2.f), (std::vector<float>{1, 2, 4}));
    EXPECT_EQ(Values(p - p * 0.5f), (std::vector<float>{1, 2, 4}));
    EXPECT_EQ(Values(p + p), (std::vector<float>{4, 8, 16}));
    EXPECT_EQ((PD() * 2.f).dim(), 0u);
}

TEST(FixedPoint, ArithmeticPrintingAndCrossProduct)
{
    // Unlike a default run-time point, which is empty, a default fixed point has three components,
    // all zero.
    const P3 zero;
    EXPECT_EQ(zero, P3(0, 0, 0));
    const P3 a(1, 2, 3), b(4, 5, 6);
    EXPECT_EQ(a + b, P3(5, 7, 9));
    EXPECT_EQ(b - a, P3(3, 3, 3));
    EXPECT_EQ(a * 2.f, P3(2, 4, 6));
    EXPECT_EQ(2.f * a, P3(2, 4, 6));
    EXPECT_EQ(-a, P3(-1, -2, -3));
    // 1 * 4 + 2 * 5 + 3 * 6 = 32.
    EXPECT_EQ(P3::Dot(a, b), 32.f);
    EXPECT_EQ(P3::SquareNorm(a), 14.f);
    EXPECT_FLOAT_EQ(P3::Length(P3(3, 4, 0)), 5.f);

    std::ostringstream text;
    text << a;
    EXPECT_EQ(text.str(), "( 1 , 2 , 3 )");

    // Right-handed: x cross y gives z, and swapping the operands flips the sign.
    EXPECT_EQ(CrossProduct(P3(1, 0, 0), P3(0, 1, 0)), P3(0, 0, 1));
    EXPECT_EQ(CrossProduct(P3(0, 1, 0), P3(1, 0, 0)), P3(0, 0, -1));
    // (2 * 6 - 3 * 5, 3 * 4 - 1 * 6, 1 * 5 - 2 * 4) = (-3, 6, -3).
    EXPECT_EQ(CrossProduct(a, b), P3(-3, 6, -3));
}

TEST(VertexConverter, CopiesKeptValuesAndGivesTheDataItsDimension)
{
    const P3 position(1, 2, 3), gradient(0, 0, 7); // a gradient of length 7 stays as it is
    const float density = -2.5f;
    const PD data = MakePoint({10, 300, -4});

    // The arguments are the same in all three conversions; the requested type decides which are
    // kept. This one leaves out gradient and density, so the data moves up to index 1.
    const auto pd = WriteMesh::vertexConverter<DirectSum<float, P3, PD>>(position, gradient, density, data);
    EXPECT_EQ(pd.get<0>(), position);
    EXPECT_EQ(Values(pd.get<1>()), Values(data));

    const auto pdd = WriteMesh::vertexConverter<DirectSum<float, P3, float, PD>>(position, gradient, density, data);
    EXPECT_EQ(pdd.get<0>(), position);
    EXPECT_EQ(pdd.get<1>(), density);
    EXPECT_EQ(Values(pdd.get<2>()), Values(data));

    // Two neighbours share the type P3, so only their order tells them apart: index 1 must hold
    // (0, 0, 7), not the position.
    const auto all = WriteMesh::vertexConverter<DirectSum<float, P3, P3, float, PD>>(position, gradient, density, data);
    EXPECT_EQ(all.get<1>(), gradient);
    EXPECT_EQ(all.get<2>(), density);
    EXPECT_EQ(Values(all.get<3>()), Values(data));
}
} // namespace Velmora
