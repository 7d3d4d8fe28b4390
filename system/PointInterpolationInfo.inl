// Bodies of the point-interpolation infos (PointInterpolationInfo.h).
#pragma once

#include "core/KeySort.h"
#include "core/ThreadPool.h"
#include "core/parallel/CountScatter.h"
#include "core/parallel/ParallelRanges.h"
#include "tree/TreeTraversal.h"

#include <cassert>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Velmora
{
namespace FEMTreeSystem
{
namespace InterpolationInternal
{
// 2^e as the real type, formed as an integer shift (a division by one for e < 0).
template <typename Real> Real DepthScale(int e)
{
    return e >= 0 ? static_cast<Real>(1 << e) : Real(1) / static_cast<Real>(1 << -e);
}

// Divides the record's position and dual value by its weight. A record of weight 0 has no mean and is left as it
// is; false for it.
template <typename Sample> bool DivideByWeight(Sample &sample)
{
    if (sample.weight == 0) return false;
    sample.position /= sample.weight;
    sample.dualValue /= sample.weight;
    return true;
}
} // namespace InterpolationInternal
} // namespace FEMTreeSystem

// --- Exact info ---

template <unsigned int Dim, class Real>
template <typename T, unsigned int PointD, typename ConstraintDual, typename SystemDual>
void FEMTree<Dim, Real>::ExactPointInterpolationInfo<T, PointD, ConstraintDual, SystemDual>::sampleRange(
    const FEMTreeNode *node, size_t &begin, size_t &end) const
{
    const int index = node ? node->nodeData.nodeIndex : -1;
    if (index < 0 || static_cast<size_t>(index) >= sampleSpan.size())
    {
        begin = end = 0;
        return;
    }
    begin = static_cast<size_t>(sampleSpan[index].first);
    end = static_cast<size_t>(sampleSpan[index].second);
}

template <unsigned int Dim, class Real>
template <typename T, unsigned int PointD, typename ConstraintDual, typename SystemDual>
void FEMTree<Dim, Real>::ExactPointInterpolationInfo<T, PointD, ConstraintDual, SystemDual>::remapNodeIndices(
    const int *map, size_t count)
{
    std::vector<std::pair<int, int>> remapped(count, std::pair<int, int>(0, 0));
    for (size_t i = 0; i < count; i++)
        if (map[i] >= 0 && static_cast<size_t>(map[i]) < sampleSpan.size()) remapped[i] = sampleSpan[map[i]];
    sampleSpan.swap(remapped);
}

template <unsigned int Dim, class Real>
template <typename T, unsigned int PointD, typename ConstraintDual, typename SystemDual>
void FEMTree<Dim, Real>::ExactPointInterpolationInfo<T, PointD, ConstraintDual, SystemDual>::_init(
    const FEMTree &tree, const std::vector<NodeAndPointSample<Dim, Real>> &sampleList)
{
    const size_t nodeCount = static_cast<size_t>(std::max(0, tree.nodeCounter.load()));
    const auto indexOf = [&](const FEMTreeNode *node)
    {
        const int index = node->nodeData.nodeIndex;
        return index >= 0 && static_cast<size_t>(index) < nodeCount ? index : -1;
    };
    // The node an entry is attached to: the first active, space-valid node from its own towards the root.
    std::vector<int> holders(sampleList.size(), -1);
    for (size_t s = 0; s < sampleList.size(); s++)
    {
        const FEMTreeNode *node = sampleList[s].node;
        while (node && !(IsActiveNode(node) && tree._isValidSpaceNode(node))) node = node->parent();
        if (node) holders[s] = indexOf(node);
    }

    // Counts per node, in the end fields.
    sampleSpan.assign(nodeCount, std::pair<int, int>(0, 0));
    for (const int h : holders)
        if (h >= 0) sampleSpan[h].second++;
    samples.assign(sampleList.size(), Sample());

    // Ranges, depth-first from the space root: a node's own records first, then its children's.
    std::vector<int> cursor(nodeCount, 0);
    int counter = 0;
    const auto hasUsableChildren = [&](const FEMTreeNode *node)
    { return node->children && !node->nodeData.getGhostFlag() && tree._isValidSpaceNode(node->children); };
    const auto setRanges = [&](const FEMTreeNode *node, const auto &self) -> void
    {
        const int index = indexOf(node);
        const int begin = counter;
        if (index >= 0)
        {
            cursor[index] = begin;
            counter += sampleSpan[index].second;
        }
        if (hasUsableChildren(node))
            for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++) self(node->children + c, self);
        if (index >= 0) sampleSpan[index] = std::pair<int, int>(begin, counter);
    };
    if (tree.spaceRoot) setRanges(tree.spaceRoot, setRanges);

    // Records in list order within each node.
    const ConstraintDual &cDual = constraintDual;
    for (size_t s = 0; s < sampleList.size(); s++)
    {
        if (holders[s] < 0) continue;
        Sample &record = samples[cursor[holders[s]]++];
        const Real w = sampleList[s].sample.weight;
        record.position = sampleList[s].sample.data;
        record.weight = w;
        record.dualValue = cDual.weight * cDual.target * w;
    }

    const int maxLocalDepth = TreeTraversal::MaxDepth(&tree.root) - tree.depthOffset;
    assert(maxLocalDepth >= 0);
    const Real scale = FEMTreeSystem::InterpolationInternal::DepthScale<Real>(maxLocalDepth);
    ParallelRanges::ForEach(0, samples.size(),
                            [&](unsigned int, size_t i)
                            {
                                Sample &record = samples[i];
                                if (!FEMTreeSystem::InterpolationInternal::DivideByWeight(record)) return;
                                record.weight *= scale;
                                record.dualValue = record.weight * record.dualValue;
                            });
}

// --- Approximate info ---

template <unsigned int Dim, class Real>
template <typename T, unsigned int PointD, typename ConstraintDual, typename SystemDual>
void FEMTree<Dim, Real>::ApproximatePointInterpolationInfo<T, PointD, ConstraintDual, SystemDual>::sampleRange(
    const FEMTreeNode *node, size_t &begin, size_t &end) const
{
    const int index = node ? _recordOf(node->nodeData.nodeIndex) : -1;
    if (index < 0)
        begin = end = 0;
    else
    {
        begin = static_cast<size_t>(index);
        end = begin + 1;
    }
}

template <unsigned int Dim, class Real>
template <typename T, unsigned int PointD, typename ConstraintDual, typename SystemDual>
int FEMTree<Dim, Real>::ApproximatePointInterpolationInfo<T, PointD, ConstraintDual, SystemDual>::_recordOf(
    int nodeIndex) const
{
    if (!remapped) return sampleData.indexOf(nodeIndex);
    return nodeIndex < 0 ? -1 : remappedIndices[static_cast<size_t>(nodeIndex)];
}

template <unsigned int Dim, class Real>
template <typename T, unsigned int PointD, typename ConstraintDual, typename SystemDual>
void FEMTree<Dim, Real>::ApproximatePointInterpolationInfo<T, PointD, ConstraintDual, SystemDual>::remapNodeIndices(
    const int *map, size_t count)
{
    RankedIndexMap next = RankedIndexMap::Build(count, [&](size_t i) { return _recordOf(map[i]); });
    remappedIndices = std::move(next);
    remapped = true;
    NestedVector<int, 1, 20> released;
    sampleData.indices.swap(released);
}

namespace FEMTreeSystem
{
template <unsigned int Dim, class Real, typename ConstraintDual, typename SystemDual>
ExactInfo<Dim, Real, ConstraintDual, SystemDual> *
newExactPointInterpolationInfo(const FEMTree<Dim, Real> &tree,
                               const std::vector<NodeAndPointSample<Dim, Real>> &samples, ConstraintDual constraintDual,
                               SystemDual systemDual)
{
    auto info = std::make_unique<ExactInfo<Dim, Real, ConstraintDual, SystemDual>>(constraintDual, systemDual);
    info->_init(tree, samples);
    return info.release();
}

template <unsigned int Dim, class Real, typename ConstraintDual, typename SystemDual>
ApproximateInfo<Dim, Real, ConstraintDual, SystemDual> *
newApproximatePointInterpolationInfo(const FEMTree<Dim, Real> &tree,
                                     const std::vector<NodeAndPointSample<Dim, Real>> &samples,
                                     ConstraintDual constraintDual, SystemDual systemDual, int depth)
{
    using Info = ApproximateInfo<Dim, Real, ConstraintDual, SystemDual>;
    auto info = std::make_unique<Info>(constraintDual, systemDual);
    {
        decltype(info->sampleData) merged;
        _densifyInterpolationInfoAndSetDualConstraints(tree, merged, samples, constraintDual, depth);
        info->sampleData = std::move(merged);
    }
    return info.release();
}

template <unsigned int Dim, class Real, typename T, typename ConstraintDual>
void _densifyInterpolationInfoAndSetDualConstraints(
    const FEMTree<Dim, Real> &tree,
    SparseNodeData<DualPointInfo<Dim, Real, T, 0>, ParameterPack::Uniform<0, Dim>> &data,
    const std::vector<NodeAndPointSample<Dim, Real>> &samples, ConstraintDual constraintDual, int depth)
{
    using Node = typename FEMTree<Dim, Real>::FEMTreeNode;
    using Sample = DualPointInfo<Dim, Real, T, 0>;
    const T dual = constraintDual.target * constraintDual.weight;
    assert(data.size() == 0);
    // The node of each data position, in the order the records are created.
    std::vector<const Node *> recordNodes;

    // Each entry into its first active node: the nodes found on the pool's threads, the records created in the
    // order of their first entries, and every record's entries added in their order (the first ones on the
    // pool's threads, the rare later ones after them in entry order). The first entry of each node is found by a
    // stable sort of the entries by their nodes' indices.
    const size_t nodeBound = static_cast<size_t>(std::max(tree.nodeCounter.load(), 0));
    {
        const size_t n = samples.size();
        // Data positions are ints, so are the entries that open records.
        if (n >= static_cast<size_t>(INT_MAX)) VELMORA_THROW("Too many node values: ", n);
        // Above every node index and no wider than they are, so that the sort's digits stay few.
        const uint64_t None = static_cast<uint64_t>(nodeBound);
        std::vector<const Node *> targets(n);
        std::vector<KeyedIndex> byNode(n);
        ThreadPool::ParallelFor(0, n,
                                [&](unsigned int, size_t i)
                                {
                                    const Node *node = samples[i].node;
                                    while (node && !IsActiveNode(node)) node = node->parent();
                                    if (samples[i].sample.weight == Real(0)) node = nullptr;
                                    targets[i] = node;
                                    assert(!node || (node->nodeData.nodeIndex >= 0 &&
                                                     static_cast<size_t>(node->nodeData.nodeIndex) < nodeBound));
                                    byNode[i] = {node ? static_cast<uint64_t>(node->nodeData.nodeIndex) : None, i};
                                });
        SortByKey(byNode);
        std::vector<char> opens(n, 0);
        ThreadPool::ParallelFor(0, n,
                                [&](unsigned int, size_t j)
                                {
                                    if (byNode[j].key != None && (j == 0 || byNode[j - 1].key != byNode[j].key))
                                        opens[byNode[j].index] = 1;
                                });
        std::vector<KeyedIndex>().swap(byNode);
        // The openers with their nodes, then the later entries, each in entry order: counted and written by runs;
        // a list of at most 1024 entries is one run, on the calling thread, so that a small list wakes no threads.
        CountScatter plan(n, 2, 1024);
        plan.count(
            [&](size_t first, size_t last, size_t *counts)
            {
                for (size_t i = first; i < last; i++)
                    if (opens[i])
                        counts[0]++;
                    else if (targets[i])
                        counts[1]++;
            });
        const size_t openerCount = plan.total(0);
        std::vector<size_t> gathered(plan.total());
        recordNodes.resize(openerCount);
        plan.scatter(
            [&](size_t first, size_t last, size_t *at)
            {
                for (size_t i = first; i < last; i++)
                    if (opens[i])
                    {
                        recordNodes[at[0]] = targets[i];
                        gathered[at[0]++] = i;
                    }
                    else if (targets[i])
                        gathered[at[1]++] = i;
            });
        data._appendInOrder(recordNodes.size(), nodeBound, [&](size_t r) { return recordNodes[r]; });
        const auto add = [&](Sample &record, const NodeAndPointSample<Dim, Real> &entry)
        {
            const Real w = entry.sample.weight;
            record.position += entry.sample.data;
            record.weight += w;
            record.dualValue += dual * w;
        };
        ThreadPool::ParallelFor(0, openerCount,
                                [&](unsigned int, size_t r) { add(data.data(r), samples[gathered[r]]); });
        for (size_t j = openerCount; j < gathered.size(); j++) add(*data(targets[gathered[j]]), samples[gathered[j]]);
    }

    // Totals of the subtrees, merged up to every active ancestor in post-order. A visit returns the node's
    // record after the merge, if it has one. The subtrees below the split level are merged on the pool's
    // threads: their existing records in place, the records they create listed in post-order, created
    // afterwards in the order of a walk of the whole tree.
    struct Created
    {
        const Node *node;
        Sample value;
    };
    using Visit = std::optional<Sample>;
    const auto recordOf = [&](const Node *node) -> Visit
    {
        const Sample *record = data(node);
        return record ? Visit(*record) : Visit();
    };
    // The merge of a node with children that is no ghost, given the visit of child c.
    const auto combine = [&](const Node *node, const auto &child, std::vector<Created> &created) -> Visit
    {
        Sample sums;
        bool any = false;
        for (unsigned int c = 0; c < Node::ChildCount; c++)
        {
            const Visit record = child(c);
            if (!record) continue;
            sums.position += record->position;
            sums.weight += record->weight;
            sums.dualValue += record->dualValue;
            any = true;
        }
        if (!any || !IsActiveNode(node)) return recordOf(node);
        Sample *existing = const_cast<Sample *>(data(node));
        Sample fresh;
        Sample &record = existing ? *existing : fresh;
        record.position += sums.position;
        record.weight += sums.weight;
        record.dualValue += sums.dualValue;
        if (!existing) created.push_back({node, record});
        return record;
    };
    const auto isLeaf = [](const Node *node) { return !node->children || node->nodeData.getGhostFlag(); };
    const auto merge = [&](const Node *node, std::vector<Created> &created, const auto &self) -> Visit
    {
        if (isLeaf(node)) return recordOf(node);
        return combine(node, [&](unsigned int c) { return self(node->children + c, created, self); }, created);
    };
    if (tree.spaceRoot)
    {
        const Node *root = tree.spaceRoot;
        std::vector<Created> created;
        TreeTraversal::SplitPostOrder<Visit>(
            root, created,
            [&](const Node *node, std::vector<Created> &list) -> Visit
            {
                // Below a ghost above the split level the walk does not descend.
                for (const Node *a = node; a != root;)
                    if ((a = a->parent())->nodeData.getGhostFlag()) return Visit();
                return merge(node, list, merge);
            },
            [&](const Node *node, const auto &child, std::vector<Created> &list) -> Visit
            { return isLeaf(node) ? recordOf(node) : combine(node, child, list); });
        const size_t first = data._appendInOrder(created.size(), nodeBound, [&](size_t k) { return created[k].node; });
        ThreadPool::ParallelFor(0, created.size(),
                                [&](unsigned int, size_t k) { data.data(first + k) = created[k].value; });
        recordNodes.reserve(recordNodes.size() + created.size());
        for (const Created &c : created) recordNodes.push_back(c.node);
    }
    assert(recordNodes.size() == data.size());

    ParallelRanges::ForEach(0, data.size(),
                            [&](unsigned int, size_t i) { InterpolationInternal::DivideByWeight(data.data(i)); });

    // The depth factor 2^e, e = a l - (a - 1) depth with the exponent a = 1.
    constexpr int exponent = 1;
    ThreadPool::ParallelFor(0, data.size(),
                            [&](unsigned int, size_t i)
                            {
                                const Node *node = recordNodes[i];
                                if (!IsActiveNode(node)) return;
                                Sample &record = data.data(i);
                                const int e = exponent * tree._localDepth(node) - (exponent - 1) * depth;
                                record.weight *= InterpolationInternal::DepthScale<Real>(e);
                                record.dualValue = record.weight * record.dualValue;
                            });
}
} // namespace FEMTreeSystem
} // namespace Velmora
