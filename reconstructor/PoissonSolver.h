// The screened Poisson reconstruction: from a stream of oriented samples (with or without extra data per
// sample) to the implicit function whose iso-surface is the reconstructed surface.
//
// The solve maps the samples into the unit cube, reads them into an adaptive tree (one merged record per
// occupied leaf), estimates their density, splats their normals into a vector field, classifies the nodes
// against the optional envelope, builds the extra-data field and the screening samples, finalizes the tree for
// multigrid, assembles the divergence of the normal field and the screening term as the right-hand side, solves
// the system depth by depth, and takes the weighted mean of the solution over the samples as the iso-value.
#pragma once

#include "core/DataStream.h"
#include "core/Point.h"
#include "reconstructor/Implicit.h"
#include "reconstructor/SolutionParameters.h"
#include "reconstructor/SolverSteps.h"

namespace Velmora
{
namespace Reconstructor
{
namespace Poisson
{
// The signature of the normal field that goes with solution signature S: always degree 2, with the boundary
// type that keeps its divergence consistent with the solution's (3 and 6 free, 4 and 7 Dirichlet, 5 and 8
// Neumann pair with 6, 8 and 7).
constexpr unsigned int NormalSignature(unsigned int S) { return S == 3 || S == 6 ? 6 : (S == 4 || S == 7 ? 8 : 7); }

template <typename Real, unsigned int Dim, typename FEMSignatures, typename... AuxData> struct Solver;

template <typename Real, unsigned int Dim, unsigned int... FEMSigs, typename... AuxData>
struct Solver<Real, Dim, ParameterPack::Pack<FEMSigs...>, AuxData...> : public SolverSteps<Real, Dim, AuxData...>
{
    using Steps = SolverSteps<Real, Dim, AuxData...>;
    using Implicit = Reconstructor::Implicit<Real, Dim, ParameterPack::Pack<FEMSigs...>, AuxData...>;
    using SampleStream = InputDataStream<Point<Real, Dim>, Point<Real, Dim>, AuxData...>;
    using ValueSampleStream = InputDataStream<Point<Real, Dim>, Real>;

    // The whole reconstruction. `samples` is read on the calling thread (twice when params.scale > 0: once
    // for the unit-cube transform, once into the tree) and left reset. `zero` is the zero of the extra data
    // (a run-time-dimension point with the number of extra values). `envelope`, when given, bounds the
    // reconstruction; its vertices are in the samples' coordinates and its indices are checked before use.
    // `valueSamples` is accepted and not read. Progress and timing lines go to the standard output with
    // params.verbose; inconsistent depths are clamped with warnings. Returns a new implicit function owned by
    // the caller. Throws when the samples cannot be fitted into the unit cube (none, or all at one point with
    // scale > 0), for a bad envelope, and the errors of the tree, the assembly and the solver; nothing is
    // leaked then. Parallel passes use the pool's process-wide settings.
    static Implicit *Solve(SampleStream &samples, SolutionParameters<Real> params, AuxData... zero,
                           const EnvelopeMesh<Real, Dim> *envelope, ValueSampleStream *valueSamples = nullptr);
};

// The program's eighteen solves: signatures 3 to 8, each without extra data, with colours and with extra values;
// compiled in PoissonSolver.Sig<S>.cpp.
#define VELMORA_POISSON_SOLVER(PREFIX, S)                                                                              \
    PREFIX struct Solver<float, 3, ParameterPack::Pack<S, S, S>>;                                                      \
    PREFIX struct Solver<float, 3, ParameterPack::Pack<S, S, S>, Point<float, 3>>;                                     \
    PREFIX struct Solver<float, 3, ParameterPack::Pack<S, S, S>, Point<float>>;
VELMORA_POISSON_SOLVER(extern template, 3)
VELMORA_POISSON_SOLVER(extern template, 4)
VELMORA_POISSON_SOLVER(extern template, 5)
VELMORA_POISSON_SOLVER(extern template, 6)
VELMORA_POISSON_SOLVER(extern template, 7)
VELMORA_POISSON_SOLVER(extern template, 8)
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora

#include "reconstructor/PoissonSolver.inl"
