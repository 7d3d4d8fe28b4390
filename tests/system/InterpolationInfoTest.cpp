/*
 * Checks two kinds of point records built from weighted samples in an octree. Exact info keeps a
 * record per list entry, ordered so that a node's subtree is one contiguous range; approximate
 * info keeps one merged record per active node that has weight to hold. MakeSampledTree supplies
 * an indexed tree with samples, the tests pass both to the FEMTreeSystem factories and read the
 * results mostly through sampleRange and sample. Expected values come from separate plain walks:
 * ExactHolder with a pre-order visit, sums over ancestors, or SerialApproximateInfo. Node indices
 * must be set after refinement and before an info is built, since records are looked up by node
 * index.
 */
#include "AssemblyTestUtilities.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

namespace Velmora
{
namespace
{
using AssemblyTest::ApproximateInfo;
using AssemblyTest::CDual;
using AssemblyTest::ExactInfo;
using AssemblyTest::Sample;
using AssemblyTest::SDual;
using SystemTest::Node;
using SystemTest::Tree;

// Target 0.5 and weight 3, so a sample's dual value is 0.5 * 3 = 1.5 times its record weight. The
// factors 1.5 further down come from here.
const CDual TestConstraintDual(0.5f, 3.f);
const SDual TestSystemDual(3.f);

// A tree as the pipeline holds it before finalization (depth offset 1, indices of resetIndices) with its sample
// list: random points of the unit cube in the leaves that contain them, some leaves holding several entries.
struct SampledTree
{
    // Held by pointer so that returning a SampledTree by value leaves the Tree where it is. The
    // samples point at its nodes, so it has to live as long as they do.
    std::unique_ptr<Tree> tree;
    std::vector<NodeAndPointSample<3, float>> samples;
};

SampledTree MakeSampledTree(unsigned int seed, size_t count, bool withZeroWeights)
{
    SampledTree s{std::make_unique<Tree>(), {}};
    std::mt19937 rng(seed);
    TestSupport::RefineShell(*s.tree, *s.tree->spaceRoot, 5, 2, 0.5, rng);
    // Runs after the last refinement so that the nodes just created get indices too.
    s.tree->resetIndices(0xFF);
    std::uniform_real_distribution<float> unit(0.f, 1.f), weight(0.25f, 2.f);
    for (size_t i = 0; i < count; i++)
    {
        const Point<float, 3> p(unit(rng), unit(rng), unit(rng));
        // With zero weights on, entries 3, 10, 17 and so on weigh nothing; the rest lie between
        // 0.25 and 2. A zero entry draws no random weight, which shifts the generator, so the same
        // seed gives different later points in the two modes.
        const float w = withZeroWeights && i % 7 == 3 ? 0.f : weight(rng);
        s.samples.push_back(AssemblyTest::MakeSample(s.tree->leaf(p), p, w));
    }
    return s;
}

// The nodes of the space root's subtree in depth-first pre-order.
std::vector<const Node *> SubtreeNodes(const Tree &tree)
{
    std::vector<const Node *> nodes;
    // The cast picks the const traversal, which hands out const nodes; spaceRoot is a non-const
    // pointer even in a const Tree.
    static_cast<const Node *>(tree.spaceRoot)->processNodes([&](const Node *node) { nodes.push_back(node); });
    return nodes;
}

// Climbs from node over its parents, so the cost is the depth and not the subtree size. A null
// node or a null ancestor gives false, because the loop ends before it compares null.
bool IsAncestorOrSelf(const Node *ancestor, const Node *node)
{
    for (; node; node = node->parent())
        if (node == ancestor) return true;
    return false;
}

// The first active, space-valid node from the entry's node towards the root.
const Node *ExactHolder(const Tree &tree, const Node *node)
{
    while (node && !(IsActiveNode(node) && tree._isValidSpaceNode(node))) node = node->parent();
    // Null when no node on the path qualifies.
    return node;
}

// --- Exact info ---

TEST(ExactPointInterpolationInfo, RecordsFollowTheTreeInDepthFirstOrderWithMeanPositionsAndScaledWeights)
{
    for (const bool zeroWeights : {false, true})
    {
        const SampledTree s = MakeSampledTree(11, 600, zeroWeights);
        const Tree &tree = *s.tree;
        std::unique_ptr<ExactInfo> info(
            FEMTreeSystem::newExactPointInterpolationInfo(tree, s.samples, TestConstraintDual, TestSystemDual));
        // One scale for all exact records, taken from the deepest level and not from the entry's
        // own node. With five levels below the space root it is 2^5 = 32.
        const float scale = float(1 << (tree.root.maxDepth() - tree.depthOffset));

        // The expected record sequence: nodes in pre-order, each node's entries in list order.
        std::map<const Node *, std::vector<size_t>> entriesOf;
        // An entry without a holder lands under the null key, which the walk below never visits;
        // the size check on order would then fail.
        for (size_t e = 0; e < s.samples.size(); e++) entriesOf[ExactHolder(tree, s.samples[e].node)].push_back(e);
        std::vector<size_t> order;
        std::map<const Node *, std::pair<size_t, size_t>> expectedRange;
        // A lambda cannot name itself, so it receives itself as self. The return type is spelled
        // out because the body calls self before one could be deduced.
        const auto visit = [&](const Node *node, const auto &self) -> void
        {
            // A node's range covers its own entries and then those of its whole subtree. With
            // begin 10, two own entries and three in the first child, the node gets [10, 15) and
            // that child [12, 15).
            const size_t begin = order.size();
            for (size_t e : entriesOf[node]) order.push_back(e);
            if (node->children)
                for (int c = 0; c < 8; c++) self(node->children + c, self);
            expectedRange[node] = {begin, order.size()};
        };
        visit(tree.spaceRoot, visit);
        ASSERT_EQ(order.size(), s.samples.size());
        ASSERT_EQ(info->samples.size(), s.samples.size());

        for (const Node *node : SubtreeNodes(tree))
        {
            // Every node is checked, including those without entries, whose empty range must still
            // sit at the right place in the sequence.
            size_t begin, end;
            info->sampleRange(node, begin, end);
            EXPECT_EQ(begin, expectedRange[node].first);
            EXPECT_EQ(end, expectedRange[node].second);
        }
        for (size_t r = 0; r < order.size(); r++)
        {
            const NodeAndPointSample<3, float> &entry = s.samples[order[r]];
            const Sample &record = info->sample(r);
            const float w = entry.sample.weight;
            // Exact info keeps a record even for a weightless entry, so positions in the list and
            // in the records stay in step.
            if (w == 0)
            {
                // No mean: the record stays zero instead of turning into NaN.
                EXPECT_EQ(record.weight, 0.f);
                EXPECT_EQ(record.dualValue, 0.f);
                for (int a = 0; a < 3; a++) EXPECT_EQ(record.position[a], 0.f);
                continue;
            }
            // The sample data is a position times its weight, so dividing by w gives the point
            // back. For w = 2 and scale 32 the record has weight 64 and dual value 1.5 * 64 = 96.
            for (int a = 0; a < 3; a++) EXPECT_EQ(record.position[a], entry.sample.data[a] / w);
            EXPECT_EQ(record.weight, w * scale);
            EXPECT_FLOAT_EQ(record.dualValue, 0.5f * 3.f * record.weight);
        }
    }
}

// Covers the grouping of records by node and the move of an entry from a ghost up to the node that
// stands in for it.
TEST(ExactPointInterpolationInfo, EntriesSharingANodeAreConsecutiveAndEntriesBelowGhostsGoToTheFirstActiveAncestor)
{
    SampledTree s = MakeSampledTree(5, 0, false);
    Tree &tree = *s.tree;
    // A node with children whose children are ghosts, and a plain leaf.
    Node *ghostParent = nullptr;
    tree.spaceRoot->processNodes(
        [&](Node *node)
        {
            // Takes the first match in traversal order at local depth 2. Its first child must have
            // children as well, so that an entry can be placed two levels down, at local depth 4.
            if (!ghostParent && node->children && node->children[0].children && tree._localDepth(node) == 2)
                ghostParent = node;
        });
    ASSERT_NE(ghostParent, nullptr);
    TestSupport::SetGhostFlags(*ghostParent, true);
    Node *deep = ghostParent->children[0].children + 3;
    const Node *leaf = tree.leaf(Point<float, 3>(0.9f, 0.9f, 0.9f));
    // If the leaf lay below ghostParent, its two entries would move up as well and the counts
    // below would be wrong.
    ASSERT_FALSE(IsAncestorOrSelf(ghostParent, leaf));
    // The entry for deep sits between the two leaf entries, so the leaf records can only end up
    // adjacent if they are grouped by node.
    s.samples = {AssemblyTest::MakeSample(leaf, Point<float, 3>(0.9f, 0.9f, 0.9f), 1.f),
                 AssemblyTest::MakeSample(deep, Point<float, 3>(0.01f, 0.01f, 0.01f), 2.f),
                 AssemblyTest::MakeSample(leaf, Point<float, 3>(0.91f, 0.9f, 0.9f), 4.f)};
    std::unique_ptr<ExactInfo> info(
        FEMTreeSystem::newExactPointInterpolationInfo(tree, s.samples, TestConstraintDual, TestSystemDual));
    size_t begin, end;
    info->sampleRange(leaf, begin, end);
    ASSERT_EQ(end - begin, 2u);
    // The common scale cancels in the ratio. A value of 1/4, and not 4, also shows that entries of
    // one node keep their list order.
    EXPECT_FLOAT_EQ(info->sample(begin).weight / info->sample(begin + 1).weight, 1.f / 4.f);
    info->sampleRange(ghostParent, begin, end);
    ASSERT_EQ(end - begin, 1u);
    // The position identifies the record as the one of the entry attached to deep.
    EXPECT_FLOAT_EQ(info->sample(begin).position[0], 0.01f);
    // Ghost nodes hold nothing of their own.
    info->sampleRange(ghostParent->children, begin, end);
    EXPECT_EQ(begin, end);
    // Moving an entry up must neither lose nor duplicate it, so the root still spans three
    // records.
    info->sampleRange(tree.spaceRoot, begin, end);
    EXPECT_EQ(end - begin, 3u);
}

// The added entry is last in the list but must come first in the range of its node, ahead of the
// records of the children.
TEST(ExactPointInterpolationInfo, EntriesAtANodeWithChildrenGetTheirOwnRecordsBeforeTheChildren)
{
    SampledTree s = MakeSampledTree(9, 40, false);
    Tree &tree = *s.tree;
    // Attach one entry to an interior node; its records must not overlap those of any other node.
    Node *inner = tree.spaceRoot->children + 5;
    ASSERT_NE(inner->children, nullptr);
    s.samples.push_back(AssemblyTest::MakeSample(inner, Point<float, 3>(0.7f, 0.2f, 0.7f), 1.5f));
    std::unique_ptr<ExactInfo> info(
        FEMTreeSystem::newExactPointInterpolationInfo(tree, s.samples, TestConstraintDual, TestSystemDual));
    size_t begin, end, childBegin, childEnd;
    info->sampleRange(inner, begin, end);
    info->sampleRange(inner->children, childBegin, childEnd);
    // The forty random entries sit in leaves, so inner has exactly one record of its own and its
    // first child starts one later.
    ASSERT_EQ(childBegin, begin + 1);
    EXPECT_FLOAT_EQ(info->sample(begin).position[1], 0.2f);
    // The last child's range has to close together with that of inner; a gap here would mean a
    // record counted to neither.
    info->sampleRange(inner->children + 7, childBegin, childEnd);
    EXPECT_EQ(childEnd, end);
    info->sampleRange(tree.spaceRoot, begin, end);
    EXPECT_EQ(begin, 0u);
    EXPECT_EQ(end, s.samples.size());
}

// --- Approximate info ---

TEST(ApproximatePointInterpolationInfo, EveryActiveNodeHoldsTheMergedTotalsOfItsSubtree)
{
    const SampledTree s = MakeSampledTree(3, 500, true);
    const Tree &tree = *s.tree;
    std::unique_ptr<ApproximateInfo> info(
        FEMTreeSystem::newApproximatePointInterpolationInfo(tree, s.samples, TestConstraintDual, TestSystemDual, 5));
    size_t records = 0;
    for (const Node *node : SubtreeNodes(tree))
    {
        // Sums the raw entries for each node directly, in double, as a reference that shares no
        // code with the merge. It visits every sample for every node, which is affordable only at
        // this size.
        double weight = 0, position[3] = {};
        for (const NodeAndPointSample<3, float> &entry : s.samples)
        {
            if (entry.sample.weight == 0 || !IsAncestorOrSelf(node, entry.node)) continue;
            weight += entry.sample.weight;
            for (int a = 0; a < 3; a++) position[a] += entry.sample.data[a];
        }
        size_t begin, end;
        info->sampleRange(node, begin, end);
        // Unlike exact info, approximate info has no record where only weightless entries lie, so
        // the range is empty.
        if (weight == 0)
        {
            EXPECT_EQ(begin, end);
            continue;
        }
        ASSERT_EQ(end, begin + 1);
        records++;
        const Sample &record = info->sample(begin);
        // The scale follows the node's own depth here: a total weight of 1.25 becomes 1.25 at the
        // space root and 10 at local depth 3.
        const double scale = double(1 << tree._localDepth(node));
        EXPECT_NEAR(record.weight, weight * scale, 1e-5 * weight * scale);
        for (int a = 0; a < 3; a++) EXPECT_NEAR(record.position[a], position[a] / weight, 1e-5);
        EXPECT_NEAR(record.dualValue, 1.5 * record.weight, 1e-5 * record.weight);
    }
    // Each record was met once in the walk, so equal counts rule out extra records that no node's
    // range shows.
    EXPECT_EQ(records, info->sampleData.size());
}

// The only entry weighs 2. The space root at local depth 0 reports 2 * 1 = 2 and inner at local
// depth 1 reports 2 * 2 = 4.
TEST(ApproximatePointInterpolationInfo, EntriesAtANodeWithChildrenCountInItsAncestors)
{
    SampledTree s = MakeSampledTree(9, 0, false);
    Tree &tree = *s.tree;
    Node *inner = tree.spaceRoot->children + 2;
    ASSERT_NE(inner->children, nullptr);
    s.samples.push_back(AssemblyTest::MakeSample(inner, Point<float, 3>(0.2f, 0.7f, 0.2f), 2.f));
    std::unique_ptr<ApproximateInfo> info(
        FEMTreeSystem::newApproximatePointInterpolationInfo(tree, s.samples, TestConstraintDual, TestSystemDual, 5));
    size_t begin, end;
    info->sampleRange(tree.spaceRoot, begin, end);
    ASSERT_EQ(end, begin + 1);
    EXPECT_FLOAT_EQ(info->sample(begin).weight, 2.f);
    info->sampleRange(inner, begin, end);
    ASSERT_EQ(end, begin + 1);
    EXPECT_FLOAT_EQ(info->sample(begin).weight, 4.f);
}

// The approximate records as one thread builds them entry by entry and in one post-order walk.
std::unique_ptr<ApproximateInfo> SerialApproximateInfo(const Tree &tree,
                                                       const std::vector<NodeAndPointSample<3, float>> &samples)
{
    // Works in three passes: add raw sums at each entry's nearest active node, merge them from the
    // children upwards, then turn sums into means and scale them. The scaling must come last,
    // because the factor differs by depth and scaled sums could not be added across levels.
    auto info = std::make_unique<ApproximateInfo>(TestConstraintDual, TestSystemDual);
    auto &data = info->sampleData;
    const float dual = TestConstraintDual.target * TestConstraintDual.weight;
    for (const NodeAndPointSample<3, float> &entry : samples)
    {
        const Node *node = entry.node;
        while (node && !IsActiveNode(node)) node = node->parent();
        // Checked before data[node], which creates a record on first use; a weightless entry must
        // not leave one behind.
        if (!node || entry.sample.weight == 0) continue;
        Sample &record = data[node];
        record.position += entry.sample.data;
        record.weight += entry.sample.weight;
        record.dualValue += dual * entry.sample.weight;
    }
    // Returns whether the node's subtree yielded anything to merge. Children are handled first, so
    // their records are complete before the parent reads them.
    const auto merge = [&](const Node *node, const auto &self) -> bool
    {
        // The walk stops at a flagged node, so records further down are not merged into it or into
        // each other. They stay as the first pass left them until the final pass scales them.
        if (!node->children || node->nodeData.getGhostFlag()) return data(node) != nullptr;
        Sample sums;
        bool any = false;
        for (unsigned int c = 0; c < Node::ChildCount; c++)
        {
            if (!self(node->children + c, self)) continue;
            // A true result does not promise a record at the child itself: an inactive node
            // returns true after merging children but gets none. Hence the lookup by call, which
            // creates nothing.
            if (const Sample *record = data(node->children + c))
            {
                sums.position += record->position;
                sums.weight += record->weight;
                sums.dualValue += record->dualValue;
                any = true;
            }
        }
        if (!any) return data(node) != nullptr;
        if (IsActiveNode(node))
        {
            // The record is first touched after the recursion, so a parent without own entries
            // gets its record after those of its children. The test compares record indices, so
            // this order matters.
            Sample &record = data[node];
            record.position += sums.position;
            record.weight += sums.weight;
            record.dualValue += sums.dualValue;
        }
        return true;
    };
    merge(tree.spaceRoot, merge);
    static_cast<const Node *>(tree.spaceRoot)
        ->processNodes(
            [&](const Node *node)
            {
                Sample *record = data(node);
                // Visits the whole subtree, including active nodes below flagged ones that the
                // merge did not reach.
                if (!record || !IsActiveNode(node)) return;
                // Turns the sums into means first, so the dual value can be rebuilt from the
                // scaled weight. Entries of weight 1 and 3 sum to weight 4 and dual 6, a mean of
                // 1.5; with a depth scale of 4 the record ends with weight 16 and dual 24.
                FEMTreeSystem::InterpolationInternal::DivideByWeight(*record);
                record->weight *= FEMTreeSystem::InterpolationInternal::DepthScale<float>(tree._localDepth(node));
                record->dualValue = record->weight * record->dualValue;
            });
    return info;
}

TEST(ApproximatePointInterpolationInfo, RecordsAndTheirOrderAreThoseOfTheSerialWalkOnAnyThreads)
{
    // Ghost subtrees above and below the level at which the threads split the tree (one flagged node above it,
    // whose grandchildren are active again), entries below ghosts, at inner nodes and several in one leaf.
    SampledTree s = MakeSampledTree(21, 1500, true);
    Tree &tree = *s.tree;
    // Sets the flag on this one node only. Its children become ghosts, while the grandchildren
    // have an unflagged parent and count as active.
    tree.spaceRoot->children[5].nodeData.setGhostFlag(true);
    Node *deep = nullptr;
    tree.spaceRoot->processNodes(
        [&](Node *node)
        {
            // Searched under child 2, away from the flagged child 5, so that the two ghost regions
            // do not overlap.
            if (!deep && tree._localDepth(node) == 3 && node->children &&
                IsAncestorOrSelf(tree.spaceRoot->children + 2, node))
                deep = node;
        });
    ASSERT_NE(deep, nullptr);
    TestSupport::SetGhostFlags(*deep, true);
    for (int i = 0; i < 40; i++)
    {
        const Point<float, 3> p(0.01f * i, 0.5f, 0.3f);
        // Each of the eight children of the space root gets five entries. The points need not lie
        // inside those nodes; the entry counts for the node it is attached to.
        s.samples.push_back(AssemblyTest::MakeSample(tree.spaceRoot->children + (i % 8), p, 0.5f + i));
    }
    // Entries at the inner nodes below the flagged one: those of its grandchildren are active.
    tree.spaceRoot->children[5].processNodes(
        [&](Node *node)
        {
            if (node->children && tree._localDepth(node) <= 3)
                s.samples.push_back(AssemblyTest::MakeSample(node, Point<float, 3>(0.7f, 0.2f, 0.6f), 1.5f));
        });
    const std::unique_ptr<ApproximateInfo> serial = SerialApproximateInfo(tree, s.samples);
    std::vector<TestSupport::PoolConfig> configs = TestSupport::ThreadedConfigs;
    // The one-thread setup is added so that the library's own serial run is also held against the
    // reference.
    configs.push_back(TestSupport::SerialConfig);
    for (const TestSupport::PoolConfig &config : configs)
    {
        SCOPED_TRACE(config.threads);
        // Has to exist before the info is built, since the build is what should run under this
        // configuration.
        TestSupport::PoolSettings pool(config);
        std::unique_ptr<ApproximateInfo> info(FEMTreeSystem::newApproximatePointInterpolationInfo(
            tree, s.samples, TestConstraintDual, TestSystemDual, 5));
        ASSERT_EQ(info->sampleData.size(), serial->sampleData.size());
        // Compares the index of every node, including those without a record, so a record that is
        // missing, extra or in another place shows up.
        for (const Node *node : SubtreeNodes(tree))
            EXPECT_EQ(info->sampleData.index(node), serial->sampleData.index(node));
        for (size_t i = 0; i < info->sampleData.size(); i++)
            EXPECT_TRUE(AssemblyTest::SameRecord(info->sampleData.data(i), serial->sampleData.data(i))) << i;
    }
}

// --- Both ---

TEST(PointInterpolationInfo, OneSampleAtLocalDepthThreeOfADepthFiveTree)
{
    Tree tree;
    std::mt19937 rng(1);
    TestSupport::RefineShell(tree, *tree.spaceRoot, 5, 0, 0., rng);
    // One branch down to local depth 5.
    Node *node = tree.spaceRoot;
    while (tree._localDepth(node) < 5)
    {
        // Adds children only where the refinement left none, then always follows child 6, so node
        // ends at local depth 5 whatever was there before.
        if (!node->children) node->_initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
        node = node->children + 6;
    }
    tree.resetIndices(0xFF);
    // Two levels above local depth 5, an inner node with children on the branch.
    const Node *holder = node->parent()->parent();
    ASSERT_EQ(tree._localDepth(holder), 3);
    const Point<float, 3> p(0.3f, 0.6f, 0.8f);
    const float w = 1.25f;
    const std::vector<NodeAndPointSample<3, float>> samples = {AssemblyTest::MakeSample(holder, p, w)};

    std::unique_ptr<ApproximateInfo> approximate(
        FEMTreeSystem::newApproximatePointInterpolationInfo(tree, samples, TestConstraintDual, TestSystemDual, 5));
    std::unique_ptr<ExactInfo> exact(
        FEMTreeSystem::newExactPointInterpolationInfo(tree, samples, TestConstraintDual, TestSystemDual));
    // Stops at the parent of the space root, so the space root itself is still checked.
    for (const Node *n = holder; n != tree.spaceRoot->parent(); n = n->parent())
    {
        size_t begin, end;
        approximate->sampleRange(n, begin, end);
        ASSERT_EQ(end, begin + 1);
        // The approximate weight halves with each step up: 1.25 * 8 = 10 at the holder, then 5,
        // 2.5 and 1.25. The exact weight is 1.25 * 32 = 40 at every step, because all these ranges
        // contain the same record.
        EXPECT_EQ(approximate->sample(begin).weight, w * float(1 << tree._localDepth(n)));
        EXPECT_FLOAT_EQ(approximate->sample(begin).position[2], 0.8f);
        exact->sampleRange(n, begin, end);
        ASSERT_EQ(end, begin + 1);
        EXPECT_EQ(exact->sample(begin).weight, 32 * w);
    }
    size_t begin, end;
    // The entry sits above this node, and weight passes only upwards, so nothing is found below
    // the holder.
    approximate->sampleRange(node, begin, end);
    EXPECT_EQ(begin, end);
    exact->sampleRange(node, begin, end);
    EXPECT_EQ(begin, end);
}

TEST(PointInterpolationInfo, ExactAndApproximateAgreeOnTheTotalsOfEveryNode)
{
    // Weightless entries are left out on purpose: exact info keeps a record for them and
    // approximate info does not, which would break the comparison of empty ranges below.
    const SampledTree s = MakeSampledTree(21, 400, false);
    const Tree &tree = *s.tree;
    std::unique_ptr<ExactInfo> exact(
        FEMTreeSystem::newExactPointInterpolationInfo(tree, s.samples, TestConstraintDual, TestSystemDual));
    std::unique_ptr<ApproximateInfo> approximate(
        FEMTreeSystem::newApproximatePointInterpolationInfo(tree, s.samples, TestConstraintDual, TestSystemDual, 5));
    const double exactScale = double(1 << (tree.root.maxDepth() - tree.depthOffset));
    for (const Node *node : SubtreeNodes(tree))
    {
        size_t begin, end;
        exact->sampleRange(node, begin, end);
        double weight = 0, dual = 0, position[3] = {};
        for (size_t i = begin; i < end; i++)
        {
            const Sample &r = exact->sample(i);
            weight += r.weight / exactScale;
            dual += r.dualValue / exactScale;
            // An exact record holds the mean position of one entry, so it is multiplied by the
            // unscaled weight before it is added up. Dividing by the total weight then gives the
            // mean to compare.
            for (int a = 0; a < 3; a++) position[a] += r.position[a] * r.weight / exactScale;
        }
        size_t aBegin, aEnd;
        approximate->sampleRange(node, aBegin, aEnd);
        ASSERT_EQ(aEnd - aBegin, begin == end ? 0u : 1u);
        if (begin == end) continue;
        const Sample &merged = approximate->sample(aBegin);
        // Each info is brought back to raw weights with its own scale, the exact one by the
        // deepest level and this one by the node's depth.
        const double scale = double(1 << tree._localDepth(node));
        EXPECT_NEAR(merged.weight / scale, weight, 1e-5 * weight);
        EXPECT_NEAR(merged.dualValue / scale, dual, 1e-5 * dual);
        for (int a = 0; a < 3; a++) EXPECT_NEAR(merged.position[a], position[a] / weight, 1e-5);
    }
}

TEST(PointInterpolationInfo, DualValuesAndFlags)
{
    const SampledTree s = MakeSampledTree(4, 50, false);
    // Held through the common base type, so the checks below run against both kinds by the same
    // interface.
    std::unique_ptr<Tree::InterpolationInfo<float, 0>> infos[] = {
        std::unique_ptr<Tree::InterpolationInfo<float, 0>>(
            FEMTreeSystem::newExactPointInterpolationInfo(*s.tree, s.samples, TestConstraintDual, TestSystemDual)),
        std::unique_ptr<Tree::InterpolationInfo<float, 0>>(FEMTreeSystem::newApproximatePointInterpolationInfo(
            *s.tree, s.samples, CDual(0.5f, 2.f), SDual(0.25f), 5))};
    // Index 0 is the exact info with 0.5 * 3 = 1.5 and 3, index 1 the approximate one with 0.5 * 2
    // = 1 and 0.25.
    const float constraint[] = {1.5f, 1.f}, system[] = {3.f, 0.25f};
    for (int k = 0; k < 2; k++)
    {
        EXPECT_TRUE(infos[k]->fixesConstant());
        size_t begin, end;
        infos[k]->sampleRange(s.tree->spaceRoot, begin, end);
        // Guards against an empty range, with which the loop would pass without checking anything.
        ASSERT_LT(begin, end);
        for (size_t i = begin; i < end; i++)
        {
            // The same for every record whatever its weight, unlike the stored dualValue, which
            // has the weight multiplied in.
            EXPECT_EQ(infos[k]->constraintValue(i), constraint[k]);
            EXPECT_EQ(infos[k]->systemValue(i, 2.f), 2.f * system[k]);
            EXPECT_EQ(infos[k]->systemValue(i, 2.0), 2.0 * double(system[k]));
        }
        // A null node is valid input and yields an empty range.
        infos[k]->sampleRange(nullptr, begin, end);
        EXPECT_EQ(begin, end);
    }
}

TEST(PointInterpolationInfo, EmptySampleListGivesNoRecords)
{
    const SampledTree s = MakeSampledTree(2, 0, false);
    std::unique_ptr<ExactInfo> exact(
        FEMTreeSystem::newExactPointInterpolationInfo(*s.tree, s.samples, TestConstraintDual, TestSystemDual));
    std::unique_ptr<ApproximateInfo> approximate(
        FEMTreeSystem::newApproximatePointInterpolationInfo(*s.tree, s.samples, TestConstraintDual, TestSystemDual, 5));
    EXPECT_TRUE(exact->samples.empty());
    EXPECT_EQ(approximate->sampleData.size(), 0u);
    for (const Node *node : SubtreeNodes(*s.tree))
    {
        size_t begin, end;
        exact->sampleRange(node, begin, end);
        EXPECT_EQ(begin, end);
        approximate->sampleRange(node, begin, end);
        EXPECT_EQ(begin, end);
    }
}

TEST(PointInterpolationInfo, RemappingFollowsTheNodesToTheirNewIndices)
{
    SampledTree s = MakeSampledTree(8, 300, false);
    Tree &tree = *s.tree;
    std::unique_ptr<ExactInfo> exact(
        FEMTreeSystem::newExactPointInterpolationInfo(tree, s.samples, TestConstraintDual, TestSystemDual));
    std::unique_ptr<ApproximateInfo> approximate(
        FEMTreeSystem::newApproximatePointInterpolationInfo(tree, s.samples, TestConstraintDual, TestSystemDual, 5));
    // Keyed by node address, which stays the same while the node indices change.
    std::map<const Node *, std::pair<size_t, size_t>> exactBefore, approximateBefore;
    const std::vector<const Node *> nodes = SubtreeNodes(tree);
    for (const Node *node : nodes)
    {
        exact->sampleRange(node, exactBefore[node].first, exactBefore[node].second);
        approximate->sampleRange(node, approximateBefore[node].first, approximateBefore[node].second);
    }
    std::vector<int> map;
    // Renumbers the nodes and fills map so that map[new index] is the old index. Until both infos
    // are remapped, looking up a node would use its new index on the old order.
    tree.sortedNodes.set(tree.root, map);
    // Two new nodes without an old one: -1, and an index beyond the old node count.
    map.push_back(-1);
    // An old index out of range must be treated like -1, as a node without records, and not be
    // read.
    map.push_back(tree.nodeCounter.load() + 5);
    exact->remapNodeIndices(map.data(), map.size());
    approximate->remapNodeIndices(map.data(), map.size());
    for (const Node *node : nodes)
    {
        size_t begin, end;
        exact->sampleRange(node, begin, end);
        EXPECT_EQ(begin, exactBefore[node].first);
        EXPECT_EQ(end, exactBefore[node].second);
        approximate->sampleRange(node, begin, end);
        EXPECT_EQ(begin, approximateBefore[node].first);
        EXPECT_EQ(end, approximateBefore[node].second);
    }
    // One span per new index, so the two added entries have spans of their own, which must be
    // empty.
    ASSERT_EQ(exact->sampleSpan.size(), map.size());
    for (size_t i = map.size() - 2; i < map.size(); i++)
    {
        EXPECT_EQ(exact->sampleSpan[i].first, exact->sampleSpan[i].second);
        EXPECT_EQ(approximate->remappedIndices[i], -1) << i;
    }

    // A second re-keying starts from the first one's indices: the nodes in reverse order, index 0 dropped. Node
    // objects standing for the renumbered nodes carry the new indices.
    std::vector<int> reverse(map.size() - 1);
    // With a map of 10 entries, reverse is 9, 8, down to 1. Old index k therefore moves to 9 - k,
    // and old index 0 appears nowhere.
    for (size_t j = 0; j < reverse.size(); j++) reverse[j] = static_cast<int>(map.size() - 1 - j);
    exact->remapNodeIndices(reverse.data(), reverse.size());
    approximate->remapNodeIndices(reverse.data(), reverse.size());
    for (const Node *node : nodes)
    {
        // Leaves out index 0, which the second map drops, and nodes with a negative index.
        if (node->nodeData.nodeIndex < 1) continue;
        Node renumbered;
        // Inverts the reversed map: for a reverse size of 9, old index 3 is found at 6, and
        // reverse[6] is 3. The tree's own nodes keep their numbers, so the lookup needs a separate
        // Node.
        renumbered.nodeData.nodeIndex = static_cast<int>(reverse.size()) - node->nodeData.nodeIndex;
        size_t begin, end;
        exact->sampleRange(&renumbered, begin, end);
        EXPECT_EQ(begin, exactBefore[node].first);
        EXPECT_EQ(end, exactBefore[node].second);
        approximate->sampleRange(&renumbered, begin, end);
        EXPECT_EQ(begin, approximateBefore[node].first);
        EXPECT_EQ(end, approximateBefore[node].second);
    }
}

TEST(PointInterpolationInfo, OneThreadAndAllThreadsBuildTheSameRecords)
{
    const SampledTree s = MakeSampledTree(13, 800, false);
    std::unique_ptr<ExactInfo> exactSerial;
    std::unique_ptr<ApproximateInfo> approximateSerial;
    {
        // The inner block ends this setting before the threaded ones in the loop are made.
        TestSupport::PoolSettings pool(TestSupport::SerialConfig);
        exactSerial.reset(
            FEMTreeSystem::newExactPointInterpolationInfo(*s.tree, s.samples, TestConstraintDual, TestSystemDual));
        approximateSerial.reset(FEMTreeSystem::newApproximatePointInterpolationInfo(
            *s.tree, s.samples, TestConstraintDual, TestSystemDual, 5));
    }
    for (const TestSupport::PoolConfig &config : TestSupport::ThreadedConfigs)
    {
        TestSupport::PoolSettings pool(config);
        std::unique_ptr<ExactInfo> exact(
            FEMTreeSystem::newExactPointInterpolationInfo(*s.tree, s.samples, TestConstraintDual, TestSystemDual));
        std::unique_ptr<ApproximateInfo> approximate(FEMTreeSystem::newApproximatePointInterpolationInfo(
            *s.tree, s.samples, TestConstraintDual, TestSystemDual, 5));
        // Compares the spans as a whole, then the records by position, so a different order fails
        // even if the contents agree.
        EXPECT_EQ(exact->sampleSpan, exactSerial->sampleSpan);
        ASSERT_EQ(exact->samples.size(), exactSerial->samples.size());
        for (size_t i = 0; i < exact->samples.size(); i++)
            EXPECT_TRUE(AssemblyTest::SameRecord(exact->samples[i], exactSerial->samples[i]));
        ASSERT_EQ(approximate->sampleData.size(), approximateSerial->sampleData.size());
        for (size_t i = 0; i < approximate->sampleData.size(); i++)
            EXPECT_TRUE(
                AssemblyTest::SameRecord(approximate->sampleData.data(i), approximateSerial->sampleData.data(i)));
    }
}
} // namespace
} // namespace Velmora
