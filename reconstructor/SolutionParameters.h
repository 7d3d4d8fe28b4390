// The settings record of a reconstruction. The driver fills it from the command line and hands it by value to
// the solve, which makes it consistent once, as soon as the unit-cube transform is known, and reads only its own
// corrected copy from then on.
//
// Depths are unsigned; the all-ones value (-1 on the command line) means "not given" and is derived from the
// other depths. Every comparison of depths is unsigned, so -1 is larger than any real depth. Inconsistent
// depths are clamped, most of them with a warning, and the run goes on.
#pragma once

#include "core/XForm.h"

namespace Velmora
{
namespace Reconstructor
{
// The part of the settings shared by every kind of reconstruction.
template <typename Real> struct SolutionParameters
{
    // The value of a depth that was not given.
    static constexpr unsigned int UnsetDepth = static_cast<unsigned int>(-1);
    // The deepest system depth whose tree (two levels more after finalization) fits 16-bit node offsets.
    static constexpr unsigned int MaxDepth = 14;

    // Print progress lines and reports; also handed to the linear solver.
    bool verbose = false;
    // Build the exact point-interpolation records instead of the approximate ones.
    bool exact = false;
    // Handed to the linear solver.
    bool showResidual = false;
    // Weigh each sample by the length of its normal as read, instead of by 1.
    bool confidence = false;
    // Enlargement of the samples' bounding box in the unit cube; > 0 computes the unit-cube transform from the
    // samples, otherwise the samples are taken to lie in the unit cube already.
    Real scale = 0;
    // Low-depth cut-off of the normal-field splatting.
    Real lowDepthCutOff = 0;
    // Finest cell width in model units; > 0 derives `depth` from it.
    Real width = 0;
    // Minimum number of samples per node, for the density estimator.
    Real samplesPerNode = 0;
    // Accuracy of the conjugate-gradient solver.
    Real cgAccuracy = 0;
    // Per-depth factor of the extra-data field.
    Real pullFactor = 0;
    // System depth: the maximum reconstruction depth.
    unsigned int depth = 0;
    // Maximum depth of the solution; unset: `depth`.
    unsigned int solveDepth = UnsetDepth;
    // Depth of the coarse multigrid solver; unset: `fullDepth`.
    unsigned int baseDepth = UnsetDepth;
    // Depth down to which finalization makes the tree complete; unset: `solveDepth`.
    unsigned int fullDepth = UnsetDepth;
    // Depth of the density kernel; unset: `depth` - 2 (0 when `depth` <= 2).
    unsigned int kernelDepth = UnsetDepth;
    // V-cycles of the coarse multigrid solver.
    unsigned int baseVCycles = 0;
    // Solver iterations.
    unsigned int iters = 0;
    // Alignment direction of the unit-cube transform: 0 to 8 a fixed frame, 9 or more the widest direction.
    unsigned int alignDir = 0;

    // Completes and clamps the depths against the model size of the unit cube, `unitCubeToModel` (the inverse
    // of the model-to-unit-cube transform): with `width` > 0 sets `depth` = ceil(log2(L / width)) (at least 0,
    // L the longest of the first three columns), then clamps solveDepth <= depth, fullDepth <= solveDepth,
    // baseDepth <= fullDepth, derives an unset kernelDepth and clamps kernelDepth <= depth. Each clamp of a
    // depth that was given warns; unset depths are derived silently. Throws "Finest cell width too small: "
    // when the derived depth is not a finite number of levels (a width below the float range of L / width).
    void testAndSet(XForm<Real, 4> unitCubeToModel);
};

namespace Poisson
{
// The settings of the screened Poisson reconstruction.
template <typename Real> struct SolutionParameters : public Reconstructor::SolutionParameters<Real>
{
    // Move the envelope's exterior away from the coarse cells that hold or touch samples.
    bool dirichletErode = false;
    // Weight of the screening term; > 0 builds the point-interpolation records.
    Real pointWeight = 0;
    // Weight of value samples; only ever clamped to 0 by the solve.
    Real valueInterpolationWeight = 0;
    // Depth at which the envelope classifies the nodes; unset: `baseDepth`.
    unsigned int envelopeDepth = Reconstructor::SolutionParameters<Real>::UnsetDepth;

    // The general testAndSet, then: an unset envelopeDepth becomes baseDepth, and envelopeDepth is clamped
    // to depth and then to at least baseDepth, each with a warning. Hides the general operation.
    void testAndSet(XForm<Real, 4> unitCubeToModel);
};
} // namespace Poisson

extern template struct SolutionParameters<float>;
namespace Poisson
{
extern template struct SolutionParameters<float>;
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora

#include "reconstructor/SolutionParameters.inl"
