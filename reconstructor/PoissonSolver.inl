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
#include <unordered_set>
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

// Stops the run when no sample reached the tree, when the samples crowd into a few cells of the
// reconstruction depth (a few far points stretched the bounding box), or when too few of them are usable for a
// surface, saying why; warns when the input itself holds too few samples to enclose anything there.
constexpr size_t FewCells = 8;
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
    if (cells >= FewCells) return;
    if (counts.accepted >= 2 * FewCells)
        VELMORA_THROW("The ", counts.accepted, " samples fall into only ", cells, " cells of depth ", depth,
                      ": a few far points dominate the bounding box");
    if (counts.read >= 2 * FewCells)
        VELMORA_THROW("Only ", counts.accepted, " of the ", counts.read, " samples are usable, too few for a surface: ",
                      counts.badNormals, " have a zero or non-finite normal and ", counts.outsideCube(),
                      " lie outside the unit cube or have no finite position");
    VELMORA_WARN("Only ", counts.accepted, " samples in ", cells, " cells of depth ", depth,
                 ": too few for a surface");
}

// Stops the run when the samples, though spread over enough cells, gather in separate clusters that each fit
// into 2 x 2 x 2 cells of the depth above the reconstruction depth, with 2 x FewCells samples or more per
// cluster: far-apart pieces that each collapse into a point leave no surface the tree can hold; so does one such
// cluster in a cube of 8 or more cells a side at that depth (a cube much larger than the samples). Sparse
// samples, each alone in its cell, and any cluster of a wider extent pass. Looks the clusters up in the tree as the
// reading left it.
template <unsigned int Dim, typename Real>
void CheckSampleClusters(const FEMTree<Dim, Real> &tree, const std::vector<NodeAndPointSample<Dim, Real>> &samples,
                         size_t accepted, int depth)
{
    using FEMTreeNode = typename FEMTree<Dim, Real>::FEMTreeNode;
    if (samples.size() < FewCells) return;

    // Clusters of the cells of depth `depth` - 1 that samples reached (those with children), 26-connected.
    const int level = depth - 1;
    if (level < 1) return;
    const int cellsPerAxis = 1 << level;
    const auto cellAt = [&](const int off[Dim]) -> const FEMTreeNode *
    {
        const FEMTreeNode *node = tree.spaceRoot;
        for (int bit = level - 1; bit >= 0 && node; bit--)
        {
            if (!node->children) return nullptr;
            unsigned int child = 0;
            for (unsigned int d = 0; d < Dim; d++) child |= static_cast<unsigned int>((off[d] >> bit) & 1) << d;
            node = node->children + child;
        }
        return node && node->children ? node : nullptr;
    };
    std::unordered_set<const FEMTreeNode *> seen;
    std::vector<const FEMTreeNode *> front;
    size_t clusters = 0;
    for (const NodeAndPointSample<Dim, Real> &sample : samples)
    {
        const FEMTreeNode *start = sample.node ? sample.node->parent() : nullptr;
        if (!start || !seen.insert(start).second) continue;
        // Fewer than 2 x FewCells samples per cluster: sparse samples, not collapsed pieces.
        if (accepted < 2 * FewCells * ++clusters) return;
        int lo[Dim], hi[Dim], d0;
        tree._localDepthAndOffset(start, d0, lo);
        for (unsigned int d = 0; d < Dim; d++) hi[d] = lo[d];
        front.assign(1, start);
        while (!front.empty())
        {
            const FEMTreeNode *cell = front.back();
            front.pop_back();
            int off[Dim], depthOfCell;
            tree._localDepthAndOffset(cell, depthOfCell, off);
            for (int n = 0; n < 27; n++)
            {
                int neighbour[Dim] = {off[0] + n % 3 - 1, off[1] + n / 3 % 3 - 1, off[2] + n / 9 - 1};
                bool inside = true;
                for (unsigned int d = 0; d < Dim; d++) inside &= neighbour[d] >= 0 && neighbour[d] < cellsPerAxis;
                const FEMTreeNode *next = inside ? cellAt(neighbour) : nullptr;
                if (!next || !seen.insert(next).second) continue;
                for (unsigned int d = 0; d < Dim; d++)
                {
                    lo[d] = std::min(lo[d], neighbour[d]), hi[d] = std::max(hi[d], neighbour[d]);
                    // A cluster wider than two cells holds a surface.
                    if (hi[d] - lo[d] >= 2) return;
                }
                front.push_back(next);
            }
        }
    }
    if (clusters >= 2)
        VELMORA_THROW("The ", accepted, " samples gather in ", clusters,
                      " clusters that each fit into 2 x 2 x 2 cells of depth ", level,
                      ": far apart for their size, they leave no surface at depth ", depth,
                      "; reconstruct each cluster on its own");
    // One cluster that small in a cube of 8 or more cells a side: the cube is far larger than the samples.
    if (clusters == 1 && level >= 3)
        VELMORA_THROW("The ", accepted, " samples gather in one cluster that fits into 2 x 2 x 2 cells of depth ",
                      level, ": too small in the cube for a surface at depth ", depth);
}

// Stops the run when all samples lie on one line, within 1/16 of a cell of the reconstruction depth: they span
// no surface. Tested on the records' mean positions against the line through the record farthest from the first
// and the record farthest from that one.
template <unsigned int Dim, typename Real>
void CheckSampleLine(const std::vector<NodeAndPointSample<Dim, Real>> &samples, size_t accepted, int depth)
{
    if (samples.size() < FewCells) return;

    const auto position = [&](size_t i, double p[Dim])
    {
        for (unsigned int d = 0; d < Dim; d++)
            p[d] = static_cast<double>(samples[i].sample.data[d]) / static_cast<double>(samples[i].sample.weight);
    };
    const auto farthest = [&](const double from[Dim])
    {
        size_t best = 0;
        double bestDistance = -1;
        for (size_t i = 0; i < samples.size(); i++)
        {
            double p[Dim], distance = 0;
            position(i, p);
            for (unsigned int d = 0; d < Dim; d++) distance += (p[d] - from[d]) * (p[d] - from[d]);
            if (distance > bestDistance) best = i, bestDistance = distance;
        }
        return best;
    };
    double a[Dim], b[Dim], u[Dim], length = 0;
    position(0, a);
    position(farthest(a), a);
    position(farthest(a), b);
    for (unsigned int d = 0; d < Dim; d++) u[d] = b[d] - a[d], length += u[d] * u[d];
    length = std::sqrt(length);
    if (length > 0)
    {
        const double tolerance = std::ldexp(1.0, -depth) / 16;
        bool onLine = true;
        for (size_t i = 0; i < samples.size() && onLine; i++)
        {
            double p[Dim];
            position(i, p);
            for (unsigned int d = 0; d < Dim; d++) p[d] -= a[d];
            const double c[3] = {p[1] * u[2] - p[2] * u[1], p[2] * u[0] - p[0] * u[2], p[0] * u[1] - p[1] * u[0]};
            onLine = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) / length <= tolerance;
        }
        if (onLine)
            VELMORA_THROW("All ", accepted, " samples lie on one line, within 1/16 of a cell of depth ", depth,
                          " of it: they span no surface");
    }
}

// The envelope is classified inside the unit cube only: a part outside it would leave cells that nothing
// labels. When the envelope, mapped by `modelToUnitCube`, reaches outside the cube, the cube grows about its
// centre just enough to hold it (the same as a larger scale factor), with a warning that says by how much;
// otherwise the transform is returned unchanged. With a scale factor <= 0 the samples are taken to lie in the
// unit cube already and the cube cannot grow: the run stops, saying so. Only the vertices that some triangle
// uses count.
template <typename Real, unsigned int Dim>
XForm<Real, Dim + 1> HoldEnvelope(const XForm<Real, Dim + 1> &modelToUnitCube, const EnvelopeMesh<Real, Dim> &envelope,
                                  Real scale)
{
    const std::vector<bool> used = envelope.usedVertices();
    // The largest distance of a mapped vertex from the cube's centre along an axis.
    const auto reachOf = [&](const XForm<Real, Dim + 1> &m)
    {
        double reach = 0;
        for (size_t i = 0; i < envelope.vertices.size(); i++)
        {
            if (!used[i]) continue;
            const Point<Real, Dim> p = m * envelope.vertices[i];
            for (unsigned int d = 0; d < Dim; d++)
            {
                const double r = std::fabs(static_cast<double>(p[d]) - 0.5);
                reach = std::isnan(r) ? HUGE_VAL : std::max(reach, r);
            }
        }
        return reach;
    };
    const double reach = reachOf(modelToUnitCube);
    if (!(reach > 0.5)) return modelToUnitCube;
    if (!(scale > 0))
        VELMORA_THROW("The envelope reaches outside the unit cube, by ", reach - 0.5, " of the cube's width: with a ",
                      "scale factor (--scale) of ", scale, " the samples are not fitted into the cube and it cannot ",
                      "grow to hold the envelope; give an envelope inside [0, 1]^3 or a positive scale factor");
    // A little more than the reach, so that the mapped envelope stays inside the cube after rounding.
    const double growth = 2 * reach * (1 + 1. / 1024);
    XForm<Real, Dim + 1> grow = XForm<Real, Dim + 1>::Identity();
    for (unsigned int d = 0; d < Dim; d++)
    {
        grow(d, d) = static_cast<Real>(1 / growth);
        grow(Dim, d) = static_cast<Real>(0.5 - 0.5 / growth);
    }
    const XForm<Real, Dim + 1> grown = grow * modelToUnitCube;
    if (!(std::isfinite(growth) && reachOf(grown) <= 0.5))
        VELMORA_THROW("The envelope reaches too far outside the unit cube, by ", reach - 0.5,
                      " of the cube's width, for the cube to grow to hold it; give an envelope nearer the samples");
    VELMORA_WARN("The envelope reaches outside the unit cube the samples were scaled into, by ", reach - 0.5,
                 " of the cube's width: the cube grows by a factor of ", growth, " to hold it, as with a scale factor (--scale) of ",
                 growth * scale, ", and its cells widen as much");
    return grown;
}

// Counts the sample records whose node the envelope's designators leave outside (cells of the reconstruction
// depth that hold samples; a cell that the envelope cuts counts as inside). Stops the run when every one is
// outside: the envelope encloses no sample. Warns with the count when some are.
template <typename Designators, typename Initializer, unsigned int Dim, typename Real>
void CheckSamplesInEnvelope(const Designators &designators,
                            const std::vector<NodeAndPointSample<Dim, Real>> &samples, int depth)
{
    size_t outside = 0;
    for (const NodeAndPointSample<Dim, Real> &sample : samples)
        if (sample.node)
            if (const auto *label = designators(sample.node))
                if (*label == Initializer::EXTERIOR) outside++;
    if (outside == 0) return;
    if (outside == samples.size())
        VELMORA_THROW("The envelope encloses no sample: all ", outside, " cells of depth ", depth,
                      " that hold samples lie outside it; give an envelope around the samples");
    VELMORA_WARN("Samples in ", outside, " of the ", samples.size(), " cells of depth ", depth,
                 " that hold samples lie outside the envelope");
}

// The envelope is classified in cells of `envelopeDepth`: one that fits into such a cell bounds no cell of its
// own and leaves the classification without an inside. Stops the run before it: with "The envelope encloses no
// sample" when no cell of depth `depth` that holds samples has its samples' mean within one such cell of the
// envelope's bounding box (`vertices` are in the unit cube), else saying which envelope depth it needs.
template <unsigned int Dim, typename Real>
void CheckEnvelopeExtent(const std::vector<Point<Real, Dim>> &vertices, const std::vector<bool> &used,
                         const std::vector<NodeAndPointSample<Dim, Real>> &samples, int depth, int envelopeDepth)
{
    double lo[Dim], hi[Dim], extent = 0;
    for (unsigned int d = 0; d < Dim; d++) lo[d] = HUGE_VAL, hi[d] = -HUGE_VAL;
    for (size_t i = 0; i < vertices.size(); i++)
        for (unsigned int d = 0; used[i] && d < Dim; d++)
            lo[d] = std::min(lo[d], static_cast<double>(vertices[i][d])),
            hi[d] = std::max(hi[d], static_cast<double>(vertices[i][d]));
    for (unsigned int d = 0; d < Dim; d++) extent = std::max(extent, hi[d] - lo[d]);
    const double cell = std::ldexp(1.0, -envelopeDepth);
    if (!(extent < cell)) return;
    const double margin = std::ldexp(1.0, -depth);
    size_t within = 0;
    for (const NodeAndPointSample<Dim, Real> &sample : samples)
    {
        if (!(sample.sample.weight > 0)) continue;
        bool in = true;
        for (unsigned int d = 0; d < Dim; d++)
        {
            const double x = static_cast<double>(sample.sample.data[d] / sample.sample.weight);
            in = in && x >= lo[d] - margin && x <= hi[d] + margin;
        }
        if (in) within++;
    }
    if (within == 0)
        VELMORA_THROW("The envelope encloses no sample: it is ", extent, " of the unit cube's width across, less than ",
                      "one cell of depth ", envelopeDepth, " in which it is classified, and none of the ",
                      samples.size(), " cells of depth ", depth,
                      " that hold samples lies within it; give an envelope around the samples");
    VELMORA_THROW("The envelope is ", extent, " of the unit cube's width across, less than one cell of depth ",
                  envelopeDepth, " in which it is classified, around ", within, " of the ", samples.size(),
                  " cells of depth ", depth, " that hold samples: it needs an envelope depth (--envelopeDepth) of ",
                  static_cast<int>(std::ceil(-std::log2(extent))), " or more, or a larger envelope");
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
    if (envelope) modelToUnitCube = _PoissonSolver::HoldEnvelope(modelToUnitCube, *envelope, params.scale);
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
    WarnDroppedSamples(counts);
    _PoissonSolver::CheckSampleClusters(tree, *samples, counts.accepted, depth);
    _PoissonSolver::CheckSampleLine(*samples, counts.accepted, depth);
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
            _PoissonSolver::CheckEnvelopeExtent(vertices, envelope->usedVertices(), *samples, depth,
                                                static_cast<int>(params.envelopeDepth));
            designators = Initializer::GetGeometryNodeDesignators(
                tree.spaceRoot, vertices, envelope->triangles, params.baseDepth, params.envelopeDepth, tree.allocators,
                typename Initializer::NodeInitializer(tree.nodeInitializer));
            _PoissonSolver::CheckSamplesInEnvelope<Designators, Initializer>(designators, *samples, depth);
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
