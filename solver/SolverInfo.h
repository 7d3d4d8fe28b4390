// Settings of one multigrid solve of the FEM system, the statistics of one relaxed depth, and the
// relaxation weights of Gauss-Seidel.
//
// They do not depend on the tree's template arguments, so they are defined once here, outside the tree.
#pragma once

#include <cstddef>
#include <functional>

namespace Velmora
{
// The relaxation weight 1 for every node, the default of both weight functions. The relaxation recognises it in a
// weight function and then leaves out the weighting step, whose products by 1 would change nothing.
struct UnitRelaxationWeight
{
    float operator()(float, float) const { return 1.f; }
};

struct FEMTreeSolverInfo
{
    // The iteration count of one visit of a depth: a constant, or a function of the depth, of the
    // direction and the depth, or of the cycle, the direction and the depth.
    struct IterationCount
    {
        int value = 0;
        std::function<int(int depth)> depthFunction;
        std::function<int(bool descending, int depth)> directionDepthFunction;
        std::function<int(int cycle, bool descending, int depth)> cycleDirectionDepthFunction;
        // 0 constant, 1 depthFunction, 2 directionDepthFunction, 3 cycleDirectionDepthFunction.
        int kind = 0;

        IterationCount() = default;
        // The constant `n`.
        IterationCount(int n) : value(n), kind(0) {}

        // The count for one visit; `descending` is true on a leg from finer to coarser depths, `cycle`
        // counts from 0. An unknown kind gives 0; an empty selected function throws
        // std::bad_function_call.
        int operator()(int cycle, bool descending, int depth) const
        {
            switch (kind)
            {
            case 0:
                return value;
            case 1:
                return depthFunction(depth);
            case 2:
                return directionDepthFunction(descending, depth);
            case 3:
                return cycleDirectionDepthFunction(cycle, descending, depth);
            default:
                return 0;
            }
        }
    };

    using WeightFunction = std::function<float(float supportWeight, float prolongationWeight)>;

    bool vCycle = false;
    int cgDepth = 0;
    bool cascadic = true;
    unsigned int sliceBlockSize = 1;
    bool useSupportWeights = false;
    bool useProlongationWeights = false;
    WeightFunction sorRestrictionFunction = UnitRelaxationWeight();
    WeightFunction sorProlongationFunction = UnitRelaxationWeight();
    IterationCount iters = IterationCount(1);
    int cycles = 1;
    double cgAccuracy = 0;
    bool clearSolution = true;
    int baseVCycles = 1;
    bool verbose = false;
    bool showResidual = false;
    int residualTable = 0;
};

// Timings (seconds) and squared norms of the depth that was relaxed last.
struct FEMTreeSolverStats
{
    double constraintUpdateTime = 0;
    double systemTime = 0;
    double solveTime = 0;
    double constraintNorm2 = 0;
    double inResidualNorm2 = 0;
    double outResidualNorm2 = 0;
};

// Relaxation weight of a node from its support and prolongation weights (1 where those are not
// computed) through the weight function of the current leg. `NodeData` is a per-node float array with
// `size()` and `operator[]`, indexed by sorted position.
template <class NodeData> struct SORWeights
{
    NodeData supportWeights;
    NodeData prolongationWeights;
    FEMTreeSolverInfo::WeightFunction sorFunction;

    // Weight of the node at sorted position i. An empty `sorFunction` throws std::bad_function_call.
    float operator()(size_t i) const
    {
        return sorFunction(supportWeights.size() ? supportWeights[i] : 1.f,
                           prolongationWeights.size() ? prolongationWeights[i] : 1.f);
    }
    // Whether every weight is 1 whatever the node: the weight function is UnitRelaxationWeight.
    bool unit() const { return sorFunction.target<UnitRelaxationWeight>() != nullptr; }
};

// Unit relaxation weight for every node.
struct TrivialSORWeights
{
    float operator()(size_t) const { return 1.f; }
};
} // namespace Velmora
