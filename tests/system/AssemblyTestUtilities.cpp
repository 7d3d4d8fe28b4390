/*
 * Builds the shared fixture trees for the assembly tests, with small helpers that make samples,
 * compare records and look up nodes. The trees are built once, on the first call, and handed out
 * by reference, so a change made by one caller is seen by the next. Each tree is refined, sorted
 * and flagged before its node map, samples and infos are made, because those rest on the finished
 * tree.
 */
#include "AssemblyTestUtilities.h"

#include <cstring>

namespace Velmora
{
namespace AssemblyTest
{
NodeAndPointSample<3, float> MakeSample(const Node *node, const Point<float, 3> &p, float w)
{
    NodeAndPointSample<3, float> sample;
    sample.node = const_cast<Node *>(node);
    // The data is stored multiplied by its weight: p = (0.5, 0.25, 1) with w = 2 is kept as (1,
    // 0.5, 2) beside the weight 2.
    sample.sample = ProjectiveData<Point<float, 3>, float>(p * w, w);
    return sample;
}

// Compares raw bytes, so 0.f and -0.f count as different and two NaNs with the same bits as equal.
bool SameRecord(const Sample &a, const Sample &b) { return std::memcmp(&a, &b, sizeof(Sample)) == 0; }

const CDual FixtureConstraintDual(0.5f, 3.f);
const SDual FixtureSystemDual(3.f);

std::vector<AssemblyTree> &AssemblyTrees()
{
    static std::vector<AssemblyTree> trees = []
    {
        std::vector<AssemblyTree> list;
        const char *names[] = {"complete", "adaptive", "dirichlet"};
        for (int kind = 0; kind < 3; kind++)
        {
            AssemblyTree t{names[kind], std::make_unique<Tree>(), nullptr, {}, nullptr, nullptr};
            Tree &tree = *t.tree;
            SystemTest::SetDepthOffsetTwo(tree);
            // The seed restarts for each tree, so the last two get the same refinement and ghost
            // marks and part ways only at the Dirichlet draws.
            std::mt19937 rng(17);
            if (kind == 0)
                TestSupport::RefineShell(tree, tree.root, AssemblyTreeDepth, AssemblyTreeDepth, 1., rng);
            else
            {
                TestSupport::RefineShell(tree, tree.root, AssemblyTreeDepth, 2, 0.55, rng);
                SystemTest::MarkGhosts(tree, AssemblyTreeDepth - 1, 0.2, rng);
                SystemTest::MarkGhosts(tree, AssemblyTreeDepth - 2, 0.15, rng);
            }
            SystemTest::Sort(tree);
            tree._setSpaceValidityFlags();
            if (kind == 2)
            {
                std::uniform_int_distribution<int> pick(0, 7);
                for (int i = 0; i < tree.sortedNodes.size(); i++)
                    if (pick(rng) == 0)
                        tree.sortedNodes.treeNodes[i]->nodeData.flags |= FEMTreeNodeData::DirichletSupportFlag;
            }
            t.nodes = std::make_unique<SystemTest::NodeMap>(tree);
            std::uniform_real_distribution<float> unit(0.f, 1.f), weight(0.5f, 2.f);
            for (int s = 0; s < 300; s++)
            {
                const Point<float, 3> p(unit(rng), unit(rng), unit(rng));
                t.samples.push_back(MakeSample(tree.leaf(p), p, weight(rng)));
            }
            t.exact.reset(FEMTreeSystem::newExactPointInterpolationInfo(tree, t.samples, FixtureConstraintDual,
                                                                        FixtureSystemDual));
            t.approximate.reset(FEMTreeSystem::newApproximatePointInterpolationInfo(
                tree, t.samples, FixtureConstraintDual, FixtureSystemDual, AssemblyTreeDepth));
            // The tree is held by pointer, so moving the entry keeps its address and the node
            // pointers in the samples valid.
            list.push_back(std::move(t));
        }
        return list;
    }();
    return trees;
}

const Node *FindLocal(const AssemblyTree &t, int localDepth, const int localOffset[3])
{
    const int depth = localDepth + t.tree->depthOffset;
    // Local offset 0 lies in the middle of the full range: with depth offset 2, local depth 1 is
    // depth 3, the inset is 4, and local offset -1 becomes 3.
    const int inset = 1 << (depth - 1);
    const int offset[3] = {localOffset[0] + inset, localOffset[1] + inset, localOffset[2] + inset};
    return t.nodes->find(depth, offset);
}
} // namespace AssemblyTest
} // namespace Velmora
