/*
 * Passes a small set of awkward vertices through WriteMesh::vertexConverter and
 * Reconstructor::unwrapVertexData and checks that each field arrives unchanged. The helper
 * templates fix which data argument goes in, while the caller names the output record type, so one
 * vertex can be tried against many layouts. Comparisons of floats are exact, so any normalising,
 * clamping or rounding along the way would fail. Dynamic-length values also get a check that their
 * storage is not shared with the source.
 */
#include "core/VertexConverters.h"
#include "tests/support/Points.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <tuple>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::MakePoint;
using TestSupport::Values;

using P3 = Point<float, 3>;
using PD = Point<float>;

// An extracted vertex: gradients of any length (0 included), a negative density, colours outside [0, 255].
struct Vertex
{
    P3 position, gradient;
    float density;
    P3 color;
    // Its length is set at run time, unlike the fixed three components of the other points; the
    // fixtures use lengths 3, 1 and 5.
    PD values;
};

std::vector<Vertex> Vertices()
{
    return {{P3(1, 2, 3), P3(0, 0, 7), -2.5f, P3(300, -4, 12.75f), MakePoint({10, 300, -4})},
            {P3(-1, 0.5f, 1e-30f), P3(0, 0, 0), 0.f, P3(0, 255, 256), MakePoint({0.25f})},
            {P3(0, 0, 0), P3(3, -4, 1e10f), 1e-7f, P3(-0.5f, 0.5f, 1), MakePoint({1, 2, 3, 4, 5})}};
}

// Record appears in no parameter, so callers must spell it out. The type of the last argument,
// v.values here and v.color in ColorRecord, is what tells the converter which kind of data it
// gets.
template <typename Record> Record ValuesRecord(const Vertex &v)
{
    return WriteMesh::vertexConverter<Record>(v.position, v.gradient, v.density, v.values);
}
template <typename Record> Record ColorRecord(const Vertex &v)
{
    return WriteMesh::vertexConverter<Record>(v.position, v.gradient, v.density, v.color);
}
template <typename Record> Record PlainRecord(const Vertex &v)
{
    return WriteMesh::vertexConverter<Record>(v.position, v.gradient, v.density);
}

// The values point of a record is its own copy, of the data's dimension.
void ExpectValues(const PD &out, const PD &in)
{
    EXPECT_EQ(out.dim(), in.dim());
    EXPECT_EQ(Values(out), Values(in));
    // Equal contents at different addresses show that the data was copied and not aliased.
    EXPECT_NE(out.data(), in.data());
}
} // namespace

TEST(VertexConversion, RecordsWithoutPerPointData)
{
    for (const Vertex &v : Vertices())
    {
        EXPECT_EQ(PlainRecord<P3>(v), v.position);

        // The first template argument is the scalar type, so get<0>() is the first P3 after it.
        // With three arguments passed, the second P3 has to be the gradient.
        const auto g = PlainRecord<DirectSum<float, P3, P3>>(v);
        EXPECT_EQ(g.get<0>(), v.position);
        EXPECT_EQ(g.get<1>(), v.gradient);

        const auto d = PlainRecord<DirectSum<float, P3, float>>(v);
        EXPECT_EQ(d.get<0>(), v.position);
        EXPECT_EQ(d.get<1>(), v.density);

        const auto gd = PlainRecord<DirectSum<float, P3, P3, float>>(v);
        EXPECT_EQ(gd.get<0>(), v.position);
        EXPECT_EQ(gd.get<1>(), v.gradient);
        EXPECT_EQ(gd.get<2>(), v.density);
    }
}

TEST(VertexConversion, RecordsWithColours)
{
    for (const Vertex &v : Vertices())
    {
        // This is the same record type that received the gradient in the test without per-point
        // data. Here a colour is passed too, so the second P3 must hold the colour; the record
        // type alone cannot settle the layout.
        const auto c = ColorRecord<DirectSum<float, P3, P3>>(v);
        EXPECT_EQ(c.get<0>(), v.position);
        EXPECT_EQ(c.get<1>(), v.color);

        const auto gc = ColorRecord<DirectSum<float, P3, P3, P3>>(v);
        EXPECT_EQ(gc.get<0>(), v.position);
        EXPECT_EQ(gc.get<1>(), v.gradient);
        EXPECT_EQ(gc.get<2>(), v.color);

        const auto dc = ColorRecord<DirectSum<float, P3, float, P3>>(v);
        EXPECT_EQ(dc.get<0>(), v.position);
        EXPECT_EQ(dc.get<1>(), v.density);
        EXPECT_EQ(dc.get<2>(), v.color);

        const auto gdc = ColorRecord<DirectSum<float, P3, P3, float, P3>>(v);
        EXPECT_EQ(gdc.get<0>(), v.position);
        EXPECT_EQ(gdc.get<1>(), v.gradient);
        EXPECT_EQ(gdc.get<2>(), v.density);
        EXPECT_EQ(gdc.get<3>(), v.color);
    }
}

TEST(VertexConversion, RecordsWithFurtherValues)
{
    for (const Vertex &v : Vertices())
    {
        const auto x = ValuesRecord<DirectSum<float, P3, PD>>(v);
        EXPECT_EQ(x.get<0>(), v.position);
        ExpectValues(x.get<1>(), v.values);

        const auto gx = ValuesRecord<DirectSum<float, P3, P3, PD>>(v);
        EXPECT_EQ(gx.get<0>(), v.position);
        EXPECT_EQ(gx.get<1>(), v.gradient);
        ExpectValues(gx.get<2>(), v.values);

        const auto dx = ValuesRecord<DirectSum<float, P3, float, PD>>(v);
        EXPECT_EQ(dx.get<0>(), v.position);
        EXPECT_EQ(dx.get<1>(), v.density);
        ExpectValues(dx.get<2>(), v.values);

        const auto gdx = ValuesRecord<DirectSum<float, P3, P3, float, PD>>(v);
        EXPECT_EQ(gdx.get<0>(), v.position);
        EXPECT_EQ(gdx.get<1>(), v.gradient);
        EXPECT_EQ(gdx.get<2>(), v.density);
        ExpectValues(gdx.get<3>(), v.values);
    }
}

TEST(VertexConversion, UnwrapTakesTheDataOutOfItsRecord)
{
    for (const Vertex &v : Vertices())
    {
        // The tuple is a temporary that dies at the end of this statement, so the checks below
        // need a result that owns its elements.
        const auto colour = Reconstructor::unwrapVertexData(
            std::make_tuple(v.position, v.gradient, v.density, DirectSum<float, P3>(v.color)));
        EXPECT_EQ(std::get<0>(colour), v.position);
        EXPECT_EQ(std::get<1>(colour), v.gradient);
        EXPECT_EQ(std::get<2>(colour), v.density);
        EXPECT_EQ(std::get<3>(colour), v.color);

        // Kept in a named variable because its values are compared with the unwrapped ones later.
        // Building the record already copies v.values, so differing from the fixture's address
        // would not show that unwrapping copies as well.
        const auto record = std::make_tuple(v.position, v.gradient, v.density, DirectSum<float, PD>(v.values));
        const auto values = Reconstructor::unwrapVertexData(record);
        EXPECT_EQ(std::get<0>(values), v.position);
        EXPECT_EQ(std::get<1>(values), v.gradient);
        EXPECT_EQ(std::get<2>(values), v.density);
        ExpectValues(std::get<3>(values), v.values);
        // A copy of the record's values, not a view of them.
        ExpectValues(std::get<3>(values), std::get<3>(record).get<0>());
    }
}
} // namespace Velmora
