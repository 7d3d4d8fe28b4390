// Values, and on request derivatives, of the tensor-product B-spline basis functions of one depth at one point.
//
// The evaluator holds per axis the spline piece tables of every depth up to its maximum; a state records, for a
// point inside a cell of a depth, the 1-D factors of the functions whose supports cover that cell on each axis, so
// that any covering 3-D function is a product of three stored factors:
//   degree 0 (k = 0):       1 function per axis, the cell c itself;
//   degree 1 (k = 3, 4, 5): 2 functions, c and c + 1;
//   degree 2 (k = 6, 7, 8): 3 functions, c - 1, c and c + 1.
// Evaluating a point costs two or three polynomial evaluations per axis and derivative order, without search or
// allocation. The evaluator is immutable after construction and read by all workers of a pass at once; each
// worker fills its own states.
#pragma once

#include "bspline/SplinePieceTable.h"
#include "system/BaseFEMIntegrator.h"

#include <cassert>

namespace Velmora
{
namespace FEMIntegrator
{
// --- State ---

template <typename Signatures, typename Derivatives> struct PointEvaluatorState;

template <unsigned int... Sigs, unsigned int... Ds>
struct PointEvaluatorState<ParameterPack::Pack<Sigs...>, ParameterPack::Pack<Ds...>>
    : public BaseFEMIntegrator::PointEvaluatorState<sizeof...(Sigs)>
{
    static constexpr unsigned int Dim = sizeof...(Sigs);
    static_assert(sizeof...(Ds) == Dim, "one derivative order per axis");
    static_assert(ParameterPack::Pack<Sigs...>::AllEqual() && ParameterPack::Pack<Ds...>::AllEqual(),
                  "the axes share one signature and one derivative order");
    static constexpr unsigned int Signature = ParameterPack::Pack<Sigs...>::Values[0];
    static constexpr unsigned int Degree = FEMSignature<Signature>::Degree;
    static constexpr unsigned int D = ParameterPack::Pack<Ds...>::Values[0];
    static_assert(D <= Degree, "derivatives above the degree vanish");
    // Window of functions per axis: pointOffset + WindowStart .. + WindowSize - 1.
    static constexpr int WindowStart = Degree == 2 ? -1 : 0;
    static constexpr unsigned int WindowSize = Degree + 1;

    // The local offsets of the cell that contains the point.
    int pointOffset[Dim];
    // values[a][j][r]: the r-th derivative along axis a of the function pointOffset[a] + WindowStart + j.
    double values[Dim][WindowSize][D + 1];

    double value(const int off[Dim], const unsigned int d[Dim]) const override
    {
        double v = _factor(Dim - 1, off[Dim - 1], d[Dim - 1]);
        for (unsigned int a = Dim - 1; a-- > 0;) v *= _factor(a, off[a], d[a]);
        return v;
    }
    double valueXY(const int off[Dim], const unsigned int d[Dim]) const override
    {
        static_assert(Dim >= 2, "the first two axes");
        return _factor(1, off[1], d[1]) * _factor(0, off[0], d[0]);
    }

    // The stored factor of axis a for the function offset `off` and order `d`; 0 outside the window or above D.
    double _factor(unsigned int a, int off, unsigned int d) const
    {
        const int position = off - pointOffset[a] - WindowStart;
        if (position < 0 || position >= static_cast<int>(WindowSize) || d > D) return 0.;
        return values[a][position][d];
    }
};

// --- Evaluator ---

template <typename Signatures, typename Derivatives> struct PointEvaluator;

template <unsigned int... Sigs, unsigned int... Ds>
struct PointEvaluator<ParameterPack::Pack<Sigs...>, ParameterPack::Pack<Ds...>>
{
    static constexpr unsigned int Dim = sizeof...(Sigs);
    static_assert(sizeof...(Ds) == Dim, "one derivative order per axis");
    static_assert(ParameterPack::Pack<Sigs...>::AllEqual() && ParameterPack::Pack<Ds...>::AllEqual(),
                  "the axes share one signature and one derivative order");
    static constexpr unsigned int Signature = ParameterPack::Pack<Sigs...>::Values[0];
    static constexpr unsigned int Degree = FEMSignature<Signature>::Degree;
    static constexpr unsigned int D = ParameterPack::Pack<Ds...>::Values[0];
    static_assert(Degree == 1 || Degree == 2, "point evaluators exist for the signatures 3 to 8");
    static_assert(D == 0 || D == Degree, "values only, or every derivative up to the degree");
    static constexpr int WindowStart = Degree == 2 ? -1 : 0;
    static constexpr unsigned int WindowSize = Degree + 1;

    // The deepest depth tabulated.
    int maxDepth;
    // One piece table per axis, depths 0 .. maxDepth.
    SplinePieceTable<Signature, D> axisTables[Dim];

    // Builds the tables of depths 0 .. maxDepth; raises an Exception unless 0 <= maxDepth <= MaxBSplineDepth.
    explicit PointEvaluator(int maxDepth);

    // Fills `state` for the point p (unit-cube coordinates) inside the cell with local offsets `off` at local
    // `depth`: the factors of the covering functions on each axis, of every derivative order the state holds. A
    // value-only state (derivative order 0) may be filled from an evaluator with derivatives; it receives the
    // value polynomials of the same pieces. The caller guarantees 0 <= depth <= maxDepth and that `off` is the
    // cell of p; no bounds are tested (asserted in debug builds). Read-only: any number of threads at once.
    template <unsigned int... StateDs>
    void
    setEvaluationState(const Point<double, Dim> &p, int depth, const int off[Dim],
                       PointEvaluatorState<ParameterPack::Pack<Sigs...>, ParameterPack::Pack<StateDs...>> &state) const;
};
} // namespace FEMIntegrator

// --- Definitions ---

template <unsigned int... Sigs, unsigned int... Ds>
FEMIntegrator::PointEvaluator<ParameterPack::Pack<Sigs...>, ParameterPack::Pack<Ds...>>::PointEvaluator(int depth)
    : maxDepth(depth)
{
    CheckBSplineDepth(depth, MaxBSplineDepth);
    for (unsigned int a = 0; a < Dim; a++) axisTables[a].set(static_cast<unsigned int>(depth));
}

template <unsigned int... Sigs, unsigned int... Ds>
template <unsigned int... StateDs>
void FEMIntegrator::PointEvaluator<ParameterPack::Pack<Sigs...>, ParameterPack::Pack<Ds...>>::setEvaluationState(
    const Point<double, Dim> &p, int depth, const int off[Dim],
    PointEvaluatorState<ParameterPack::Pack<Sigs...>, ParameterPack::Pack<StateDs...>> &state) const
{
    using State = PointEvaluatorState<ParameterPack::Pack<Sigs...>, ParameterPack::Pack<StateDs...>>;
    static_assert(State::D == D || State::D == 0, "the state holds the evaluator's orders or values only");
    assert(depth >= 0 && depth <= maxDepth);
    for (unsigned int a = 0; a < Dim; a++)
    {
        state.pointOffset[a] = off[a];
        const typename SplinePieceTable<Signature, D>::Level &level = axisTables[a].levels[depth];
        for (unsigned int j = 0; j < WindowSize; j++)
        {
            const int f = off[a] + WindowStart + static_cast<int>(j);
            assert(f >= level.leftBegin && f < level.rightEnd);
            // The piece of f on the cell off[a].
            const int piece = off[a] - f + 1;
            double x = p[a];
            const auto &block = level.block(f, x);
            for (unsigned int r = 0; r <= State::D; r++)
            {
                const double *c = block.pieces[piece][r].coefficients;
                if constexpr (Degree == 1)
                    state.values[a][j][r] = c[0] + c[1] * x;
                else
                    state.values[a][j][r] = (c[2] * x + c[1]) * x + c[0];
            }
        }
    }
}

// The evaluators and states of one signature K of degree G; PREFIX is "template" in the file that defines them
// (FEMTree.System.Sig<K>.cpp) and "extern template" here.
#define VELMORA_POINT_EVALUATORS(PREFIX, K, G)                                                                         \
    PREFIX struct FEMIntegrator::PointEvaluatorState<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<G, G, G>>;      \
    PREFIX struct FEMIntegrator::PointEvaluatorState<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<0, 0, 0>>;      \
    PREFIX struct FEMIntegrator::PointEvaluator<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<G, G, G>>;           \
    PREFIX struct FEMIntegrator::PointEvaluator<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<0, 0, 0>>;           \
    PREFIX void FEMIntegrator::PointEvaluator<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<G, G, G>>::            \
        setEvaluationState<G, G, G>(                                                                                   \
            const Point<double, 3> &, int, const int[3],                                                               \
            FEMIntegrator::PointEvaluatorState<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<G, G, G>> &) const;   \
    PREFIX void FEMIntegrator::PointEvaluator<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<G, G, G>>::            \
        setEvaluationState<0, 0, 0>(                                                                                   \
            const Point<double, 3> &, int, const int[3],                                                               \
            FEMIntegrator::PointEvaluatorState<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<0, 0, 0>> &) const;   \
    PREFIX void FEMIntegrator::PointEvaluator<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<0, 0, 0>>::            \
        setEvaluationState<0, 0, 0>(                                                                                   \
            const Point<double, 3> &, int, const int[3],                                                               \
            FEMIntegrator::PointEvaluatorState<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<0, 0, 0>> &) const;

VELMORA_POINT_EVALUATORS(extern template, 3, 1)
VELMORA_POINT_EVALUATORS(extern template, 4, 1)
VELMORA_POINT_EVALUATORS(extern template, 5, 1)
VELMORA_POINT_EVALUATORS(extern template, 6, 2)
VELMORA_POINT_EVALUATORS(extern template, 7, 2)
VELMORA_POINT_EVALUATORS(extern template, 8, 2)
// The degree-0 state of the extra-data field; its users fill it themselves.
extern template struct FEMIntegrator::PointEvaluatorState<ParameterPack::Pack<0, 0, 0>, ParameterPack::Pack<0, 0, 0>>;
} // namespace Velmora
