/*
 * Checks how values stored at tree nodes are summed along the path from the root to a leaf at a
 * given point. DataFixture grows a small tree, picks one deep leaf and prepares the neighbour key,
 * the box evaluator and the leaf's centre that the tests pass to `_accumulate`. A test then fills
 * a sparse field, accumulates into a weighted sum and compares both weight and data. The tree must
 * be sorted and flagged again after refinement, and the key sized and filled, before anything is
 * accumulated. The first test covers the box evaluator alone.
 */
#include "EvaluationTestUtilities.h"

#include <gtest/gtest.h>

#include <string>

namespace Velmora
{
namespace
{
using EvaluationTest::Node;
using EvaluationTest::Pack;
using EvaluationTest::Tree;
using BoxEvaluator = FEMIntegrator::PointEvaluator<Pack<0, 0, 0>, Pack<0, 0, 0>>;
using Colour = DirectSum<float, Point<float, 3>>;
using Extra = DirectSum<float, Point<float>>;

TEST(BoxPointEvaluator, CellsAndValuesOfAPoint)
{
    // Depth 4 gives the tables records 0 to 4. At depth 2, for example, there are 4 cells, the
    // last is 3, the interior one is 3 / 2 = 1 and the width is 0.25.
    const BoxEvaluator evaluator(4);
    EXPECT_EQ(evaluator.maxDepth, 4);
    for (const auto &table : evaluator.axisTables)
    {
        ASSERT_EQ(table.maxDepth, 4u);
        for (int j = 0; j <= 4; j++)
        {
            const auto &record = table.records[j];
            EXPECT_EQ(record.cellCount, 1 << j);
            EXPECT_EQ(record.lastCell, (1 << j) - 1);
            EXPECT_EQ(record.interiorCell, ((1 << j) - 1) / 2);
            EXPECT_EQ(record.width, 1. / (1 << j));
            EXPECT_EQ(record.firstValue, 1.);
            EXPECT_EQ(record.lastValue, 1.);
            EXPECT_EQ(record.interiorValue, 1.);
        }
    }
    // At depth 2 the coordinate 0.3 scales to 1.2 and falls in cell 1, while 1.0 scales to exactly
    // 4 and is not clamped to cell 3.
    BoxEvaluator::State state;
    evaluator.setEvaluationState(Point<double, 3>(0.3, 1.0, 0.0), 2, state);
    EXPECT_EQ(state.pointOffset[0], 1);
    EXPECT_EQ(state.pointOffset[1], 4); // one past the last cell
    EXPECT_EQ(state.pointOffset[2], 0);
    // The value is 1 on axis 1 too, although its offset 4 is no cell. The value alone therefore
    // cannot tell that the point lies outside; the offset has to be compared.
    for (int a = 0; a < 3; a++) EXPECT_EQ(state.values[a][0][0], 1.);
    EXPECT_THROW(BoxEvaluator(-1), Exception);
}

// A small tree: complete to local depth 2, one path refined to depth 4; flags as for the solution's signature.
struct DataFixture
{
    std::unique_ptr<Tree> tree = EvaluationTest::MakeTree({"data", 2, 2, 0., 0, 0, 1});
    const Node *leaf = nullptr;
    FEMTreeEvaluation::DataKey<3, float> key;
    BoxEvaluator evaluator{4};
    Point<float, 3> centre;

    DataFixture()
    {
        // Node (1, 2, 3) of depth 2 is the start of the refined path. FindLocal returns a const
        // pointer, and adding children needs a mutable one.
        Node *node = const_cast<Node *>(EvaluationTest::FindLocal(*tree, 2, 1, 2, 3));
        for (int d = 2; d < 4; d++)
        {
            // Child 5 is binary 101: the upper half in x and z, the lower in y. The offsets go
            // from (1, 2, 3) to (3, 4, 7) and then to (7, 8, 15) at depth 4.
            node->_initChildren(tree->_nodeAllocator(0), tree->nodeInitializer);
            node = node->children + 5;
        }
        // MakeTree sorted the tree before these children existed, so the sorted list, the maximum
        // depth and the validity flags are all renewed here.
        std::vector<int> map;
        tree->sortedNodes.set(tree->root, map);
        tree->maxDepth = 4;
        tree->_setFEMValidityFlags(Pack<6, 6, 6>());
        leaf = node;
        int d, off[3];
        tree->_localDepthAndOffset(leaf, d, off);
        // For offsets (7, 8, 15) at depth 4 this gives (7.5, 8.5, 15.5) / 16 = (0.46875, 0.53125,
        // 0.96875).
        for (int a = 0; a < 3; a++) centre[a] = (off[a] + 0.5f) / (1 << d);
        // The key counts depths from the root of the whole tree, hence the added depth offset:
        // local depth 4 is 4 + 2 = 6. The key is sized first and then filled for the leaf's path.
        key.set(tree->depthOffset + 4);
        key.getNeighbors(leaf);
    }
    // The node on the leaf's path at a local depth.
    const Node *pathNode(int depth) const
    {
        // A depth of 4 or more returns the leaf itself, since the climb stops at once.
        const Node *node = leaf;
        while (tree->_localDepth(node) > depth) node = node->parent();
        return node;
    }
};

TEST(DataFieldAccumulation, SumsTheEntriesOnThePathAtTheLeafCentre)
{
    DataFixture f;
    SparseNodeData<ProjectiveData<Colour, float>, Pack<0, 0, 0>> field;
    // The data is added as stored and not multiplied by its weight: (2, 2, 2) + (6, 0, 3) = (8, 2,
    // 5), with weight 1 + 2 = 3. The division by the weight happens in value().
    field[f.pathNode(0)] = ProjectiveData<Colour, float>(Colour(Point<float, 3>(2, 2, 2)), 1);
    field[f.pathNode(4)] = ProjectiveData<Colour, float>(Colour(Point<float, 3>(6, 0, 3)), 2);
    // An entry off the path adds nothing.
    field[EvaluationTest::FindLocal(*f.tree, 2, 0, 0, 0)] =
        ProjectiveData<Colour, float>(Colour(Point<float, 3>(9, 9, 9)), 5);
    ProjectiveData<Colour, float> out;
    FEMTreeEvaluation::_accumulate(*f.tree, field, f.centre, 4, f.evaluator, f.key, out);
    EXPECT_EQ(out.weight, 3.f);
    EXPECT_EQ(out.data.get<0>(), (Point<float, 3>(8, 2, 5)));
    EXPECT_FLOAT_EQ(out.value().get<0>()[0], 8.f / 3);

    // Only the depths up to the one asked for.
    ProjectiveData<Colour, float> shallow;
    // The key and the evaluator still reach depth 4, so the depth argument alone leaves out the
    // entry of weight 2.
    FEMTreeEvaluation::_accumulate(*f.tree, field, f.centre, 3, f.evaluator, f.key, shallow);
    EXPECT_EQ(shallow.weight, 1.f);
    // No entry on the path: weight 0, the data stays the zero value.
    SparseNodeData<ProjectiveData<Colour, float>, Pack<0, 0, 0>> empty;
    ProjectiveData<Colour, float> none;
    FEMTreeEvaluation::_accumulate(*f.tree, empty, f.centre, 4, f.evaluator, f.key, none);
    EXPECT_EQ(none.weight, 0.f);
    EXPECT_EQ(none.data.get<0>(), (Point<float, 3>()));
}

TEST(DataFieldAccumulation, SkipsInvalidAndGhostNodesAndPointsOutsideTheCell)
{
    DataFixture f;
    SparseNodeData<ProjectiveData<Extra, float>, Pack<0, 0, 0>> field;
    const auto entry = [](float v, float w)
    {
        // This point gets its two components at construction, so the accumulators below start from
        // an explicit zero of the same size.
        Point<float> p(2);
        p[0] = v, p[1] = -v;
        return ProjectiveData<Extra, float>(Extra(p), w);
    };
    // Powers of two make each sum name its depths: all five give 1 + 2 + 4 + 8 + 16 = 31, and a
    // missing depth leaves a gap of its own size.
    for (int d = 0; d <= 4; d++) field[f.pathNode(d)] = entry(float(1 << d), 1);
    Point<float> zero(2);
    ProjectiveData<Extra, float> all(Extra(zero), 0);
    FEMTreeEvaluation::_accumulate(*f.tree, field, f.centre, 4, f.evaluator, f.key, all);
    EXPECT_EQ(all.weight, 5.f);
    EXPECT_EQ(all.data.get<0>()[0], 31.f);
    EXPECT_EQ(all.data.get<0>()[1], -31.f);

    // Without the FEM-valid flag, or below a ghost level, a node gives nothing.
    Node *depth3 = const_cast<Node *>(f.pathNode(3));
    // Depth 3 drops out through its own flag and depth 1 through its parent's ghost flag. The
    // depth 0 node that carries the ghost flag still counts, and so does depth 2, leaving 1 + 4 +
    // 16 with weight 3.
    depth3->nodeData.flags &= static_cast<unsigned char>(~FEMTreeNodeData::FemValidFlag);
    Node *depth1 = const_cast<Node *>(f.pathNode(1));
    depth1->parent()->nodeData.setGhostFlag(true);
    ProjectiveData<Extra, float> some(Extra(zero), 0);
    FEMTreeEvaluation::_accumulate(*f.tree, field, f.centre, 4, f.evaluator, f.key, some);
    // Both flags are restored so that the next check can come out empty only because of the
    // point's position.
    depth1->parent()->nodeData.setGhostFlag(false);
    depth3->nodeData.flags |= FEMTreeNodeData::FemValidFlag;
    EXPECT_EQ(some.weight, 3.f);
    EXPECT_EQ(some.data.get<0>()[0], 1.f + 4.f + 16.f);

    // A point on the upper face of the cube lies one past the last cell of every depth: nothing is added.
    ProjectiveData<Extra, float> face(Extra(zero), 0);
    // With z = 1 the cell index at depth 4 is 16, while the leaf has offset 15. The other two
    // coordinates stay at the leaf's centre, so z alone decides.
    const Point<float, 3> onFace(f.centre[0], f.centre[1], 1.f);
    FEMTreeEvaluation::_accumulate(*f.tree, field, onFace, 4, f.evaluator, f.key, face);
    EXPECT_EQ(face.weight, 0.f);
}

TEST(DataFieldAccumulation, MissingPathNodesRaise)
{
    DataFixture f;
    // The field stays empty: the missing path node has to raise even when there is no entry to
    // add.
    SparseNodeData<ProjectiveData<Colour, float>, Pack<0, 0, 0>> field;
    ProjectiveData<Colour, float> out;
    // The key holds the path down to depth 4 only.
    FEMTreeEvaluation::DataKey<3, float> shortKey;
    // The key has room for local depth 4 but is filled from the depth 3 node, so its last level
    // has no node.
    shortKey.set(f.tree->depthOffset + 4);
    shortKey.getNeighbors(f.pathNode(3));
    try
    {
        FEMTreeEvaluation::_accumulate(*f.tree, field, f.centre, 4, f.evaluator, shortKey, out);
        FAIL() << "no exception";
    }
    catch (const Exception &e)
    {
        // The message names the depth counted from the root, 4 + 2 = 6, not the local depth 4.
        const std::string text = e.what();
        EXPECT_NE(text.find("Point is not centered on a node: ( "), std::string::npos) << text;
        EXPECT_NE(text.find(" 0 @ 6"), std::string::npos) << text;
    }
    // Deeper than the key or the evaluator.
    EXPECT_THROW(FEMTreeEvaluation::_accumulate(*f.tree, field, f.centre, 5, f.evaluator, f.key, out), Exception);
    const BoxEvaluator shallow(2);
    EXPECT_THROW(FEMTreeEvaluation::_accumulate(*f.tree, field, f.centre, 4, shallow, f.key, out), Exception);
}
} // namespace
} // namespace Velmora
