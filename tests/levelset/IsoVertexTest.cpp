// Iso-vertex placement: roots of known linear and quadratic edge functions, clamped bad roots, gradients,
// density and data of the vertex.
#include "IsoSurfaceTestUtilities.h"

#include "core/Exceptions.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace Velmora
{
namespace
{
using TestSupport::ThrownReport;
using namespace IsoSurfaceTest;
using P3 = Point<float, 3>;

Point<float, 3> AlongX(float derivative) { return P3(derivative, 0.25f, -1.f); }
} // namespace

// Square edge 0 of the back face runs along x from (0, 0, 0) to (1/2, 0, 0). End derivatives are given per
// unit length of the edge parameter t, so the corner gradients along x are twice as large.
TEST(IsoVertex, RootsOfKnownEdgeFunctions)
{
    struct Case
    {
        const char *name;
        bool nonLinearFit;
        float x0, x1, d0, d1, isoValue;
        double t;
        unsigned long long badRoots;
    };
    const Case cases[] = {
        {"linear midpoint", false, -1.f, 1.f, 0.f, 0.f, 0.f, 0.5, 0},
        {"linear off-centre", false, -1.f, 3.f, 0.f, 0.f, 0.f, 0.25, 0},
        {"linear with an iso-value", false, 1.f, 3.f, 0.f, 0.f, 1.5f, 0.25, 0},
        {"root on the first corner", false, 0.f, -2.f, 0.f, 0.f, 0.f, 0., 1},
        {"root on the second corner", false, 2.f, 0.f, 0.f, 0.f, 0.f, 1., 1},
        {"root beyond the edge", false, 1.f, 3.f, 0.f, 0.f, 5.f, 1., 1},
        // (t - 0.2)(t - 0.7): both roots inside, their mean.
        {"two quadratic roots", true, 0.14f, 0.24f, -0.9f, 1.1f, 0.f, 0.45, 0},
        // (t - 0.3)(t + 0.5): the one root inside.
        {"one quadratic root", true, -0.15f, 1.05f, 0.2f, 2.2f, 0.f, 0.3, 0},
        // Equal end derivatives: the straight line through the two values.
        {"equal derivatives", true, -1.f, 3.f, 7.f, 7.f, 0.f, 0.25, 0},
        // Derivatives that sum to zero: no finite fit, the linear root.
        {"derivatives summing to zero", true, -1.f, 3.f, 1.f, -1.f, 0.f, 0.25, 0},
        // 3 + t^2 never reaches 2: the linear root, clamped.
        {"no quadratic root", true, 3.f, 4.f, 0.f, 2.f, 2.f, 0., 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Planes<Plain> planes;
        planes.set(planes.back, 0, c.x0, AlongX(2 * c.d0), 1, c.x1, AlongX(2 * c.d1));
        Plain::_BadRootCount = 0;
        Plain::Vertex vertex;
        ASSERT_TRUE(Plain::GetIsoVertex(planes.tree, c.nonLinearFit, false, nullptr, nullptr, nullptr, c.isoValue,
                                        planes.weightKey, planes.dataKey, planes.node(), 0, HyperCube::BACK,
                                        planes.back, vertex, 0));
        EXPECT_NEAR(vertex.position[0], 0.5 * c.t, 1e-6);
        if (c.t == 0 || c.t == 1)
        {
            EXPECT_EQ(vertex.position[0], float(0.5 * c.t));
        }
        EXPECT_EQ(vertex.position[1], 0.f);
        EXPECT_EQ(vertex.position[2], 0.f);
        EXPECT_EQ(Plain::_BadRootCount.load(), c.badRoots);
        EXPECT_EQ(vertex.gradient, P3());
        EXPECT_EQ(vertex.density, 1.f);
    }
}

// Each square edge of either face lies where the cell geometry puts it.
TEST(IsoVertex, SliceEdgesOfBothFaces)
{
    struct Case
    {
        unsigned int edge, k0, k1;
        HyperCube::Direction side;
        Point<float, 3> position;
    };
    const Case cases[] = {
        {0, 0, 1, HyperCube::BACK, P3(0.125f, 0.f, 0.f)},
        {1, 0, 2, HyperCube::BACK, P3(0.f, 0.125f, 0.f)},
        {2, 1, 3, HyperCube::BACK, P3(0.5f, 0.125f, 0.f)},
        {3, 2, 3, HyperCube::FRONT, P3(0.125f, 0.5f, 0.5f)},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "edge " << c.edge);
        Planes<Plain> planes;
        auto &values = c.side == HyperCube::BACK ? planes.back : planes.front;
        planes.set(values, c.k0, -1.f, P3(1.f, 2.f, 3.f), c.k1, 3.f, P3(5.f, 6.f, 7.f));
        Plain::Vertex vertex;
        Plain::GetIsoVertex(planes.tree, false, true, nullptr, nullptr, nullptr, 0.f, planes.weightKey, planes.dataKey,
                            planes.node(), c.edge, c.side, values, vertex, 0);
        EXPECT_EQ(vertex.position, c.position);
        // Gradients are interpolated at t = 1/4.
        EXPECT_EQ(vertex.gradient, P3(2.f, 3.f, 4.f));
    }
}

TEST(IsoVertex, VerticalEdgesRunFromTheBackToTheFrontSlice)
{
    Planes<Plain> planes;
    // Square corner 3, the vertical edge at (1/2, 1/2) from z = 0.25 to z = 0.5.
    planes.back.cornerValues[planes.corner(planes.back, 3)] = -1.f;
    planes.front.cornerValues[planes.corner(planes.front, 3)] = 1.f;
    planes.back.cornerGradients[planes.corner(planes.back, 3)] = P3(0.f, 0.f, 8.f);
    planes.front.cornerGradients[planes.corner(planes.front, 3)] = P3(0.f, 0.f, 8.f);
    for (bool nonLinearFit : {false, true})
    {
        Plain::Vertex vertex;
        Plain::GetIsoVertex(planes.tree, nonLinearFit, false, nullptr, nullptr, nullptr, 0.f, planes.weightKey,
                            planes.dataKey, planes.node(), 3, 0.25f, 0.5f, planes.back, planes.front, vertex, 0);
        EXPECT_EQ(vertex.position, P3(0.5f, 0.5f, 0.375f));
        EXPECT_EQ(vertex.gradient, P3());
    }
}

TEST(IsoVertex, EqualValuesOnTheLinearPathThrow)
{
    Planes<Plain> planes;
    planes.set(planes.back, 0, 2.f, AlongX(1.f), 1, 2.f, AlongX(-1.f));
    Plain::Vertex vertex;
    for (bool nonLinearFit : {false, true})
    {
        const std::string message = ThrownReport(
            [&]
            {
                Plain::GetIsoVertex(planes.tree, nonLinearFit, false, nullptr, nullptr, nullptr, 0.f, planes.weightKey,
                                    planes.dataKey, planes.node(), 0, HyperCube::BACK, planes.back, vertex, 0);
            });
        EXPECT_NE(message.find("Not a zero-crossing root: 2 2"), std::string::npos) << message;
    }
}

// With a density estimator the vertex carries the sample depth at its position.
TEST(IsoVertex, DensityIsTheSampleDepthAtTheVertex)
{
    Planes<Plain> planes;
    planes.set(planes.back, 0, -1.f, AlongX(0.f), 1, 1.f, AlongX(0.f));
    Tree::DensityEstimator<2> density(1, 1.f);
    for (unsigned int c = 0; c < 8; c++) density[planes.tree.spaceRoot->children + c] = 0.5f + float(c);
    density[planes.tree.spaceRoot] = 3.f;
    planes.weightKey.getNeighbors(planes.node());
    Plain::Vertex vertex;
    Plain::GetIsoVertex(planes.tree, false, false, nullptr, &density, nullptr, 0.f, planes.weightKey, planes.dataKey,
                        planes.node(), 0, HyperCube::BACK, planes.back, vertex, 0);
    Tree::DensityKey key;
    key.set(1 + planes.tree.depthOffset);
    key.getNeighbors(planes.node());
    const float expected = planes.tree._sampleDepthAndWeight(density, planes.node(), vertex.position, key)[0];
    EXPECT_EQ(vertex.density, expected);
    EXPECT_NE(vertex.density, 1.f);
}

// The data is the field's weighted mean at the centre of the cell (for a vertical edge at the middle of
// its z range), summed onto the zero value; zero weight gives the zero value, no field empty data.
TEST(IsoVertex, DataIsTheFieldAtTheCellCentre)
{
    Planes<Coloured> planes;
    planes.set(planes.back, 0, -1.f, AlongX(0.f), 1, 1.f, AlongX(0.f));
    planes.back.cornerValues[planes.corner(planes.back, 3)] = -1.f;
    planes.front.cornerValues[planes.corner(planes.front, 3)] = 1.f;
    for (int i = 0; i < planes.tree.sortedNodes.size(); i++)
        planes.tree.sortedNodes.treeNodes[i]->nodeData.flags |= FEMTreeNodeData::FemValidFlag;
    Coloured::DataPointEvaluator evaluator(1);

    Coloured::DataField field;
    Coloured::Vertex vertex;
    planes.dataKey.getNeighbors(planes.node());
    const Colour unit(P3(9.f, 9.f, 9.f));
    Coloured::GetIsoVertex(planes.tree, false, false, &evaluator, nullptr, &field, 0.f, planes.weightKey,
                           planes.dataKey, planes.node(), 0, HyperCube::BACK, planes.back, vertex, unit);
    EXPECT_EQ(vertex.data.get<0>(), unit.get<0>());

    const Colour zero;

    field[planes.tree.spaceRoot] = ProjectiveData<Colour, float>(Colour(P3(2.f, 0.f, 0.f)), 1.f);
    field[planes.node()] = ProjectiveData<Colour, float>(Colour(P3(6.f, 3.f, 0.f)), 2.f);
    Coloured::GetIsoVertex(planes.tree, false, false, &evaluator, nullptr, &field, 0.f, planes.weightKey,
                           planes.dataKey, planes.node(), 0, HyperCube::BACK, planes.back, vertex, zero);
    EXPECT_EQ(vertex.data.get<0>(), P3(8.f / 3.f, 1.f, 0.f));

    // A vertical edge sampled at z = 3/4 lies outside the node's own cell: only the unit cube contributes.
    Coloured::GetIsoVertex(planes.tree, false, false, &evaluator, nullptr, &field, 0.f, planes.weightKey,
                           planes.dataKey, planes.node(), 3, 0.5f, 1.f, planes.back, planes.front, vertex, zero);
    EXPECT_EQ(vertex.data.get<0>(), P3(2.f, 0.f, 0.f));

    Coloured::GetIsoVertex(planes.tree, false, false, &evaluator, nullptr, nullptr, 0.f, planes.weightKey,
                           planes.dataKey, planes.node(), 0, HyperCube::BACK, planes.back, vertex, zero);
    EXPECT_EQ(vertex.data.get<0>(), P3());
}
} // namespace Velmora
