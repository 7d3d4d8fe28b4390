// Bodies of the density estimator and of the sample depth at a point (FEMTree.h, DensityEstimator.h).
#include "tree/Atomic.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Velmora
{
// --- Building the estimator ---

template <unsigned int Dim, class Real>
typename FEMTree<Dim, Real>::template DensityEstimator<2> *
FEMTree<Dim, Real>::setDensityEstimator(const std::vector<NodeAndPointSample<Dim, Real>> &samples, int kernelDepth,
                                        Real samplesPerNode)
{
    kernelDepth = std::min(kernelDepth, TreeTraversal::MaxDepth(spaceRoot));
    if (kernelDepth < 1) kernelDepth = 0;
    DensityEstimator<2> *density = new DensityEstimator<2>(kernelDepth, samplesPerNode);
    try
    {
        updateDensityEstimator(*density, samples, 0, kernelDepth);
    }
    catch (...)
    {
        delete density;
        throw;
    }
    return density;
}

template <unsigned int Dim, class Real>
void FEMTree<Dim, Real>::updateDensityEstimator(DensityEstimator<2> &density,
                                                const std::vector<NodeAndPointSample<Dim, Real>> &samples,
                                                int minSplatDepth, int maxSplatDepth)
{
    _LocalTreeScope scope(*this);
    const int treeDepth = TreeTraversal::MaxDepth(spaceRoot);
    auto clampDepth = [treeDepth](int depth)
    {
        depth = std::min(depth, treeDepth);
        return depth < 1 ? 0 : depth;
    };
    minSplatDepth = clampDepth(minSplatDepth);
    maxSplatDepth = clampDepth(maxSplatDepth);
    if (maxSplatDepth < minSplatDepth) VELMORA_THROW("Minimum splat depth exceeds maximum splat depth");

    DensityKey key;
    key.set(maxSplatDepth);
    NodeAllocator *nodeAllocator = _nodeAllocator(0);

    // Node index -> position in the sample list, for the records of positive weight.
    std::vector<int> sampleMap(static_cast<size_t>(std::max(nodeCounter.load(), 0)), -1);
    ThreadPool::ParallelFor(0, samples.size(),
                            [&](unsigned int, size_t i)
                            {
                                const NodeAndPointSample<Dim, Real> &sample = samples[i];
                                if (!sample.node || !(sample.sample.weight > 0)) return;
                                const int index = sample.node->nodeData.nodeIndex;
                                if (index >= 0 && static_cast<size_t>(index) < sampleMap.size())
                                    sampleMap[static_cast<size_t>(index)] = static_cast<int>(i);
                            });

    // Post-order: a node splats the weight of its whole subtree at the subtree's weighted mean position. The sums
    // are gathered first, the subtrees below the split level on the pool's threads, each listing its splats in
    // post-order; the splats then run on the calling thread in the order of one post-order walk, so the density's
    // sums and the nodes the splats create are those of the walk that splats as it goes. (The nodes a splat creates
    // hold no samples: a walk that meets them later adds only zeros.)
    using WeightedPosition = ProjectiveData<Point<Real, Dim>, Real>;
    struct Splat
    {
        FEMTreeNode *node;
        WeightedPosition sum;
    };
    // The node's own record and its splat, after its children's sums are in `result`.
    auto visit = [&](FEMTreeNode *node, WeightedPosition &result, std::vector<Splat> &splats)
    {
        const int index = node->nodeData.nodeIndex;
        if (index >= 0 && static_cast<size_t>(index) < sampleMap.size() && sampleMap[static_cast<size_t>(index)] != -1)
            result += samples[static_cast<size_t>(sampleMap[static_cast<size_t>(index)])].sample;
        const int depth = static_cast<int>(node->depth);
        if (minSplatDepth <= depth && depth <= maxSplatDepth && result.weight > 0) splats.push_back({node, result});
    };
    auto gather = [&](FEMTreeNode *node, std::vector<Splat> &splats, auto &self) -> WeightedPosition
    {
        WeightedPosition result;
        if (FEMTreeNode *children = node->children)
            for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++) result += self(children + c, splats, self);
        visit(node, result, splats);
        return result;
    };
    std::vector<Splat> splats;
    TreeTraversal::SplitPostOrder<WeightedPosition>(
        spaceRoot, splats, [&](FEMTreeNode *node, std::vector<Splat> &list) { return gather(node, list, gather); },
        [&](FEMTreeNode *node, const auto &child, std::vector<Splat> &list)
        {
            WeightedPosition result;
            if (node->children)
                for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++) result += child(c);
            visit(node, result, list);
            return result;
        });
    for (const Splat &splat : splats)
        _splatDensity(nodeAllocator, density, splat.node, splat.sum.data / splat.sum.weight, key, splat.sum.weight);
}

template <unsigned int Dim, class Real>
void FEMTree<Dim, Real>::_splatDensity(NodeAllocator *nodeAllocator, DensityEstimator<2> &density, FEMTreeNode *node,
                                       const Point<Real, Dim> &position, DensityKey &key, Real weight)
{
    const typename DensityKey::NeighborType &window = key.createNeighbors(node, nodeAllocator, nodeInitializer);
    int d, off[Dim];
    _localDepthAndOffset(node, d, off);
    const Real width = static_cast<Real>(std::ldexp(1.0, -d));
    Point<Real, Dim> corner;
    for (unsigned int a = 0; a < Dim; a++) corner[a] = static_cast<Real>(off[a]) * width;
    double weights[Dim][3];
    _quadraticWeights(position, corner, width, weights);

    static const Real splatScale = _splatNormalization();
    const double scaledWeight = static_cast<double>(static_cast<Real>(splatScale * weight));
    for (size_t e = 0; e < DensityKey::NeighborType::Size; e++)
    {
        FEMTreeNode *neighbor = window.data[e];
        if (!neighbor) continue;
        size_t digits[Dim];
        size_t rest = e;
        for (unsigned int a = Dim; a-- > 0; rest /= 3) digits[a] = rest % 3;
        double value = scaledWeight;
        for (unsigned int a = 0; a < Dim; a++) value *= weights[a][digits[a]];
        Atomic<Real>::Add(density[neighbor], static_cast<Real>(value));
    }
}

template <unsigned int Dim, class Real>
void FEMTree<Dim, Real>::_getWindowDensity(const double weights[Dim][3], const DensityEstimator<2> &density,
                                           const typename DensityKey::NeighborType &window, Real &densitySum)
{
    for (size_t e = 0; e < DensityKey::NeighborType::Size; e++)
    {
        const FEMTreeNode *neighbor = window.data[e];
        if (!neighbor) continue;
        const Real *value = density(neighbor);
        if (!value) continue;
        // The product of the per-axis weights, first axis first.
        size_t digits[Dim];
        size_t rest = e;
        for (unsigned int a = Dim; a-- > 0; rest /= 3) digits[a] = rest % 3;
        double product = 1.0;
        for (unsigned int a = 0; a < Dim; a++) product = weights[a][digits[a]] * product;
        densitySum += static_cast<Real>(*value * product);
    }
}

template <unsigned int Dim, class Real> Real FEMTree<Dim, Real>::_splatNormalization()
{
    // Only the x coordinate enters V, so the lattice mean is the mean over its ten x values.
    double sum = 0;
    for (int i = 0; i < 10; i++)
    {
        const double t = static_cast<Real>(0.05 + 0.1 * i);
        const double b[3] = {(1 - t) * (1 - t) / 2, ((t + 1) * (1 - t) + (2 - t) * t) / 2, t * t / 2};
        sum += 100.0 / (b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    }
    return static_cast<Real>(sum / 1000);
}

template <unsigned int Dim, class Real>
void FEMTree<Dim, Real>::_quadraticWeights(const Point<Real, Dim> &position, const Point<Real, Dim> &corner, Real width,
                                           double weights[Dim][3])
{
    for (unsigned int a = 0; a < Dim; a++)
    {
        const double t = static_cast<Real>((position[a] - corner[a]) / width);
        weights[a][0] = (1 - t) * (1 - t) / 2;
        weights[a][1] = ((t + 1) * (1 - t) + (2 - t) * t) / 2;
        weights[a][2] = t * t / 2;
    }
}

// --- Sample depth and density at a point ---

template <unsigned int Dim, class Real>
Real FEMTree<Dim, Real>::_densityAt(const DensityEstimator<2> &density, const FEMTreeNode *node,
                                    const Point<Real, Dim> &position, DensityKey &key) const
{
    // The complete look-up: nodes that other threads created since the window was cached are seen.
    const typename DensityKey::NeighborType &window = key.template getNeighbors<true>(node);
    int d, off[Dim];
    _localDepthAndOffset(node, d, off);
    const Real width = static_cast<Real>(std::ldexp(1.0, -d));
    Point<Real, Dim> start;
    for (unsigned int a = 0; a < Dim; a++) start[a] = static_cast<Real>(off[a]) * width;
    double weights[Dim][3];
    _quadraticWeights(position, start, width, weights);
    Real densitySum = 0;
    _getWindowDensity(weights, density, window, densitySum);
    return densitySum;
}

template <unsigned int Dim, class Real>
Point<Real, 2> FEMTree<Dim, Real>::_sampleDepthAndWeight(const DensityEstimator<2> &density, const FEMTreeNode *node,
                                                         const Point<Real, Dim> &position, DensityKey &key) const
{
    const Real samplesPerNode = density.samplesPerNode;
    const int widthPower = 3 - density.coDimension;
    while (_localDepth(node) > density.kernelDepth) node = node->parent();
    Real c = _densityAt(density, node, position, key);
    Real depth;
    if (c >= samplesPerNode)
        depth = static_cast<Real>(static_cast<double>(std::log(c / samplesPerNode)) / (std::log(2.0) * widthPower) +
                                  _localDepth(node));
    else
    {
        // Climb until the density reaches samplesPerNode (or the space root), then interpolate between the last
        // two depths in the logarithm of the density. A NaN density does not climb.
        Real previous = c;
        while (samplesPerNode > c && _localDepth(node) > 0 && node->parent())
        {
            node = node->parent();
            previous = c;
            c = _densityAt(density, node, position, key);
        }
        depth = std::log(c / samplesPerNode) / std::log(c / previous) + static_cast<Real>(_localDepth(node));
    }
    const Real width = static_cast<Real>(std::ldexp(1.0, -_localDepth(node)));
    const Real weight = static_cast<Real>(std::pow(static_cast<double>(width), widthPower)) / c;
    return Point<Real, 2>(depth, weight);
}
} // namespace Velmora
