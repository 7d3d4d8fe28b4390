// The small steps that the Poisson solve hands to the tree's passes and to the thread pool: the conversion of a
// sample-data record to the vector that the normal field splats, the negation of the normal field, the report
// of the splat's mean depth and weight, the erosion of the envelope's exterior around the samples, the
// per-depth weighting of the extra-data field, and the iso-value as the weighted mean of the solution over the
// samples.
//
// They are gathered in one class template over the solve's real type, dimension and extra-data kind (none,
// Point<Real, Dim> colours or run-time-dimension Point<Real> values); the solver derives from it, so that each
// step is reachable as a member of the solver.
#pragma once

#include "core/Point.h"
#include "core/ThreadPool.h"
#include "core/parallel/FixedPieces.h"
#include "tree/FEMTree.Initialize.h"
#include "tree/FEMTree.h"
#include "tree/NodeAndPointSample.h"
#include "tree/ProjectiveData.h"

#include <cstddef>
#include <ostream>
#include <vector>

namespace Velmora
{
namespace Reconstructor
{
namespace Poisson
{
template <typename Real, unsigned int Dim, typename... AuxData> struct SolverSteps
{
    static_assert(sizeof...(AuxData) <= 1, "a sample carries at most one kind of extra data");

    using FEMTreeNode = ::Velmora::FEMTreeNode<Dim>;
    // The per-node sample data: the weighted sum of the unit normals, then of the extra data.
    using SampleData = NodeSampleData<Dim, Real, AuxData...>;
    using GeometryNodeDesignators = typename FEMTreeInitializer<Dim, Real>::GeometryNodeDesignators;

    // --- Normal field ---

    // The unit vector of the record's normal part into `normal`, and true; false (and `normal` untouched) when
    // that part has length 0. A NaN length is not 0, so such a normal is written as NaN. The extra data is not
    // looked at.
    static bool sampleNormal(const SampleData &data, Point<Real, Dim> &normal);
    // The offset that the normal-field splat adds to a record's depth: 0 for every record.
    static Real sampleScalar(const SampleData &) { return Real(0); }

    // Multiplies every vector of the field by -1. Multi-threaded over the field's data indices.
    template <typename NormalField> static void negateNormalField(NormalField &normalField);

    // Writes "Point depth / Point weight / Estimated measure: " with the mean depth, the mean weight of the
    // splat's statistics and `count` (the number of input samples) times the mean weight, each followed by
    // " / " but the last, then a line end. The means are the statistics' value: 0 when their weight is 0.
    static void printPointDepthAndWeight(std::ostream &stream, const ProjectiveData<Point<Real, 2>, Real> &statistics,
                                         size_t count);

    // --- Envelope erosion ---

    // Moves to the interior (designator 1) every node of stored depth `baseDepth` whose subtree holds a node
    // with a non-zero normal-field vector, or whose subtree holds a neighbour of such a node (one of its 3x3x3
    // same-depth neighbours, or the deepest node covering that cell where the tree is coarser there), together
    // with its whole subtree; then recomputes the designators of those subtrees bottom-up and of every node
    // above stored depth `baseDepth` from its children. Flag 0x80 stays set on the flagged nodes and is cleared
    // on every other node of the base subtrees. The base nodes are found from the tree's space root; node
    // indices must lie below the tree's node counter. Throws "Should not have unknown nodes" for an undecided
    // leaf. Creates no nodes. Multi-threaded, one task per base node.
    template <typename NormalField>
    static void erodeDesignators(FEMTree<Dim, Real> &tree, const NormalField &normalField,
                                 GeometryNodeDesignators &designators, unsigned int baseDepth);

    // The erosion's steps, each the body of one parallel pass (one call per base node, or per listed node); the
    // marking and collecting of the nodes with normals are the tree's walks (RegularTreeNode::processNodes).

    // Sets flag 0x80 on the node's ancestor of stored depth `baseDepth`, or on the node itself when it is not
    // deeper. Atomic: any number of threads may flag one node at once.
    static void flagBaseAncestor(FEMTreeNode *node, unsigned int baseDepth);
    // Designator 1 for the node and every node below it that has one.
    static void markSubtreeInterior(const FEMTreeNode *node, GeometryNodeDesignators &designators);
    // markSubtreeInterior on the node when it carries flag 0x80.
    static void erodeFlaggedSubtrees(const FEMTreeNode *node, GeometryNodeDesignators &designators);
    // Recomputes the designators of the subtree from its leaves upwards, without depth limit.
    static void pullSubtreeDesignators(const FEMTreeNode *node, GeometryNodeDesignators &designators);

    // --- Extra-data field ---

    // Multiplies the entry (data and weight) of every child of `node` and of every node below them by
    // pullFactor^(stored depth - depthOffset), computed in double and rounded to Real; nodes without an entry
    // are passed over. The values (data / weight) do not change.
    template <typename DataField>
    static void scaleAuxData(const FEMTreeNode *node, DataField &dataField, Real pullFactor, int depthOffset);
    // The same over the whole tree, the root included (its local depth -1 gives it 1 / pullFactor).
    template <typename DataField>
    static void scaleAuxDataField(const FEMTree<Dim, Real> &tree, DataField &dataField, Real pullFactor);

    // --- Iso-value ---

    // The sums of one sample record on pool thread `thread`: nothing for a weight w <= 0 (or NaN); otherwise
    // weightSum += w and valueSum += f(p) w (the product in Real, then widened), p the record's mean position and
    // f the solution as `evaluator.values(p, thread, node)` gives it from the record's node, or from the tree's
    // leaf at p when the record has none. The evaluator is used with the calling thread's number only.
    template <typename Evaluator>
    static void accumulateIsoValue(const FEMTree<Dim, Real> &tree, Evaluator &evaluator,
                                   const NodeAndPointSample<Dim, Real> &sample, unsigned int thread, double &valueSum,
                                   double &weightSum);
    // The iso-value (value total / weight total, rounded to Real) with the two totals, summed over the records
    // by fixed pieces added in piece order. With no record of positive weight both totals are 0 and the iso-value is
    // not a number. The evaluator must serve every thread number of the pool. Multi-threaded over the records.
    template <typename Evaluator>
    static Real isoValue(const FEMTree<Dim, Real> &tree, Evaluator &evaluator,
                         const std::vector<NodeAndPointSample<Dim, Real>> &samples, double &valueTotal,
                         double &weightTotal);
};

extern template struct SolverSteps<float, 3>;
extern template struct SolverSteps<float, 3, Point<float, 3>>;
extern template struct SolverSteps<float, 3, Point<float>>;
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora

#include "reconstructor/SolverSteps.inl"
