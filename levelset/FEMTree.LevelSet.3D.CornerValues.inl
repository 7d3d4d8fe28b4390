// Corner values and marching-squares codes of the level-set extractor; included at the end of
// FEMTree.LevelSet.3D.h.
#include "evaluation/CornerValues.h"

#include <cassert>

namespace Velmora
{
namespace _LevelSetExtractorDetail
{
// States of a corner's flag in cornerSet: no value yet, a thread is storing one, the value is there.
enum CornerState : unsigned char
{
    CornerUnset = 0,
    CornerSet = 1,
    CornerWriting = 2
};
} // namespace _LevelSetExtractorDetail

template <bool HasData, typename Real, typename Data>
template <unsigned int Degree, typename CornerEvaluation>
void _LevelSetExtractor<HasData, Real, 3, Data>::_SetSliceCornerValuesAndMCIndices(const Tree &tree, Real isoValue,
                                                                                   int depth, int fullDepth, int slice,
                                                                                   HyperCube::Direction zDir,
                                                                                   std::vector<SlabValues> &slabValues,
                                                                                   CornerEvaluation &corners)
{
    // Throws "Bad direction: " for a side other than BACK or FRONT before anything is written.
    (void)HyperCube::Cube<3>::Element<0>(zDir, 0);
    _SliceCorners<Degree>(tree, isoValue, depth, fullDepth, slice, zDir == HyperCube::FRONT, zDir == HyperCube::BACK,
                          slabValues, corners);
}

template <bool HasData, typename Real, typename Data>
template <unsigned int Degree, typename CornerEvaluation>
void _LevelSetExtractor<HasData, Real, 3, Data>::_SliceCorners(const Tree &tree, Real isoValue, int depth,
                                                               int fullDepth, int slice, bool front, bool back,
                                                               std::vector<SlabValues> &slabValues,
                                                               CornerEvaluation &corners)
{
    using namespace _LevelSetExtractorDetail;
    // Cube corners of the square corners on each side: i on the BACK side, i + 4 on the FRONT side.
    unsigned int cubeCorners[2][4];
    for (unsigned int i = 0; i < 4; i++)
        cubeCorners[0][i] = HyperCube::Cube<3>::Element<0>(HyperCube::BACK, i).index,
        cubeCorners[1][i] = HyperCube::Cube<3>::Element<0>(HyperCube::FRONT, i).index;
    SliceValues &values = slabValues[static_cast<size_t>(depth)].sliceValues(slice);
    SliceScratch &scratch = slabValues[static_cast<size_t>(depth)].sliceScratch(slice);

    // The layer below the slice (FRONT faces) and the one above it (BACK faces) follow each other in the sorted
    // nodes, so both sides run as one loop, the FRONT leaves first.
    const std::pair<size_t, size_t> below = _SlabRange(tree, depth, slice - 1), above = _SlabRange(tree, depth, slice);
    const size_t begin = front ? below.first : above.first, end = back ? above.second : below.second;
    const size_t split = above.first;

    // The code of leaf n from its four stored corners, and its corner handed to every coarser slice in which it is
    // also a corner of an ancestor: while the node is its parent's child c, corner c of the parent is the same point.
    // Of the four square corners only the one whose cube corner is the node's child number can start such a walk.
    auto finish = [&](size_t n)
    {
        const TreeNode *node = tree.sortedNodes.treeNodes[n];
        const unsigned int *sideCorners = cubeCorners[n < split ? 1 : 0];
        const size_t p = static_cast<size_t>(node->nodeData.nodeIndex - values.cellIndices.nodeOffset);
        const int *nodeCorners = values.cellIndices.cornerIndices.get() + 4 * p;
        Real squareValues[4];
        for (unsigned int i = 0; i < 4; i++) squareValues[i] = values.cornerValues[nodeCorners[i]];
        values.mcIndices[n - static_cast<size_t>(values.cellIndices.nodeOffset)] =
            LevelSetExtraction::SquareCode(squareValues, isoValue);
        if (depth <= fullDepth) return;
        const unsigned int c = node->childNumber();
        unsigned int i = 0;
        while (i < 4 && sideCorners[i] != c) i++;
        if (i == 4) return;
        const int v = nodeCorners[i];
        const TreeNode *current = node;
        for (int d = depth, s = slice; d > fullDepth;)
        {
            if (current->childNumber() != c) break;
            const TreeNode *parent = current->parent();
            if (!_IsValidSpaceNode(parent)) break;
            current = parent, d--, s >>= 1;
            SliceValues &coarse = slabValues[static_cast<size_t>(d)].sliceValues(s);
            SliceScratch &coarseScratch = slabValues[static_cast<size_t>(d)].sliceScratch(s);
            const size_t q = static_cast<size_t>(parent->nodeData.nodeIndex - coarse.cellIndices.nodeOffset);
            const int w = coarse.cellIndices.cornerIndices[4 * q + i];
            // Every hand-up to this corner copies the same stored value; the first stores it.
            unsigned char unset = CornerUnset;
            if (coarseScratch.cornerSet[w].compare_exchange_strong(unset, CornerWriting, std::memory_order_acquire))
            {
                coarse.cornerValues[w] = values.cornerValues[v];
                if (coarse.cornerGradients && values.cornerGradients)
                    coarse.cornerGradients[w] = values.cornerGradients[v];
                coarseScratch.cornerSet[w].store(CornerSet, std::memory_order_release);
            }
        }
    };
    // Whether the four corners of leaf n are stored.
    auto stored = [&](size_t n)
    {
        const TreeNode *node = tree.sortedNodes.treeNodes[n];
        const size_t p = static_cast<size_t>(node->nodeData.nodeIndex - values.cellIndices.nodeOffset);
        for (unsigned int i = 0; i < 4; i++)
            if (scratch.cornerSet[values.cellIndices.cornerIndices[4 * p + i]].load(std::memory_order_acquire) !=
                CornerSet)
                return false;
        return true;
    };

    // A corner not set by finer cells is evaluated by its first leaf, the one a serial pass reaches first, so its
    // value does not depend on the threads. A leaf that finds a corner of an earlier leaf not yet stored (that leaf
    // runs on another thread, in an earlier piece) waits in its thread's list, which the thread tries again whenever
    // it ends a piece, by which time the pieces started before that one have mostly ended too; the leaves still
    // waiting when the loop ends are finished after it, when every corner is stored. Finishing a leaf writes its own
    // code and copies stored values, so when it happens does not change what it writes.
    std::vector<std::vector<size_t>> waitingLeaves(ThreadPool::ThreadCount > 0 ? ThreadPool::ThreadCount : 1);
    TreeNode *const *nodes = tree.sortedNodes.treeNodes;
    FixedPieces::For(
        begin, end, LevelSetExtraction::PieceNodes,
        [&](unsigned int thread, size_t, size_t first, size_t last)
        {
            std::vector<size_t> &waiting = waitingLeaves[thread];
            for (size_t n = first; n < last; n++)
            {
                LevelSetExtraction::PrefetchNode(nodes, n, last);
                const TreeNode *node = nodes[n];
                if (!node || !_IsLeaf(node)) continue;
                const unsigned int *sideCorners = cubeCorners[n < split ? 1 : 0];
                const size_t p = static_cast<size_t>(node->nodeData.nodeIndex - values.cellIndices.nodeOffset);
                bool isInterior = false, prepared = false, complete = true;
                for (unsigned int i = 0; i < 4; i++)
                {
                    const int v = values.cellIndices.cornerIndices[4 * p + i];
                    std::atomic<unsigned char> &flag = scratch.cornerSet[v];
                    if (flag.load(std::memory_order_acquire) == CornerSet) continue;
                    if (LevelSetExtraction::FirstLeaf(values.cellIndices.cornerLeaves.get(), v, front, back) !=
                        node->nodeData.nodeIndex)
                    {
                        complete = false;
                        continue;
                    }
                    // The neighbours are looked up for the leaves that evaluate a corner only.
                    if (!prepared)
                    {
                        isInterior = FEMTreeLevelSet::_hasInteriorSupport<Degree>(tree, node->parent());
                        corners.prepare(thread, node);
                        prepared = true;
                    }
                    Point<Real, 3> gradient;
                    Point<Real, 3> *g = values.cornerGradients ? &gradient : nullptr;
                    corners.evaluate(thread, node, sideCorners[i], isInterior, values.cornerValues[v], g);
                    if (g) values.cornerGradients[v] = gradient;
                    flag.store(CornerSet, std::memory_order_release);
                }
                if (complete)
                    finish(n);
                else
                    waiting.push_back(n);
            }
            size_t kept = 0;
            for (const size_t n : waiting)
                if (stored(n))
                    finish(n);
                else
                    waiting[kept++] = n;
            waiting.resize(kept);
        });
    std::vector<size_t> late;
    for (const std::vector<size_t> &nodes : waitingLeaves) late.insert(late.end(), nodes.begin(), nodes.end());
    FixedPieces::For(0, late.size(), LevelSetExtraction::PieceNodes,
                     [&](unsigned int, size_t, size_t first, size_t last)
                     {
                         for (size_t k = first; k < last; k++) finish(late[k]);
                     });
}

namespace _LevelSetExtractorDetail
{
// The corner evaluation of the solved function through the evaluator: the per-thread neighbour keys of the
// depth, of the shape the slice's gradients call for.
template <typename Tree, typename Evaluator, typename TreeNode, typename Real> struct SolutionCorners
{
    static constexpr unsigned int Degree = Evaluator::Degree;
    using TightKey = FEMTreeEvaluation::PointSupportKey<3, Real, Degree>;
    using WideKey = FEMTreeEvaluation::FullWindowKey<3, Real>;

    const Tree &tree;
    const Real *coefficients;
    const Real *coarseCoefficients;
    const Evaluator &evaluator;
    // Degree 1 with gradients reads the full window, so that the one-sided derivatives of the B-splines
    // that vanish at the corner are included.
    bool wideKeyEvaluation;
    std::vector<TightKey> *tightKeys = nullptr;
    std::vector<WideKey> *wideKeys = nullptr;

    SolutionCorners(const Tree &tree, const Real *coefficients, const Real *coarseCoefficients,
                    const Evaluator &evaluator, bool gradients, int globalDepth, LevelSetExtraction::PassKeys &keys)
        : tree(tree), coefficients(coefficients), coarseCoefficients(coarseCoefficients), evaluator(evaluator),
          wideKeyEvaluation(Degree == 1 && gradients)
    {
        if (wideKeyEvaluation)
            wideKeys = &keys.cornerKeys<WideKey>(globalDepth);
        else
            tightKeys = &keys.cornerKeys<TightKey>(globalDepth);
    }

    void prepare(unsigned int thread, const TreeNode *node)
    {
        if (wideKeyEvaluation)
            (*wideKeys)[thread].getNeighbors(node);
        else
            (*tightKeys)[thread].getNeighbors(node);
    }

    void evaluate(unsigned int thread, const TreeNode *node, unsigned int c, bool isInterior, Real &value,
                  Point<Real, 3> *gradient)
    {
        const int corner = static_cast<int>(c);
        if (!gradient)
        {
            value = FEMTreeEvaluation::_getCornerValue(tree, (*tightKeys)[thread], node, corner, coefficients,
                                                       coarseCoefficients, evaluator, tree.maxDepth, isInterior);
            return;
        }
        Point<Real, 4> result;
        // A slice with gradients made the keys of degree 1 full-window ones.
        assert(wideKeyEvaluation || Degree != 1);
        if constexpr (Degree == 1)
            result = FEMTreeEvaluation::_getCornerValues(tree, (*wideKeys)[thread], node, corner, coefficients,
                                                         coarseCoefficients, evaluator, isInterior);
        else
            result = FEMTreeEvaluation::_getCornerValues(tree, (*tightKeys)[thread], node, corner, coefficients,
                                                         coarseCoefficients, evaluator, tree.maxDepth, isInterior);
        value = result[0];
        *gradient = Point<Real, 3>(result[1], result[2], result[3]);
    }
};
} // namespace _LevelSetExtractorDetail

namespace _LevelSetExtractorDetail
{
// The corner pass of the solved function over one or both sides of a slice.
template <typename Extractor, typename Evaluator, typename Real, typename SlabValues>
void SolutionSliceCorners(const typename Extractor::Tree &tree, const Real *coefficients,
                          const Real *coarseCoefficients, Real isoValue, int depth, int fullDepth, int slice,
                          bool front, bool back, std::vector<SlabValues> &slabValues, const Evaluator &evaluator)
{
    SlabValues &records = slabValues[static_cast<size_t>(depth)];
    const bool gradients = records.sliceValues(slice).cornerGradients != nullptr;
    SolutionCorners<typename Extractor::Tree, Evaluator, typename Extractor::TreeNode, Real> corners(
        tree, coefficients, coarseCoefficients, evaluator, gradients, depth + tree.depthOffset, records.keys);
    Extractor::template _SliceCorners<Evaluator::Degree>(tree, isoValue, depth, fullDepth, slice, front, back,
                                                         slabValues, corners);
}
} // namespace _LevelSetExtractorDetail

template <bool HasData, typename Real, typename Data>
template <unsigned int... FEMSigs>
void _LevelSetExtractor<HasData, Real, 3, Data>::SetSliceCornerValuesAndMCIndices(
    const Tree &tree, const Real *coefficients, const Real *coarseCoefficients, Real isoValue, int depth, int fullDepth,
    int slice, HyperCube::Direction zDir, std::vector<SlabValues> &slabValues,
    const FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<FEMSigs...>, 1> &evaluator)
{
    (void)HyperCube::Cube<3>::Element<0>(zDir, 0);
    _LevelSetExtractorDetail::SolutionSliceCorners<_LevelSetExtractor>(
        tree, coefficients, coarseCoefficients, isoValue, depth, fullDepth, slice, zDir == HyperCube::FRONT,
        zDir == HyperCube::BACK, slabValues, evaluator);
}

template <bool HasData, typename Real, typename Data>
template <unsigned int... FEMSigs>
void _LevelSetExtractor<HasData, Real, 3, Data>::SetSliceCornerValuesAndMCIndices(
    const Tree &tree, const Real *coefficients, const Real *coarseCoefficients, Real isoValue, int depth, int fullDepth,
    int slice, std::vector<SlabValues> &slabValues,
    const FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<FEMSigs...>, 1> &evaluator)
{
    _LevelSetExtractorDetail::SolutionSliceCorners<_LevelSetExtractor>(tree, coefficients, coarseCoefficients, isoValue,
                                                                       depth, fullDepth, slice, slice > 0,
                                                                       slice < (1 << depth), slabValues, evaluator);
}
} // namespace Velmora
