// Fixtures of the multigrid tests: trees shaped as finalization leaves them, and a dense model of the whole
// hierarchical FEM system (every depth, every pair of nodes) that the multigrid solve is checked against.
#pragma once

#include "system/FEMTree.System.h"
#include "system/PointInterpolationInfo.h"
#include "tree/FEMTree.h"

#include "tests/support/PoolSettings.h"
#include "tests/support/Signature.h"

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace Velmora
{
namespace SolverTest
{
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;
using TestSupport::Signature;
using TestSupport::ThreadedConfigs;
using Tree = FEMTree<3, float>;
using Node = Tree::FEMTreeNode;
using ParameterPack::Pack;

// A screening sample of the dense model and of the test interpolation info.
struct PointSample
{
    Point<float, 3> position;
    float weight;
};

// A tree two levels above the unit cube (depth offset 2), complete over the local offsets -1 .. 2^d of every
// depth up to `baseDepth`, refined below it down to `maxDepth` node by node with probability `probability`
// (inside the unit cube) and along the cells of every sample, then closed so that the parent of every node of a
// depth above the base depth has its neighbours within two positions. The prolongation between depths is then
// exact, and every function that covers a sample finds the sample's cell at its depth. Sorted, with the space
// flags set, base and maximum depth stored.
std::unique_ptr<Tree> MakeTree(int maxDepth, int baseDepth, double probability, unsigned int seed,
                               const std::vector<PointSample> &samples = {});

// The node of local depth d at local offsets o; null when the tree has none.
const Node *FindNode(const Tree &tree, int d, int x, int y, int z);

// Uniform random floats in [-1, 1].
std::vector<float> RandomValues(size_t count, std::mt19937 &rng);

// Random samples in the unit cube with weights in [0.5, 1.5).
std::vector<PointSample> RandomSamples(size_t count, unsigned int seed);

// Point-interpolation data: each sample belongs to every active, space-valid node whose cell holds it (one
// record per node, so every depth sees every sample), with its weight as given.
class TestInterpolationInfo : public Tree::InterpolationInfo<float, 0>
{
  public:
    TestInterpolationInfo(const Tree &tree, const std::vector<PointSample> &samples, float systemWeight,
                          bool fixesConstant);

    void sampleRange(const Node *node, size_t &begin, size_t &end) const override;
    double systemValue(size_t, double value) const override { return value * static_cast<double>(_systemWeight); }
    float systemValue(size_t, float value) const override { return value * _systemWeight; }
    float constraintValue(size_t) const override { return 0.f; }
    Sample &sample(size_t i) override { return _records[i]; }
    const Sample &sample(size_t i) const override { return _records[i]; }
    bool fixesConstant() const override { return _fixesConstant; }
    void remapNodeIndices(const int *, size_t) override {}
    size_t records() const { return _records.size(); }

  private:
    std::vector<Sample> _records;
    std::vector<std::pair<size_t, size_t>> _ranges;
    float _systemWeight;
    bool _fixesConstant;
};

// The hierarchical system of signature K on the nodes of depths `minDepth` .. T that are valid FEM nodes and not
// Dirichlet-supported: A(i, j) = the operator between the functions of nodes i and j (any depths) plus the
// screening term over the samples. Formed by expressing every function in the complete basis of the finest
// depth, so it needs no cross-depth integral tables.
template <unsigned int K> class DenseModel
{
  public:
    DenseModel(const Tree &tree, const std::vector<double> &orderWeights, int minDepth,
               const std::vector<PointSample> &samples, float systemWeight);

    // y = A x over all sorted nodes (entries of nodes outside the model are 0), in double.
    std::vector<double> apply(const std::vector<double> &x) const;
    // x^T A x.
    double energy(const std::vector<double> &x) const;
    // Whether the node at a sorted position belongs to the model.
    bool inModel(size_t i) const { return _inModel[i]; }

  private:
    const Tree &_tree;
    int _T;
    int _fineBegin, _fineWidth;
    std::vector<bool> _inModel;
    // Per node: depth and local offsets.
    std::vector<std::array<int, 4>> _nodes;
    // Per depth d and axis: U[d](fine f, coarse p) the weight of fine function f in coarse function p.
    std::vector<std::vector<double>> _up;
    // The fine operator: per fine function, (fine function, value).
    std::vector<std::vector<std::pair<size_t, double>>> _fine;
    // The screening term: per sample its weight and the values of the fine functions at it.
    struct ScreeningSample
    {
        double weight;
        std::vector<std::pair<size_t, double>> values;
    };
    std::vector<ScreeningSample> _screening;

    size_t _fineIndex(int x, int y, int z) const
    {
        return (static_cast<size_t>(x - _fineBegin) * _fineWidth + (y - _fineBegin)) * _fineWidth + (z - _fineBegin);
    }
    int _coarseWidth(int d) const;
    int _coarseBegin(int d) const;
};

extern template class DenseModel<3>;
extern template class DenseModel<4>;
extern template class DenseModel<5>;
extern template class DenseModel<6>;
extern template class DenseModel<7>;
extern template class DenseModel<8>;
} // namespace SolverTest
} // namespace Velmora
