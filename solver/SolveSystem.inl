// Bodies of the multigrid solve driver; included at the end of SolveSystem.h.
#pragma once

#include "core/Exceptions.h"
#include "core/MemoryUsage.h"
#include "core/ThreadPool.h"
#include "core/parallel/FixedPieces.h"
#include "core/parallel/ParallelRanges.h"
#include "system/FEMTree.UpDownSample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace Velmora
{
namespace FEMTreeSolver
{
namespace SolveSystemInternal
{
// The state of one solve: the depths after the checks, the work arrays and the records reused by every depth.
template <unsigned int Dim, class Real, class Signature, class System, class TDotT, class InterpolationInfo>
class MultigridSolve;

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT,
          class InterpolationInfo>
class MultigridSolve<Dim, Real, ParameterPack::Pack<FEMSigs...>,
                     BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>, TDotT, InterpolationInfo>
{
  public:
    using Signature = ParameterPack::Pack<FEMSigs...>;
    using System = BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>;
    using Evaluator = FEMIntegrator::PointEvaluator<Signature, ParameterPack::Pack<Degrees...>>;
    using NodeData = DenseNodeData<Real, Signature>;

    MultigridSolve(const FEMTree<Dim, Real> &tree, System &F, const NodeData &constraints, NodeData &solution,
                   TDotT dot, int minDepth, int maxDepth, const FEMTreeSolverInfo &info,
                   std::tuple<InterpolationInfo *> interpolation, const char *caller)
        : _tree(tree), _F(F), _constraints(constraints), _solution(solution), _dot(dot), _m(minDepth), _D(maxDepth),
          _B(tree.baseDepth), _T(tree.maxDepth), _info(info), _interpolation(interpolation), _caller(caller)
    {
    }

    void run()
    {
        // The evaluator must also reach the base depth, which is visited when the maximum solve depth lies
        // below it.
        _evaluator.reset(new Evaluator(std::max(_B, _D)));
        if (_info.clearSolution)
            _solution = _tree.initDenseNodeData(Signature());
        else if (_solution.size() != static_cast<size_t>(_tree._sNodesEnd(_T)))
            VELMORA_THROW_FOR(_caller, "Solution is the wrong size: ", _solution.size(), " != ", _tree._sNodesEnd(_T));

        const size_t workSize = static_cast<size_t>(std::max(_tree._sNodesEnd(_T - 1), 0));
        // Every slice of the restricted constraints is written before it is read.
        _restrictedConstraints.reset(new float[workSize]);
        _prolongedSolution = _zeroed(workSize);
        // The corrections of the finer solutions are needed unless the solve is one restriction-free pass.
        _hasFineSolutionConstraints = !(_info.clearSolution && _info.cycles == 1 && _info.cascadic);
        if (_hasFineSolutionConstraints) _fineSolutionConstraints = _zeroed(workSize);

        if (_info.residualTable) _setConstraintNorms();
        // A kept solution is prolonged so that the samples carry its values. A cleared one is too when the first
        // descending leg relaxes: the samples' dual values then describe the zero coarser solution, not whatever
        // an earlier solve or the creation of the samples left in them.
        if (!_info.clearSolution || !_info.cascadic)
            for (int d = _B; d < _D; d++) _prolong(d);
        if (_info.useSupportWeights) _weights.supportWeights = SupportWeights(_tree, Signature());
        if (_info.useProlongationWeights) _weights.prolongationWeights = ProlongationWeights(_tree, Signature());

        for (int c = 0; c < _info.cycles; c++)
        {
            if (_info.vCycle)
            {
                int d = _D;
                while (d > _m)
                {
                    _descend(c, d);
                    d--;
                    _ascend(c, d);
                }
                for (d = _B + 1; d <= _D; d++)
                {
                    _descend(c, d - 1);
                    _ascend(c, d);
                }
            }
            else
            {
                const int E = std::max(_B, _D);
                _descend(c, E);
                _ascend(c, E);
            }
            if (_info.residualTable == 2 || (_info.residualTable == 1 && c == _info.cycles - 1)) _residualTable(c);
        }
    }

  private:
    const FEMTree<Dim, Real> &_tree;
    System &_F;
    const NodeData &_constraints;
    NodeData &_solution;
    TDotT _dot;
    const int _m, _D, _B, _T;
    const FEMTreeSolverInfo &_info;
    std::tuple<InterpolationInfo *> _interpolation;
    // The solve's entry, in whose name the solve reports.
    const char *_caller;
    std::unique_ptr<Evaluator> _evaluator;
    std::unique_ptr<float[]> _restrictedConstraints, _prolongedSolution, _fineSolutionConstraints;
    bool _hasFineSolutionConstraints = false;
    std::vector<double> _constraintNorms2;
    SORWeights<NodeData> _weights;
    FEMTreeSolverStats _stats;

    float *_x() { return _solution.data(); }
    // Sets values[begin .. end-1] to 0 on the thread pool.
    static void _clear(float *values, size_t begin, size_t end)
    {
        ParallelRanges::For(begin, end,
                            [&](unsigned int, size_t first, size_t last)
                            { std::fill(values + first, values + last, 0.f); });
    }
    static std::unique_ptr<float[]> _zeroed(size_t size)
    {
        std::unique_ptr<float[]> values(new float[size]);
        _clear(values.get(), 0, size);
        return values;
    }
    size_t _begin(int d) const { return static_cast<size_t>(_tree._sNodesBegin(d)); }
    size_t _end(int d) const { return static_cast<size_t>(_tree._sNodesEnd(d)); }
    // The constraints the solver of depth d works with.
    const float *_C(int d) const { return d == _T ? _constraints.data() : _restrictedConstraints.get(); }

    void _setDepth(int d)
    {
        _F.depth = d;
        _F.init();
    }

    void _setConstraintNorms()
    {
        _constraintNorms2.assign(static_cast<size_t>(_T) + 1, 0.);
        const float *b = _constraints.data();
        for (int d = _B; d <= _D; d++)
            FixedPieces::Sum(_begin(d), _end(d), _constraintNorms2[static_cast<size_t>(d)], 0.,
                             [&](size_t first, size_t last, double &partial)
                             {
                                 for (size_t i = first; i < last; i++) partial += static_cast<double>(b[i] * b[i]);
                             });
    }

    // The constraints of depth d less what the finer solutions account for (a copy when there are none).
    void _prepareConstraints(int d)
    {
        if (d >= _T) return;
        const float *b = _constraints.data();
        float *r = _restrictedConstraints.get();
        ParallelRanges::For(_begin(d), _end(d),
                            [&](unsigned int, size_t first, size_t last)
                            { std::copy(b + first, b + last, r + first); });
        if (_hasFineSolutionConstraints)
        {
            const float *f = _fineSolutionConstraints.get();
            ParallelRanges::ForEach(_begin(d), _end(d), [&](unsigned int, size_t i) { r[i] -= f[i]; });
        }
    }

    // After depth d was relaxed going down: the effect of the solutions of depth d and finer on depth d - 1.
    void _restrict(int d)
    {
        if (d <= _B || !_hasFineSolutionConstraints) return;
        float *f = _fineSolutionConstraints.get();
        _clear(f, _begin(d - 1), _end(d - 1));
        _setDepth(d);
        UpdateRestrictedIntegralConstraints(_tree, Signature(), _F, d, _x(), f);
        UpdateRestrictedInterpolationConstraints(_tree, Signature(), *_evaluator, d, _x(), f,
                                                 static_cast<const InterpolationInfo *>(std::get<0>(_interpolation)));
        if (d < _T)
            FEMTreeSystem::_downSample(_tree, Signature(), _F.restrictionProlongation(), d, f + _begin(d),
                                       f + _begin(d - 1));
    }

    // After depth d was relaxed going up: the prolonged solution of depth d, and the samples of depth d + 1.
    void _prolong(int d)
    {
        if (d >= _T) return;
        float *p = _prolongedSolution.get();
        const float *x = _x();
        if (d == _B)
            ParallelRanges::For(_begin(d), _end(d),
                                [&](unsigned int, size_t first, size_t last)
                                { std::copy(x + first, x + last, p + first); });
        else if (d > _B)
        {
            _clear(p, _begin(d), _end(d));
            _setDepth(d);
            FEMTreeSystem::_upSample(_tree, Signature(), _F.restrictionProlongation(), d, p + _begin(d - 1),
                                     p + _begin(d));
            ParallelRanges::ForEach(_begin(d), _end(d), [&](unsigned int, size_t i) { p[i] += x[i]; });
        }
        if (_B < d + 1 && d + 1 <= _T)
            SetPointValuesFromProlongedSolution(_tree, Signature(), d + 1, *_evaluator, p, std::get<0>(_interpolation));
    }

    void _descend(int c, int t)
    {
        _weights.sorFunction = _info.sorRestrictionFunction;
        if (_info.cascadic)
        {
            if (!_info.clearSolution || c > 0)
                for (int d = t; d >= _B; d--)
                {
                    _setDepth(d);
                    _restrict(d);
                }
        }
        else
            for (int d = t; d >= _m; d--) _visit(c, d, true);
    }

    void _ascend(int c, int t)
    {
        _weights.sorFunction = _info.sorProlongationFunction;
        for (int d = _m; d <= t; d++)
        {
            // The finest depth relaxes against the constraints themselves. Reaching it on the last cycle's
            // ascent, with no residual table to come, the coarser depths' work arrays have no reader left and
            // are freed before the largest relaxation.
            if (d == _T && c == _info.cycles - 1 && !_info.residualTable)
            {
                _restrictedConstraints.reset();
                _fineSolutionConstraints.reset();
                // The finest depth reads the prolonged solution of the depth above it only.
                if (_T >= 1)
                    MemoryUsage::ReleasePages(_prolongedSolution.get(), _prolongedSolution.get() + _begin(_T - 1));
            }
            _visit(c, d, false);
        }
    }

    void _visit(int c, int d, bool descending)
    {
        _stats.constraintUpdateTime = 0;
        const bool residualLine = !(descending && d == _B);
        const int n = _info.iters(c, descending, d);
        double start = SolverTime();
        _setDepth(d);
        _prepareConstraints(d);
        _stats.constraintUpdateTime += SolverTime() - start;

        int iterations = n;
        if (d == _B)
        {
            if (_info.baseVCycles != 0)
                SolveRegularMG(_tree, Signature(), _F, *_evaluator, std::min(_D, _B), _x(), _C(_B), _dot,
                               _info.baseVCycles, n, _stats, _info.showResidual, _info.cgAccuracy, _interpolation);
        }
        else if (d > _info.cgDepth)
            iterations = SolveSlicedSystemGS(_tree, Signature(), _F, *_evaluator, d, _x(), _prolongedSolution.get(),
                                             _C(d), _dot, n, !descending, _info.sliceBlockSize, _weights, _stats,
                                             _info.showResidual, _interpolation);
        else
            iterations = SolveSystemCG(_tree, Signature(), _F, *_evaluator, d, _x(), _prolongedSolution.get(), _C(d),
                                       _dot, n, _stats, _info.showResidual, _info.cgAccuracy, _interpolation);

        start = SolverTime();
        if (descending)
            _restrict(d);
        else
            _prolong(d);
        _stats.constraintUpdateTime += SolverTime() - start;

        PrintSolverReport(_info, _D, _B, c, d, _stats, residualLine, iterations,
                          [&]() { return static_cast<unsigned long long>(CountValidFEMNodes(_tree, Signature(), d)); });
    }

    void _residualTable(int c)
    {
        std::vector<double> r(static_cast<size_t>(std::max(_D, 0)) + 1, 0.);
        for (int d = _D; d >= _m; d--)
        {
            _setDepth(d);
            _prepareConstraints(d);
            SolveSlicedSystemGS(_tree, Signature(), _F, *_evaluator, d, _x(), _prolongedSolution.get(), _C(d), _dot, 0,
                                false, _info.sliceBlockSize, TrivialSORWeights(), _stats, true, _interpolation);
            _restrict(d);
            r[static_cast<size_t>(d)] = std::sqrt(_stats.outResidualNorm2 / _constraintNorms2[static_cast<size_t>(d)]);
        }
        std::printf("%3d", c + 1);
        for (int d = _B; d <= _D; d++) std::printf("\t%.4e", r[static_cast<size_t>(d)]);
        std::printf("\n");
    }
};
} // namespace SolveSystemInternal

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT,
          class InterpolationInfo>
void SolveSystem(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                 BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                 const DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> &constraints,
                 DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> &solution, TDotT dot, int minSolveDepth,
                 int maxSolveDepth, const FEMTreeSolverInfo &info, std::tuple<InterpolationInfo *> interpolationInfo)
{
    static_assert(std::is_same<Real, float>::value, "the solver works in single precision");
    const int T = tree.maxDepth, B = tree.baseDepth;
    if (maxSolveDepth > T)
    {
        VELMORA_WARN("Solver depth should not exceed maximum depth: ", maxSolveDepth, " <= ", T);
        maxSolveDepth = T;
    }
    if (minSolveDepth > maxSolveDepth) return;
    if (minSolveDepth < B)
    {
        VELMORA_WARN("Minimum solver depth should not be smaller than base solver depth: ", minSolveDepth, " >= ", B);
        minSolveDepth = B;
    }
    tree._setFEMValidityFlags(signature);
    SolveSystemInternal::MultigridSolve<Dim, Real, ParameterPack::Pack<FEMSigs...>,
                                        BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>, TDotT,
                                        InterpolationInfo>
        solve(tree, F, constraints, solution, dot, minSolveDepth, maxSolveDepth, info, interpolationInfo,
              VELMORA_CALLER);
    solve.run();
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class InterpolationInfo>
DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>>
SolveSystem(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
            BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
            const DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> &constraints, int minSolveDepth,
            int maxSolveDepth, const FEMTreeSolverInfo &info, std::tuple<InterpolationInfo *> interpolationInfo)
{
    DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> solution;
    SolveSystem(tree, signature, F, constraints, solution, FloatProduct(), minSolveDepth, maxSolveDepth, info,
                interpolationInfo);
    return solution;
}
} // namespace FEMTreeSolver
} // namespace Velmora
