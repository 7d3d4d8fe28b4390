// The multigrid solve of the FEM system of one signature on a tree finalized for multigrid: one float
// coefficient per sorted node, depth by depth between a minimum and a maximum solve depth.
//
// Going up, the solutions of the coarser depths are summed into a prolonged solution, from which each depth's
// solver takes the coarser depths' effect out of its own constraints; going down (outside the default single
// cascadic cycle), the effect of each depth's solution on the coarser depths is restricted into a correction
// that is subtracted from their constraints before they are relaxed. The base depth is solved by the regular
// multigrid of the complete coarse depths, the depths above it by conjugate gradients up to `cgDepth` and by
// sliced Gauss-Seidel beyond. After every relaxed depth the cycle report is printed (verbose / showResidual),
// after a cycle optionally a row of the residual table.
//
// Usage, for a finalized tree with constraints of signature K and a system integrator F of its degree:
//     FEMTreeSolverInfo info;               // defaults: one cascadic cycle from a cleared solution
//     info.iters = 8; info.cgAccuracy = 1e-3; info.baseVCycles = 1;
//     DenseNodeData<float, Pack<K, K, K>> x = FEMTreeSolver::SolveSystem(tree, Pack<K, K, K>(), F, constraints,
//                                                 tree.baseDepth, solveDepth, info, std::make_tuple(info_or_null));
#pragma once

#include "solver/FEMTreeCG.h"
#include "solver/FEMTreeWeights.h"
#include "solver/GaussSeidel.h"
#include "solver/RegularMultigrid.h"
#include "solver/RestrictConstraints.h"
#include "solver/SolverInfo.h"
#include "solver/SolverReport.h"
#include "system/PointInterpolationInfo.h"
#include "tree/NodeData.h"

#include <tuple>

namespace Velmora
{
namespace FEMTreeSolver
{
// The plain float product of the solver's inner products and norms.
struct FloatProduct
{
    float operator()(float a, float b) const { return a * b; }
};

// Solves into `solution`, which is cleared first when `info.clearSolution` is set and must otherwise hold one
// value per sorted node (else "Solution is the wrong size: " is thrown before any work). A maximum solve depth
// above the tree's maximum depth is lowered to it, a minimum below the base depth raised to it, each with a
// warning; a minimum above the (lowered) maximum returns at once without touching the solution. `constraints`
// holds one value per sorted node; `interpolationInfo` holds the screening samples or null, whose dual values
// the solve overwrites. `F` is left initialised for some depth of the solve. Sets the tree's FEM-valid flags
// for the signature. Runs on the calling thread and parallelises inside through the thread pool.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT,
          class InterpolationInfo>
void SolveSystem(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                 BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                 const DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> &constraints,
                 DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> &solution, TDotT dot, int minSolveDepth,
                 int maxSolveDepth, const FEMTreeSolverInfo &info, std::tuple<InterpolationInfo *> interpolationInfo);

// The same from an empty solution with the plain float product; returns the coefficients.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class InterpolationInfo>
DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>>
SolveSystem(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
            BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
            const DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> &constraints, int minSolveDepth,
            int maxSolveDepth, const FEMTreeSolverInfo &info, std::tuple<InterpolationInfo *> interpolationInfo);
} // namespace FEMTreeSolver

// The solve of signature K of degree G with the program's interpolation info; PREFIX is "template" in the file
// that defines it (SolveSystem.Sig<K>.cpp) and "extern template" here.
#define VELMORA_SOLVE_SYSTEM(PREFIX, K, G)                                                                             \
    PREFIX void FEMTreeSolver::SolveSystem(const FEMTree<3, float> &, ParameterPack::Pack<K, K, K>,                    \
                                           BaseFEMIntegrator::System<ParameterPack::Pack<G, G, G>> &,                  \
                                           const DenseNodeData<float, ParameterPack::Pack<K, K, K>> &,                 \
                                           DenseNodeData<float, ParameterPack::Pack<K, K, K>> &,                       \
                                           FEMTreeSolver::FloatProduct, int, int, const FEMTreeSolverInfo &,           \
                                           std::tuple<FEMTree<3, float>::InterpolationInfo<float, 0> *>);              \
    PREFIX DenseNodeData<float, ParameterPack::Pack<K, K, K>> FEMTreeSolver::SolveSystem(                              \
        const FEMTree<3, float> &, ParameterPack::Pack<K, K, K>,                                                       \
        BaseFEMIntegrator::System<ParameterPack::Pack<G, G, G>> &,                                                     \
        const DenseNodeData<float, ParameterPack::Pack<K, K, K>> &, int, int, const FEMTreeSolverInfo &,               \
        std::tuple<FEMTree<3, float>::InterpolationInfo<float, 0> *>);

VELMORA_SOLVE_SYSTEM(extern template, 3, 1)
VELMORA_SOLVE_SYSTEM(extern template, 4, 1)
VELMORA_SOLVE_SYSTEM(extern template, 5, 1)
VELMORA_SOLVE_SYSTEM(extern template, 6, 2)
VELMORA_SOLVE_SYSTEM(extern template, 7, 2)
VELMORA_SOLVE_SYSTEM(extern template, 8, 2)
} // namespace Velmora

#include "solver/SolveSystem.inl"
