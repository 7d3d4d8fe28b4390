// The extra-data field at a point. The field holds, per node, a weighted data sum (ProjectiveData) for the
// piecewise-constant signature Pack<0,0,0>; a point receives the sum, over the nodes on the path from the unit
// cube's root to a leaf, of each node's entry times the value of the node's box function at the point. The box
// function of a cell is 1 inside its own cell and 0 elsewhere, so a point at a leaf's centre gets the plain sum of
// the entries on the path.
#pragma once

#include "core/DirectSum.h"
#include "core/Point.h"
#include "system/PointEvaluator.h"
#include "tree/FEMTree.h"
#include "tree/NodeData.h"
#include "tree/ProjectiveData.h"

#include <memory>

namespace Velmora
{
// --- Point evaluator of the box functions ---

template <> struct FEMIntegrator::PointEvaluator<ParameterPack::Pack<0, 0, 0>, ParameterPack::Pack<0, 0, 0>>
{
    static constexpr unsigned int Dim = 3;
    using State = PointEvaluatorState<ParameterPack::Pack<0, 0, 0>, ParameterPack::Pack<0, 0, 0>>;

    // The box function values of one depth j inside their own cells.
    struct DepthRecord
    {
        // At the first cell (0), the last cell (2^j - 1) and an interior cell ((2^j - 1) / 2).
        double firstValue = 0, lastValue = 0, interiorValue = 0;
        int firstCell = 0, firstInteriorCell = 0, lastCell = 0, cellCount = 0, interiorCell = 0, depth = 0;
        // 1 / 2^j.
        double width = 0;
    };
    // The records of the depths 0 .. maxDepth of one axis.
    struct AxisTable
    {
        unsigned int maxDepth = 0;
        std::unique_ptr<DepthRecord[]> records;

        // Replaces the records by those of the depths 0 .. maxDepth.
        void set(unsigned int maxDepth);
        // The value at the cell `cell` of depth `depth`: cells below 1 read the first cell's value, cells below the
        // last the interior value, the last cell its own; the cell one past the last (a coordinate of exactly 1)
        // reads the interior value.
        double value(int depth, int cell) const;
    };

    int maxDepth;
    // One table per axis, x, y, z.
    AxisTable axisTables[Dim];

    // Fills the tables of depths 0 .. maxDepth. Raises an Exception unless 0 <= maxDepth <= MaxBSplineDepth.
    explicit PointEvaluator(int maxDepth);

    // Fills `state` for the point p at local `depth` (0 .. maxDepth): per axis the cell index, the integer part of
    // 2^depth p[a] computed in double (a coordinate outside the representable cells is given the index -1, which
    // no node has), and the box value read from that axis's record. Read-only: any number of threads at once.
    void setEvaluationState(const Point<double, Dim> &p, int depth, State &state) const;
};

namespace FEMTreeEvaluation
{
// The key of the data field: 1x1x1 windows, the node on the path to the current leaf at each depth.
template <unsigned int Dim, class Real>
using DataKey =
    typename FEMTree<Dim, Real>::template NeighborKey<ParameterPack::Uniform<0, Dim>, ParameterPack::Uniform<0, Dim>>;

// Adds to `out` the contributions of the local depths 0 .. depth at the point p: at each depth the key's node
// contributes when it has a parent whose children are not ghosts, carries the FEM-valid flag of the solution's
// signature and has an entry in the field; its weight w is the product of its three box values at p (0 on an axis
// where p lies outside the node's cell), in double, rounded to float, and `out` gains w times the entry's data and
// w times its weight. `key` is the calling thread's key filled for a leaf that contains p (getNeighbors). A depth
// at which the key holds no node raises "Point is not centered on a node: ", a depth beyond the point evaluator's an
// Exception as well. Read-only on the tree and the field.
template <unsigned int Dim, class Real, typename Data, unsigned int... DataSigs>
void _accumulate(
    const FEMTree<Dim, Real> &tree,
    const SparseNodeData<ProjectiveData<Data, Real>, ParameterPack::Pack<DataSigs...>> &dataField,
    const Point<Real, Dim> &p, int depth,
    const FEMIntegrator::PointEvaluator<ParameterPack::Uniform<0, Dim>, ParameterPack::Uniform<0, Dim>> &pointEvaluator,
    DataKey<Dim, Real> &key, ProjectiveData<Data, Real> &out);
} // namespace FEMTreeEvaluation

// The two data kinds of the extraction (colour and extra values of run-time dimension).
#define VELMORA_EVALUATION_DATA(PREFIX, ...)                                                                           \
    PREFIX void FEMTreeEvaluation::_accumulate(                                                                        \
        const FEMTree<3, float> &,                                                                                     \
        const SparseNodeData<ProjectiveData<__VA_ARGS__, float>, ParameterPack::Pack<0, 0, 0>> &,                      \
        const Point<float, 3> &, int,                                                                                  \
        const FEMIntegrator::PointEvaluator<ParameterPack::Pack<0, 0, 0>, ParameterPack::Pack<0, 0, 0>> &,             \
        FEMTreeEvaluation::DataKey<3, float> &, ProjectiveData<__VA_ARGS__, float> &);

VELMORA_EVALUATION_DATA(extern template, DirectSum<float, Point<float, 3>>)
VELMORA_EVALUATION_DATA(extern template, DirectSum<float, Point<float>>)
} // namespace Velmora

#include "evaluation/DataField.inl"
