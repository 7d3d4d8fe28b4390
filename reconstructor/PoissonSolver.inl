// Body of the Poisson solve; included at the end of PoissonSolver.h.

#include "core/Exceptions.h"
#include "core/MemoryUsage.h"
#include "core/Profiler.h"
#include "core/ThreadPool.h"
#include "evaluation/PointEvaluation.h"
#include "reconstructor/SampleAccumulator.h"
#include "reconstructor/TransformedStreams.h"
#include "reconstructor/UnitCubeTransform.h"
#include "solver/SolveSystem.h"
#include "system/FEMIntegrator.h"
#include "system/FEMTree.Constraints.h"
#include "system/PointInterpolationInfo.h"
#include "system/ScreeningDuals.h"
#include "tree/FEMTree.Initialize.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <tuple>
#include <vector>

namespace Velmora
{
namespace Reconstructor
{
namespace Poisson
{
namespace _PoissonSolver
{
// Local depth at most the full depth: the nodes that finalization adds so that the tree is complete there.
struct AddFullDepthNodes
{
    int fullDepth;
    bool operator()(int localDepth) const { return localDepth <= fullDepth; }
};

// A non-zero normal-field vector (NaN counts) at the node or anywhere below it.
template <unsigned int Dim, typename NormalField, typename FEMTreeNode> struct HasNormalData
{
    const NormalField *field;
    bool operator()(const FEMTreeNode *node) const
    {
        if (const auto *n = (*field)(node))
            for (unsigned int d = 0; d < Dim; d++)
                if (!((*n)[d] == 0)) return true;
        if (node->children)
            for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
                if ((*this)(node->children + c)) return true;
        return false;
    }
};

// The leaves that finalization turns into Dirichlet cells: those outside the envelope.
template <typename Designators, typename FEMTreeNode, typename Initializer> struct ExteriorLeaf
{
    const Designators *designators;
    bool operator()(const FEMTreeNode *node) const
    {
        const int i = node->nodeData.nodeIndex;
        return i >= 0 && static_cast<size_t>(i) < designators->size() &&
               (*designators)[static_cast<size_t>(i)] == Initializer::EXTERIOR;
    }
};

// Stops the run when no sample reached the tree, or when the samples crowd into a few cells of the
// reconstruction depth (a few far points stretched the bounding box), saying why; warns when they are too few
// to enclose anything there.
inline void CheckSampleCounts(const SampleReadCounts &counts, size_t cells, int depth, float scale)
{
    if (counts.read == 0) VELMORA_THROW("The input holds no samples");
    if (counts.accepted == 0)
    {
        if (counts.badNormals == counts.read)
            VELMORA_THROW("No sample with a usable normal: all ", counts.read,
                          " samples have a zero or non-finite normal");
        if (counts.badNormals == 0 && !(scale > 0))
            VELMORA_THROW("Every sample lies outside the unit cube: with a scale factor of ", scale,
                          " the samples are not fitted into the cube and must lie in [0, 1]^3 already");
        VELMORA_THROW("No usable sample: of ", counts.read, " samples ", counts.badNormals,
                      " have a zero or non-finite normal and ", counts.outsideCube(),
                      " lie outside the unit cube or have no finite position");
    }
    // A closed surface needs samples spread over several cells of the finest depth.
    constexpr size_t FewCells = 8;
    if (cells >= FewCells) return;
    if (counts.accepted >= 2 * FewCells)
        VELMORA_THROW("The ", counts.accepted, " samples fall into only ", cells, " cells of depth ", depth,
                      ": a few far points dominate the bounding box");
    else
        VELMORA_WARN("Only ", counts.accepted, " samples in ", cells, " cells of depth ", depth,
                     ": too few for a surface");
}

// The envelope is classified inside the unit cube only: a part outside it leaves cells that nothing labels
// (which ends the run with "Leaf node is unknown"). Warns by how much it reaches out, in widths of the cube,
// and which scale factor would hold it (the cube's centre stays put and its width grows with the factor).
template <typename Real, unsigned int Dim>
void WarnIfEnvelopeLeavesTheCube(const std::vector<Point<Real, Dim>> &vertices, Real scale)
{
    double reach = 0; // the largest distance of a vertex from the cube's centre along an axis
    for (const Point<Real, Dim> &v : vertices)
        for (unsigned int d = 0; d < Dim; d++) reach = std::max(reach, std::fabs(static_cast<double>(v[d]) - 0.5));
    if (!(reach > 0.5)) return;
    if (scale > 0)
        VELMORA_WARN("The envelope reaches outside the unit cube the samples were scaled into, by ", reach - 0.5,
                     " of the cube's width; a scale factor (--scale) above ", 2 * reach * scale, " would hold it");
    else
        VELMORA_WARN("The envelope reaches outside the unit cube, by ", reach - 0.5, " of the cube's width");
}

// A timing line: the label, the profiler's text, a line end.
inline void PrintTiming(const char *label, const Profiler &profiler)
{
    std::cout << label << profiler.toString() << std::endl;
}
} // namespace _PoissonSolver

template <typename Real, unsigned int Dim, unsigned int... FEMSigs, typename... AuxData>
typename Solver<Real, Dim, ParameterPack::Pack<FEMSigs...>, AuxData...>::Implicit *
Solver<Real, Dim, ParameterPack::Pack<FEMSigs...>, AuxData...>::Solve(SampleStream &sampleStream,
                                                                      SolutionParameters<Real> params, AuxData... zero,
                                                                      const EnvelopeMesh<Real, Dim> *envelope,
                                                                      ValueSampleStream * /*valueSamples*/)
{
    using ParameterPack::Pack;
    static_assert(Dim == 3, "the reconstruction is three-dimensional");
    constexpr unsigned int S = Pack<FEMSigs...>::Values[0];
    static_assert(((FEMSigs == S) && ...), "one FEM signature for every axis");
    constexpr unsigned int N = NormalSignature(S);
    constexpr unsigned int Degree = FEMSignature<S>::Degree;

    using Tree = FEMTree<Dim, Real>;
    using FEMTreeNode = typename Tree::FEMTreeNode;
    using Initializer = FEMTreeInitializer<Dim, Real>;
    using Designators = typename Initializer::GeometryNodeDesignators;
    using Sample = NodeAndPointSample<Dim, Real>;
    using SampleData = typename Steps::SampleData;
    using NormalField = SparseNodeData<Point<Real, Dim>, Pack<N, N, N>>;
    using InterpolationInfo = typename Tree::template InterpolationInfo<Real, 0>;
    using CDual = ConstraintDual<Dim, Real>;
    using SDual = SystemDual<Dim, Real>;
    using _PoissonSolver::PrintTiming;

    std::unique_ptr<Implicit> implicit(new Implicit(zero...));
    Tree &tree = implicit->tree;
    const bool verbose = params.verbose;

    if (params.valueInterpolationWeight < 0)
    {
        VELMORA_WARN("Negative value interpolation weight clamped to zero");
        params.valueInterpolationWeight = 0;
    }

    Profiler profiler;
    Designators designators;
    std::unique_ptr<std::vector<Sample>> samples(new std::vector<Sample>());
    std::unique_ptr<std::vector<SampleData>> sampleData(new std::vector<SampleData>());

    // --- Into the unit cube and into the tree ---
    profiler.reset();
    sampleStream.reset();
    XForm<Real, Dim + 1> modelToUnitCube = XForm<Real, Dim + 1>::Identity();
    if (params.scale > 0)
        modelToUnitCube = _ModelToUnitCube<Real, AuxData...>(sampleStream, params.scale, params.alignDir, zero...);
    implicit->unitCubeToModel = modelToUnitCube.inverse();
    sampleStream.reset();
    params.testAndSet(implicit->unitCubeToModel);

    const int depth = static_cast<int>(params.depth);
    const int baseDepth = static_cast<int>(params.baseDepth);
    const int fullDepth = static_cast<int>(params.fullDepth);
    size_t pointCount = 0;
    SampleReadCounts counts;
    {
        TransformedInputOrientedSampleStream<Real, Dim, AuxData...> transformed(modelToUnitCube, sampleStream);
        pointCount = ReadSamplesIntoTree<Dim, Real, AuxData...>(tree, transformed, depth, params.confidence, *samples,
                                                                *sampleData, counts, zero...);
    }
    if (verbose)
    {
        std::cout << "Input Points / Samples: " << pointCount << " / " << samples->size() << std::endl;
        PrintTiming("# Read input into tree: ", profiler);
    }
    _PoissonSolver::CheckSampleCounts(counts, samples->size(), depth, params.scale);
    tree.resetIndices(0xFF);

    // --- Density and normal field ---
    profiler.reset();
    implicit->density.reset(
        tree.setDensityEstimator(*samples, static_cast<int>(params.kernelDepth), params.samplesPerNode));
    if (verbose) PrintTiming("#   Got kernel density: ", profiler);

    profiler.reset();
    ProjectiveData<Point<Real, 2>, Real> pointDepthAndWeight;
    std::unique_ptr<NormalField> normalField(new NormalField(tree.setInterpolatedDataField(
        Point<Real, Dim>(), Pack<N, N, N>(), *samples, *sampleData, implicit->density.get(), baseDepth, depth,
        params.lowDepthCutOff, pointDepthAndWeight, Steps::sampleNormal, Steps::sampleScalar)));
    Steps::negateNormalField(*normalField);
    if (verbose)
    {
        PrintTiming("#     Got normal field: ", profiler);
        Steps::printPointDepthAndWeight(std::cout, pointDepthAndWeight, pointCount);
    }

    // --- Envelope ---
    if (envelope)
    {
        profiler.reset();
        Initializer::Refine(
            *tree.spaceRoot, baseDepth, [](int, int[Dim]) { return true; }, tree._nodeAllocator(0),
            typename Initializer::NodeInitializer(tree.nodeInitializer));
        {
            std::vector<Point<Real, Dim>> vertices(envelope->vertices.size());
            for (size_t i = 0; i < vertices.size(); i++) vertices[i] = modelToUnitCube * envelope->vertices[i];
            _PoissonSolver::WarnIfEnvelopeLeavesTheCube(vertices, params.scale);
            designators = Initializer::GetGeometryNodeDesignators(
                tree.spaceRoot, vertices, envelope->triangles, params.baseDepth, params.envelopeDepth, tree.allocators,
                typename Initializer::NodeInitializer(tree.nodeInitializer));
        }
        if (params.dirichletErode) Steps::erodeDesignators(tree, *normalField, designators, params.baseDepth);
        if (verbose) PrintTiming("#               Initialized envelope constraints: ", profiler);
    }

    // --- Extra data ---
    if constexpr (Implicit::HasAuxData)
    {
        profiler.reset();
        implicit->auxData.reset(new typename Implicit::AuxDataField());
        tree.updateExtrapolatedDataField(
            implicit->zeroAux, *implicit->auxData, samples->size(),
            [&](size_t i) -> const Sample & { return (*samples)[i]; },
            [&](size_t i) -> const typename Implicit::AuxRecord & { return (*sampleData)[i].template get<1>(); });
        Steps::scaleAuxDataField(tree, *implicit->auxData, params.pullFactor);
        if (verbose) PrintTiming("#         Got aux data: ", profiler);
    }
    sampleData.reset();

    // --- Screening samples ---
    std::unique_ptr<InterpolationInfo> interpolationInfo;
    if (params.pointWeight > 0)
    {
        profiler.reset();
        const Real weight = params.pointWeight * pointDepthAndWeight.value()[1];
        const CDual constraintDual(Real(0.5), weight);
        const SDual systemDual(weight);
        if (params.exact)
            interpolationInfo.reset(
                FEMTreeSystem::newExactPointInterpolationInfo(tree, *samples, constraintDual, systemDual));
        else
            interpolationInfo.reset(
                FEMTreeSystem::newApproximatePointInterpolationInfo(tree, *samples, constraintDual, systemDual, depth));
        if (verbose) PrintTiming("#Initialized point interpolation constraints: ", profiler);
    }

    // --- Finalization ---
    profiler.reset();
    {
        const _PoissonSolver::AddFullDepthNodes addNodes{fullDepth};
        const _PoissonSolver::HasNormalData<Dim, NormalField, FEMTreeNode> hasData{normalField.get()};
        if (designators.size())
            tree.template finalizeForMultigrid<2, Degree>(
                baseDepth, addNodes, hasData,
                _PoissonSolver::ExteriorLeaf<Designators, FEMTreeNode, Initializer>{&designators},
                std::make_tuple(interpolationInfo.get()),
                std::make_tuple(normalField.get(), implicit->density.get(), implicit->auxData.get(), &designators));
        else
            tree.template finalizeForMultigrid<2, Degree>(
                baseDepth, addNodes, hasData, std::make_tuple(interpolationInfo.get()),
                std::make_tuple(normalField.get(), implicit->density.get(), implicit->auxData.get()));
    }
    if (verbose) PrintTiming("#       Finalized tree: ", profiler);

    // --- Right-hand side ---
    profiler.reset();
    std::unique_ptr<DenseNodeData<Real, Pack<S, S, S>>> constraints(
        new DenseNodeData<Real, Pack<S, S, S>>(tree.initDenseNodeData(Pack<S, S, S>())));
    {
        // The divergence of the normal field: the derivative along axis c of the FEM basis function against
        // component c of the field.
        std::unique_ptr<FEMIntegrator::Constraint<Pack<S, S, S>, Pack<1, 1, 1>, Pack<N, N, N>, Pack<0, 0, 0>, Dim>>
            divergence(
                new FEMIntegrator::Constraint<Pack<S, S, S>, Pack<1, 1, 1>, Pack<N, N, N>, Pack<0, 0, 0>, Dim>());
        divergence->weights[0][4][0] = divergence->weights[1][2][0] = divergence->weights[2][1][0] = 1.0;
        FEMTreeSystem::_addFEMConstraints(tree, Pack<S, S, S>(), Pack<N, N, N>(), *divergence, *normalField,
                                          constraints->data(), depth);
    }
    if (verbose) PrintTiming("#  Set FEM constraints: ", profiler);
    normalField.reset();

    if (interpolationInfo)
    {
        profiler.reset();
        FEMTreeSystem::_addInterpolationConstraints(tree, *constraints, depth, interpolationInfo.get());
        if (verbose) PrintTiming("#Set point constraints: ", profiler);
    }

    if (verbose)
    {
        std::cout << "All Nodes / Active Nodes / Ghost Nodes / Dirichlet Supported Nodes: " << tree.allNodes() << " / "
                  << tree.activeNodes() << " / " << tree.ghostNodes() << " / " << tree.dirichletSupportedNodes()
                  << std::endl;
        std::cout << "Memory Usage: "
                  << static_cast<float>(MemoryUsage::CurrentResidentBytes()) * (1.f / float(1 << 20)) << " MB"
                  << std::endl;
    }

    // --- Solve ---
    profiler.reset();
    {
        FEMTreeSolverInfo solverInfo;
        solverInfo.cgAccuracy = static_cast<double>(params.cgAccuracy);
        solverInfo.verbose = params.verbose;
        solverInfo.showResidual = params.showResidual;
        solverInfo.residualTable = 0;
        solverInfo.baseVCycles = static_cast<int>(params.baseVCycles);
        solverInfo.iters = FEMTreeSolverInfo::IterationCount(static_cast<int>(params.iters));
        // The gradient term alone: no value term.
        std::unique_ptr<FEMIntegrator::System<Pack<S, S, S>, Pack<1, 1, 1>>> system(
            new FEMIntegrator::System<Pack<S, S, S>, Pack<1, 1, 1>>({0., 1.}));
        implicit->solution = FEMTreeSolver::SolveSystem(tree, Pack<S, S, S>(), *system, *constraints, baseDepth,
                                                        static_cast<int>(params.solveDepth), solverInfo,
                                                        std::make_tuple(interpolationInfo.get()));
    }
    if (verbose) PrintTiming("# Linear system solved: ", profiler);
    interpolationInfo.reset();
    constraints.reset();

    // --- Iso-value ---
    profiler.reset();
    {
        FEMTreeEvaluation::MultiThreadedEvaluator<Dim, Real, Pack<S, S, S>> evaluator(
            &tree, implicit->solution, static_cast<int>(ThreadPool::ThreadCount));
        double valueTotal = 0, weightTotal = 0;
        implicit->isoValue = Steps::isoValue(tree, evaluator, *samples, valueTotal, weightTotal);
        if (verbose)
        {
            PrintTiming("Got average: ", profiler);
            std::cout << "Iso-Value: " << implicit->isoValue << " = " << valueTotal << " / " << weightTotal
                      << std::endl;
        }
        // No surface can be extracted at a value that is not a number.
        if (!std::isfinite(implicit->isoValue))
        {
            if (!(weightTotal > 0))
                VELMORA_THROW("The iso-value is not finite: no sample has a positive weight (", valueTotal, " / ",
                              weightTotal, ")");
            VELMORA_THROW("The iso-value is not finite: the solution at the samples is not (", valueTotal, " / ",
                          weightTotal, ")");
        }
    }
    return implicit.release();
}
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora
