// Bodies of the solve's steps; included at the end of SolverSteps.h.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Velmora
{
namespace Reconstructor
{
namespace Poisson
{
// --- Normal field ---

template <typename Real, unsigned int Dim, typename... AuxData>
bool SolverSteps<Real, Dim, AuxData...>::sampleNormal(const SampleData &data, Point<Real, Dim> &normal)
{
    const Point<Real, Dim> &n = data.template get<0>();
    Real squareLength = 0;
    for (unsigned int d = 0; d < Dim; d++) squareLength += n[d] * n[d];
    const Real length = std::sqrt(squareLength);
    if (length == 0) return false;
    for (unsigned int d = 0; d < Dim; d++) normal[d] = n[d] / length;
    return true;
}

template <typename Real, unsigned int Dim, typename... AuxData>
template <typename NormalField>
void SolverSteps<Real, Dim, AuxData...>::negateNormalField(NormalField &normalField)
{
    ThreadPool::ParallelFor(0, normalField.size(), [&](unsigned int, size_t i) { normalField.data(i) *= Real(-1); });
}

template <typename Real, unsigned int Dim, typename... AuxData>
void SolverSteps<Real, Dim, AuxData...>::printPointDepthAndWeight(
    std::ostream &stream, const ProjectiveData<Point<Real, 2>, Real> &statistics, size_t count)
{
    const Point<Real, 2> value = statistics.value();
    stream << "Point depth / Point weight / Estimated measure: " << value[0] << " / " << value[1] << " / "
           << static_cast<Real>(count) * value[1] << std::endl;
}

// --- Envelope erosion ---

template <typename Real, unsigned int Dim, typename... AuxData>
void SolverSteps<Real, Dim, AuxData...>::flagBaseAncestor(FEMTreeNode *node, unsigned int baseDepth)
{
    while (node->depth > baseDepth && node->parent()) node = node->parent();
    __atomic_fetch_or(&node->nodeData.flags, FEMTreeNodeData::MarkFlag, __ATOMIC_RELAXED);
}

template <typename Real, unsigned int Dim, typename... AuxData>
void SolverSteps<Real, Dim, AuxData...>::markSubtreeInterior(const FEMTreeNode *node,
                                                             GeometryNodeDesignators &designators)
{
    node->processNodes(
        [&](const FEMTreeNode *n)
        {
            if (auto *designator = designators(n)) *designator = FEMTreeInitializer<Dim, Real>::INTERIOR;
        });
}

template <typename Real, unsigned int Dim, typename... AuxData>
void SolverSteps<Real, Dim, AuxData...>::erodeFlaggedSubtrees(const FEMTreeNode *node,
                                                              GeometryNodeDesignators &designators)
{
    if (node->nodeData.flags & FEMTreeNodeData::MarkFlag) markSubtreeInterior(node, designators);
}

template <typename Real, unsigned int Dim, typename... AuxData>
void SolverSteps<Real, Dim, AuxData...>::pullSubtreeDesignators(const FEMTreeNode *node,
                                                                GeometryNodeDesignators &designators)
{
    FEMTreeInitializer<Dim, Real>::PullGeometryNodeDesignatorsFromFiner(node, designators,
                                                                        static_cast<unsigned int>(-1));
}

template <typename Real, unsigned int Dim, typename... AuxData>
template <typename NormalField>
void SolverSteps<Real, Dim, AuxData...>::erodeDesignators(FEMTree<Dim, Real> &tree, const NormalField &normalField,
                                                          GeometryNodeDesignators &designators, unsigned int baseDepth)
{
    // The base nodes, in pre-order from the space root.
    std::vector<FEMTreeNode *> baseNodes;
    tree.spaceRoot->processNodes(static_cast<int>(baseDepth), baseNodes);

    // One has-normal bit per node index; the walks of different base nodes set their bits with an atomic or.
    const size_t nodeCount = static_cast<size_t>(std::max(0, tree.nodeCounter.load()));
    std::vector<uint32_t> hasNormal((nodeCount + 31) / 32, 0);
    std::vector<size_t> counts(baseNodes.size(), 0);
    ThreadPool::ParallelFor(0, baseNodes.size(),
                            [&](unsigned int, size_t i)
                            { baseNodes[i]->processNodes(normalField, hasNormal, counts[i]); });

    // The lists are reserved before they are filled, so the parallel collection never reallocates a shared one.
    size_t total = 0;
    std::vector<std::vector<FEMTreeNode *>> lists(baseNodes.size());
    for (size_t i = 0; i < baseNodes.size(); i++)
    {
        lists[i].reserve(counts[i]);
        total += counts[i];
    }
    ThreadPool::ParallelFor(0, baseNodes.size(),
                            [&](unsigned int, size_t i) { baseNodes[i]->processNodes(hasNormal, lists[i]); });
    std::vector<FEMTreeNode *> dataNodes;
    dataNodes.reserve(total);
    for (const std::vector<FEMTreeNode *> &list : lists) dataNodes.insert(dataNodes.end(), list.begin(), list.end());

    tree.template processNeighboringLeaves<1, 1>(dataNodes.data(), dataNodes.size(),
                                                 [baseDepth](FEMTreeNode *node) { flagBaseAncestor(node, baseDepth); });

    ThreadPool::ParallelFor(0, baseNodes.size(),
                            [&](unsigned int, size_t i) { erodeFlaggedSubtrees(baseNodes[i], designators); });
    ThreadPool::ParallelFor(0, baseNodes.size(),
                            [&](unsigned int, size_t i) { pullSubtreeDesignators(baseNodes[i], designators); });
    FEMTreeInitializer<Dim, Real>::PullGeometryNodeDesignatorsFromFiner(tree.spaceRoot, designators, baseDepth);
}

// --- Extra-data field ---

template <typename Real, unsigned int Dim, typename... AuxData>
template <typename DataField>
void SolverSteps<Real, Dim, AuxData...>::scaleAuxData(const FEMTreeNode *node, DataField &dataField, Real pullFactor,
                                                      int depthOffset)
{
    if (!node->children) return;
    for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
    {
        const FEMTreeNode *child = node->children + c;
        if (auto *entry = dataField(child))
            *entry *= static_cast<Real>(std::pow(static_cast<double>(pullFactor),
                                                 static_cast<double>(static_cast<int>(child->depth) - depthOffset)));
        if (child->children) scaleAuxData(child, dataField, pullFactor, depthOffset);
    }
}

template <typename Real, unsigned int Dim, typename... AuxData>
template <typename DataField>
void SolverSteps<Real, Dim, AuxData...>::scaleAuxDataField(const FEMTree<Dim, Real> &tree, DataField &dataField,
                                                           Real pullFactor)
{
    if (auto *entry = dataField(&tree.root))
        *entry *=
            static_cast<Real>(std::pow(static_cast<double>(pullFactor),
                                       static_cast<double>(static_cast<int>(tree.root.depth) - tree.depthOffset)));
    scaleAuxData(&tree.root, dataField, pullFactor, tree.depthOffset);
}
// --- Iso-value ---

template <typename Real, unsigned int Dim, typename... AuxData>
template <typename Evaluator>
void SolverSteps<Real, Dim, AuxData...>::accumulateIsoValue(const FEMTree<Dim, Real> &tree, Evaluator &evaluator,
                                                            const NodeAndPointSample<Dim, Real> &sample,
                                                            unsigned int thread, double &valueSum, double &weightSum)
{
    const Real w = sample.sample.weight;
    if (!(w > 0)) return;
    weightSum += static_cast<double>(w);
    const Point<Real, Dim> p = sample.sample.data / w;
    const FEMTreeNode *node = sample.node ? sample.node : tree.leaf(p);
    const Real value = evaluator.values(p, thread, node);
    valueSum += static_cast<double>(value * w);
}

template <typename Real, unsigned int Dim, typename... AuxData>
template <typename Evaluator>
Real SolverSteps<Real, Dim, AuxData...>::isoValue(const FEMTree<Dim, Real> &tree, Evaluator &evaluator,
                                                  const std::vector<NodeAndPointSample<Dim, Real>> &samples,
                                                  double &valueTotal, double &weightTotal)
{
    // The values are found first, in the order of the samples' nodes in the sorted list: there samples of nearby
    // cells follow one another and each thread's neighbour key keeps most of its path from one point to the next,
    // where in record order the points jump about the tree. The records are then summed in record order with the
    // values found, so the totals are those of evaluating them one by one in that order.
    const size_t n = samples.size();
    std::vector<KeyedIndex> order = OrderByNode(samples);
    std::vector<Real> values(n);
    ThreadPool::ParallelFor(0, n,
                            [&](unsigned int thread, size_t k)
                            {
                                const size_t i = order[k].index;
                                const NodeAndPointSample<Dim, Real> &sample = samples[i];
                                const Real w = sample.sample.weight;
                                if (!(w > 0)) return;
                                const Point<Real, Dim> p = sample.sample.data / w;
                                values[i] = evaluator.values(p, thread, sample.node ? sample.node : tree.leaf(p));
                            });
    std::vector<KeyedIndex>().swap(order);
    // Gives accumulateIsoValue the value found for its record.
    struct Found
    {
        Real value;
        Real values(const Point<Real, Dim> &, unsigned int, const FEMTreeNode *) const { return value; }
    };

    // Summed by fixed pieces of records, added in piece order: the totals do not depend on the threads.
    Point<double, 2> totals;
    FixedPieces::Sum(size_t(0), n, totals, Point<double, 2>(),
                     [&](size_t first, size_t last, Point<double, 2> &partial)
                     {
                         for (size_t i = first; i < last; i++)
                         {
                             Found found{values[i]};
                             accumulateIsoValue(tree, found, samples[i], 0, partial[0], partial[1]);
                         }
                     });
    valueTotal = totals[0];
    weightTotal = totals[1];
    return static_cast<Real>(valueTotal / weightTotal);
}
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora
