// The point-interpolation (screening) samples of the solve: each record holds a position in the unit cube, a
// weight scaled with the depth, and a dual value (the weighted constraint value of the sample, later overwritten
// by the solver with the weighted value of the prolonged solution). The records are attached to tree nodes, and
// the system matrix, the interpolation constraints and the solver reach them only through the virtual operations
// of FEMTree::InterpolationInfo:
//   ExactPointInterpolationInfo:       one record per entry of the per-node sample list, grouped by node in
//                                      depth-first order; the range of a node covers the records of its subtree;
//   ApproximatePointInterpolationInfo: one merged record per active node whose subtree holds samples; the
//                                      record of a node stands for every sample below it.
// Both are created before finalization, with the node indices of FEMTree::resetIndices; finalization renumbers
// them through remapNodeIndices. Created on one thread; afterwards read concurrently through the const
// operations; the solver writes each record's dual value from one thread.
#pragma once

#include "core/ParameterPack.h"
#include "core/Point.h"
#include "core/RankedIndexMap.h"
#include "system/ScreeningDuals.h"
#include "tree/FEMTree.h"
#include "tree/NodeAndPointSample.h"
#include "tree/NodeData.h"

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace Velmora
{
// One screening sample. With point degree 0 a record has one dual value.
template <unsigned int Dim, typename Real, typename T, unsigned int PointD> struct DualPointInfo;

template <unsigned int Dim, typename Real, typename T> struct DualPointInfo<Dim, Real, T, 0>
{
    // Position in unit-cube coordinates.
    Point<Real, Dim> position;
    // The sample weight, multiplied by the depth factor.
    Real weight = Real(0);
    // The weighted constraint value; the solver overwrites it.
    T dualValue = T(0);
};

// --- Abstract interface ---

template <unsigned int Dim, class Real>
template <typename T, unsigned int PointD>
struct FEMTree<Dim, Real>::InterpolationInfo
{
    static_assert(PointD == 0, "screening samples carry values only");
    static_assert(!std::is_same<T, double>::value, "the value type must differ from the double overload");
    using Sample = DualPointInfo<Dim, Real, T, PointD>;

    // The half-open range [begin, end) of the sample indices attached to the node; empty for a null node or a node
    // without samples.
    virtual void sampleRange(const FEMTreeNode *node, size_t &begin, size_t &end) const = 0;
    // value times the system weight of sample i (double: formed in double from the weight).
    virtual double systemValue(size_t i, double value) const = 0;
    virtual T systemValue(size_t i, T value) const = 0;
    // The constraint value of sample i: target times the constraint weight, the same for every sample.
    virtual T constraintValue(size_t i) const = 0;
    // Sample record i, i inside a range given by sampleRange.
    virtual Sample &sample(size_t i) = 0;
    virtual const Sample &sample(size_t i) const = 0;
    // True when the screening term pins the constant component of the solution.
    virtual bool fixesConstant() const = 0;
    virtual ~InterpolationInfo() = default;
    // Re-keys the per-node data after the tree was re-sorted: map[i] is the old index of the node now at index i
    // (-1 for none), count the new number of sorted nodes. Single-threaded.
    virtual void remapNodeIndices(const int *map, size_t count) = 0;
};

// --- One record per sample record ---

template <unsigned int Dim, class Real>
template <typename T, unsigned int PointD, typename ConstraintDual, typename SystemDual>
struct FEMTree<Dim, Real>::ExactPointInterpolationInfo
    : public FEMTree<Dim, Real>::template InterpolationInfo<T, PointD>
{
    using Base = typename FEMTree<Dim, Real>::template InterpolationInfo<T, PointD>;
    using Sample = typename Base::Sample;

    // Per node index: the range (begin, end) of its records.
    std::vector<std::pair<int, int>> sampleSpan;
    std::vector<Sample> samples;
    bool fixesConstantTerm;
    ConstraintDual constraintDual;
    SystemDual systemDual;

    // No records; fixesConstantTerm true.
    ExactPointInterpolationInfo(const ConstraintDual &cDual, const SystemDual &sDual)
        : fixesConstantTerm(true), constraintDual(cDual), systemDual(sDual)
    {
    }

    void sampleRange(const FEMTreeNode *node, size_t &begin, size_t &end) const override;
    double systemValue(size_t, double value) const override { return value * static_cast<double>(systemDual.weight); }
    T systemValue(size_t, T value) const override { return value * systemDual.weight; }
    T constraintValue(size_t) const override { return constraintDual.target * constraintDual.weight; }
    Sample &sample(size_t i) override { return samples[i]; }
    const Sample &sample(size_t i) const override { return samples[i]; }
    bool fixesConstant() const override { return fixesConstantTerm; }
    // Node i of the new order gets the old range of node map[i], an empty one for -1 or an index beyond the old
    // node count.
    void remapNodeIndices(const int *map, size_t count) override;

    // Builds the records and ranges of the sample list. Each entry is attached to the first node, from its own
    // node towards the root, that is active and space-valid (entries that find none belong to no node). Records are
    // ordered by node in depth-first order from the space root, a node's own records before those of its children,
    // and in list order within a node; the range of a node covers its own records and those of its subtree. A
    // record holds the entry's mean position, its weight times 2^L (L the tree's deepest local depth) and the
    // constraint value times that weight; a record of weight 0 is all zero. Uses the pool's threads.
    void _init(const FEMTree &tree, const std::vector<NodeAndPointSample<Dim, Real>> &sampleList);
};

// --- One merged record per node ---

template <unsigned int Dim, class Real>
template <typename T, unsigned int PointD, typename ConstraintDual, typename SystemDual>
struct FEMTree<Dim, Real>::ApproximatePointInterpolationInfo
    : public FEMTree<Dim, Real>::template InterpolationInfo<T, PointD>
{
    using Base = typename FEMTree<Dim, Real>::template InterpolationInfo<T, PointD>;
    using Sample = typename Base::Sample;

    // Node index -> record; the record's data position is its sample index. Its index map is used until the
    // first re-keying; from then on the node indices lead to the records through `remappedIndices`.
    SparseNodeData<Sample, ParameterPack::Uniform<0, Dim>> sampleData;
    // The node index -> record map once the tree was re-sorted. Few nodes have a record (those at or near the
    // samples): this form takes a quarter of a byte per node and four bytes per record, against four bytes per
    // node for the dense map, over the solve.
    RankedIndexMap remappedIndices;
    bool remapped = false;
    bool fixesConstantTerm;
    ConstraintDual constraintDual;
    SystemDual systemDual;

    // No records; fixesConstantTerm true.
    ApproximatePointInterpolationInfo(const ConstraintDual &cDual, const SystemDual &sDual)
        : fixesConstantTerm(true), constraintDual(cDual), systemDual(sDual)
    {
    }

    // [k, k + 1) for the node's record k; empty for a null node, an index without a record or beyond the map.
    void sampleRange(const FEMTreeNode *node, size_t &begin, size_t &end) const override;
    double systemValue(size_t, double value) const override { return value * static_cast<double>(systemDual.weight); }
    T systemValue(size_t, T value) const override { return value * systemDual.weight; }
    T constraintValue(size_t) const override { return constraintDual.target * constraintDual.weight; }
    Sample &sample(size_t i) override { return sampleData.data(i); }
    const Sample &sample(size_t i) const override { return sampleData.data(i); }
    bool fixesConstant() const override { return fixesConstantTerm; }
    // Re-keys the index map into `remappedIndices` and frees the dense one; the records stay where they are.
    void remapNodeIndices(const int *map, size_t count) override;

  private:
    // The node index's record before and after re-keying; -1 for none.
    int _recordOf(int nodeIndex) const;
};

namespace FEMTreeSystem
{
template <unsigned int Dim, class Real, typename ConstraintDual, typename SystemDual>
using ExactInfo =
    typename FEMTree<Dim, Real>::template ExactPointInterpolationInfo<Real, 0, ConstraintDual, SystemDual>;
template <unsigned int Dim, class Real, typename ConstraintDual, typename SystemDual>
using ApproximateInfo =
    typename FEMTree<Dim, Real>::template ApproximatePointInterpolationInfo<Real, 0, ConstraintDual, SystemDual>;

// A new exact info over the sample list (see ExactPointInterpolationInfo::_init); the caller owns it and deletes it
// through the base. Call before finalization, with the indices of FEMTree::resetIndices. Uses the pool's threads.
template <unsigned int Dim, class Real, typename ConstraintDual, typename SystemDual>
ExactInfo<Dim, Real, ConstraintDual, SystemDual> *
newExactPointInterpolationInfo(const FEMTree<Dim, Real> &tree,
                               const std::vector<NodeAndPointSample<Dim, Real>> &samples, ConstraintDual constraintDual,
                               SystemDual systemDual);

// A new approximate info: the records of _densifyInterpolationInfoAndSetDualConstraints; the caller owns it.
// `depth` is the reconstruction depth. Same contract as newExactPointInterpolationInfo.
template <unsigned int Dim, class Real, typename ConstraintDual, typename SystemDual>
ApproximateInfo<Dim, Real, ConstraintDual, SystemDual> *
newApproximatePointInterpolationInfo(const FEMTree<Dim, Real> &tree,
                                     const std::vector<NodeAndPointSample<Dim, Real>> &samples,
                                     ConstraintDual constraintDual, SystemDual systemDual, int depth);

// Fills `data` (empty) with one merged record per active node whose subtree holds an entry of non-zero weight
// (a NaN weight counts as non-zero): each entry goes to its first active node towards the root, and every active
// ancestor below the space root gets the totals of its subtree. A record holds the mean position of its samples,
// their total weight W times 2^l (l the node's local depth) and target x constraint weight x that weight. Entries
// of weight 0 are ignored. The records are created in the order of a single-threaded pass (entries in order,
// then the ancestors in post-order); the sums are formed on the pool's threads, in the same order per record.
template <unsigned int Dim, class Real, typename T, typename ConstraintDual>
void _densifyInterpolationInfoAndSetDualConstraints(
    const FEMTree<Dim, Real> &tree,
    SparseNodeData<DualPointInfo<Dim, Real, T, 0>, ParameterPack::Uniform<0, Dim>> &data,
    const std::vector<NodeAndPointSample<Dim, Real>> &samples, ConstraintDual constraintDual, int depth);
} // namespace FEMTreeSystem

// The two infos of the program, defined in PointInterpolationInfo.cpp.
extern template struct FEMTree<3, float>::ExactPointInterpolationInfo<
    float, 0, Reconstructor::Poisson::ConstraintDual<3, float>, Reconstructor::Poisson::SystemDual<3, float>>;
extern template struct FEMTree<3, float>::ApproximatePointInterpolationInfo<
    float, 0, Reconstructor::Poisson::ConstraintDual<3, float>, Reconstructor::Poisson::SystemDual<3, float>>;
extern template FEMTreeSystem::ExactInfo<3, float, Reconstructor::Poisson::ConstraintDual<3, float>,
                                         Reconstructor::Poisson::SystemDual<3, float>> *
FEMTreeSystem::newExactPointInterpolationInfo(const FEMTree<3, float> &,
                                              const std::vector<NodeAndPointSample<3, float>> &,
                                              Reconstructor::Poisson::ConstraintDual<3, float>,
                                              Reconstructor::Poisson::SystemDual<3, float>);
extern template FEMTreeSystem::ApproximateInfo<3, float, Reconstructor::Poisson::ConstraintDual<3, float>,
                                               Reconstructor::Poisson::SystemDual<3, float>> *
FEMTreeSystem::newApproximatePointInterpolationInfo(const FEMTree<3, float> &,
                                                    const std::vector<NodeAndPointSample<3, float>> &,
                                                    Reconstructor::Poisson::ConstraintDual<3, float>,
                                                    Reconstructor::Poisson::SystemDual<3, float>, int);
} // namespace Velmora

#include "system/PointInterpolationInfo.inl"
