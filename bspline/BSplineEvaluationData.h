// B-spline evaluation per FEM signature: point values, the two-scale weights, and the per-depth evaluators that
// tabulate values and first derivatives at the cell centres and corners of a depth and of its child depth, and
// the up-sampling weights between a depth and the next finer one.
//
// At one depth every B-spline of a signature is a whole-cell translate of one of a few representatives: the offsets
// next to the low end (offsets <= 0), the interior offset 1, and the offsets next to the high end. An evaluator
// stores each representative's samples over the window that meets its support and answers any offset by mapping it
// to its boundary case (low cases tested first).
//
// Evaluators are filled by set() on one thread (set-up: each set costs a few dozen splineValue calls, each O(2^depth))
// and are then read without locks by any number of threads; value() is a few integer tests and one load and
// answers 0 for every offset, position or window place outside the valid ranges.
#pragma once

#include "bspline/SplinePieces.h"

#include <cassert>
#include <type_traits>

namespace Velmora
{
// --- Abstract evaluator interfaces ---

struct EvaluationData
{
    struct CenterEvaluator
    {
        // The d-th derivative (d <= the evaluator's D) of the B-spline fIdx at the centre of cell cIdx.
        virtual double value(int fIdx, int cIdx, int d) const = 0;
        // Stores the depth and refills the table. Set-up only: one thread, no concurrent readers.
        virtual void set(int depth) = 0;
        virtual ~CenterEvaluator() {}
    };
    struct CornerEvaluator
    {
        // The d-th derivative (d <= the evaluator's D) of the B-spline fIdx at corner cIdx.
        virtual double value(int fIdx, int cIdx, int d) const = 0;
        // Stores the depth and refills the table. Set-up only: one thread, no concurrent readers.
        virtual void set(int depth) = 0;
        virtual ~CornerEvaluator() {}
    };
    struct UpSampleEvaluator
    {
        // The weight of the child B-spline (depth + 1, c) in the two-scale expansion of the parent (depth, p).
        virtual double value(int p, int c) const = 0;
        // Stores the parent depth and refills the table. Set-up only: one thread, no concurrent readers.
        virtual void set(int depth) = 0;
        virtual ~UpSampleEvaluator() {}
    };
};

template <unsigned int Sig> struct BSplineEvaluationData
{
    static constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
    static constexpr BoundaryType BType = FEMSignature<Sig>::BType;

    // --- Boundary cases of the offsets of one depth ---

    // Number of low cases (the valid offsets <= 0), high cases, and all cases. Signature 0 has a single case.
    static constexpr int LowCases = Sig == 0 ? 0 : 1 - FEMSignature<Sig>::OffsetBegin(0);
    static constexpr int HighCases = Sig == 0 ? 0 : (FEMSignature<Sig>::OffsetEnd(0) - 1) - (Degree == 1 ? 1 : 0) + 1;
    static constexpr int Cases = LowCases + 1 + HighCases;

    // The boundary case of a valid offset at resolution res; the low test comes first.
    static int BoundaryCase(int res, int offset)
    {
        if (Sig == 0) return 0;
        if (offset <= 0) return offset - FEMSignature<Sig>::OffsetBegin(0);
        const int highBegin = Degree == 1 ? res : res - 1;
        if (offset < highBegin) return LowCases;
        return LowCases + 1 + (offset - highBegin);
    }
    // The representative offset of a case at resolution res (the interior case is represented by offset 1).
    static int CaseRepresentative(int res, int boundaryCase)
    {
        if (Sig == 0) return 0;
        if (boundaryCase < LowCases) return FEMSignature<Sig>::OffsetBegin(0) + boundaryCase;
        if (boundaryCase == LowCases) return 1;
        return (Degree == 1 ? res : res - 1) + boundaryCase - LowCases - 1;
    }

    // --- Point values and two-scale weights ---

    // The derivative-th x-derivative of the B-spline (depth, offset) at x. 0 outside [0, 1] (both ends belong to
    // the domain), for an invalid offset, outside the support and for a derivative order outside 0 .. Degree.
    // A point on a cell boundary belongs to the cell on its right, x = 1 to the last cell.
    // Costs time and memory proportional to 2^depth: for filling tables only, never per sample.
    static double splineValue(unsigned int depth, int offset, double x, int derivative);

    // The integer numerators of the two-scale relation of the boundary signatures 4, 5, 7 and 8: the B-spline
    // (depth, f) equals the sum over k of weights[k] / 2^Degree times the B-spline (depth + 1, 2f - 1 + k), f being
    // the offset folded into the valid range. Overwrites weights[0 .. Degree+1] and returns weights.
    static int *upSampleWeights(unsigned int depth, int offset, int *weights);

    // --- Centre and corner evaluators ---

    // Shared body of the four evaluator kinds: samples at cell centres or corners, of the own depth or the child
    // depth. Window positions are the sample index minus the offset (own depth) or minus twice the offset (child).
    template <unsigned int D, bool Corner, bool Child>
    struct _SampleEvaluator
        : public std::conditional_t<Corner, EvaluationData::CornerEvaluator, EvaluationData::CenterEvaluator>
    {
        static_assert(D <= 1, "evaluators hold values and first derivatives");
        static constexpr int WindowBegin = Child ? -2 : -1;
        static constexpr int WindowEnd = static_cast<int>(Child ? 2 * Degree : Degree) - (Corner ? 0 : 1);
        static constexpr int WindowSize = WindowEnd - WindowBegin + 1;

        // Depth of the B-splines (for the child kinds the samples lie at depth + 1).
        int depth = 0;
        // [derivative][boundary case][window position]; the D = 0 table is the start of the D = 1 table.
        double table[D + 1][Cases][WindowSize] = {};

        // fIdx: B-spline offset at the stored depth; cIdx: cell (centre kinds) or corner index at the sample depth.
        double value(int fIdx, int cIdx, int d) const override final
        {
            const int res = 1 << depth;
            const int samples = Child ? 2 * res : res;
            if (cIdx < 0 || cIdx > (Corner ? samples : samples - 1)) return 0.;
            if (!FEMSignature<Sig>::IsValidOffset(depth, fIdx)) return 0.;
            const int w = cIdx - (Child ? 2 * fIdx : fIdx);
            if (w < WindowBegin || w > WindowEnd) return 0.;
            assert(d >= 0 && d <= static_cast<int>(D));
            return table[d][BoundaryCase(res, fIdx)][w - WindowBegin];
        }
        // Raises an Exception unless 0 <= depth <= MaxBSplineDepth (MaxBSplineDepth - 1 for the child kinds).
        void set(int depth) override final;
    };

    template <unsigned int D> struct CenterEvaluator
    {
        // The B-spline of depth d at the centres of the cells of depth d.
        struct Evaluator final : public _SampleEvaluator<D, false, false>
        {
        };
        // The B-spline of depth d at the centres of the cells of depth d + 1.
        struct ChildEvaluator final : public _SampleEvaluator<D, false, true>
        {
        };
    };

    template <unsigned int D> struct CornerEvaluator
    {
        // The B-spline of depth d at the corners of the cells of depth d. Degree-1 first derivatives at a corner
        // are the mean of the two one-sided slopes, a side outside the support counting as zero.
        struct Evaluator final : public _SampleEvaluator<D, true, false>
        {
        };
        // The B-spline of depth d at the corners of the cells of depth d + 1, with the same derivative rule.
        struct ChildEvaluator final : public _SampleEvaluator<D, true, true>
        {
        };
    };

    // --- Up-sampling evaluator ---

    // Two-scale weights between a parent depth and the next finer depth, k = child - 2 * parent over the window.
    struct UpSampleEvaluator final : public EvaluationData::UpSampleEvaluator
    {
        static constexpr int WindowBegin = Degree == 0 ? 0 : -1;
        static constexpr int WindowEnd = Degree == 0 ? 1 : static_cast<int>(Degree);
        static constexpr int WindowSize = WindowEnd - WindowBegin + 1;

        // Parent depth; the children lie at depth + 1.
        int depth = 0;
        double table[Cases][WindowSize] = {};

        // p: parent offset at the stored depth; c: child offset at depth + 1.
        double value(int p, int c) const override
        {
            if (!FEMSignature<Sig>::IsValidOffset(depth + 1, c)) return 0.;
            if (!FEMSignature<Sig>::IsValidOffset(depth, p)) return 0.;
            const int k = c - 2 * p;
            if (k < WindowBegin || k > WindowEnd) return 0.;
            return table[BoundaryCase(1 << depth, p)][k - WindowBegin];
        }
        // Raises an Exception unless 0 <= depth < MaxBSplineDepth.
        void set(int depth) override;
    };
};

// The instances of one signature; PREFIX is "template" where they are defined (BSplineEvaluationData.Sig<k>.cpp)
// and "extern template" here.
#define VELMORA_BSPLINE_EVALUATION_INSTANCES(PREFIX, SIG)                                                              \
    PREFIX double BSplineEvaluationData<SIG>::splineValue(unsigned int, int, double, int);                             \
    PREFIX struct BSplineEvaluationData<SIG>::_SampleEvaluator<0, false, false>;                                       \
    PREFIX struct BSplineEvaluationData<SIG>::_SampleEvaluator<0, false, true>;                                        \
    PREFIX struct BSplineEvaluationData<SIG>::_SampleEvaluator<0, true, false>;                                        \
    PREFIX struct BSplineEvaluationData<SIG>::_SampleEvaluator<0, true, true>;                                         \
    PREFIX struct BSplineEvaluationData<SIG>::_SampleEvaluator<1, false, false>;                                       \
    PREFIX struct BSplineEvaluationData<SIG>::_SampleEvaluator<1, false, true>;                                        \
    PREFIX struct BSplineEvaluationData<SIG>::_SampleEvaluator<1, true, false>;                                        \
    PREFIX struct BSplineEvaluationData<SIG>::_SampleEvaluator<1, true, true>;                                         \
    PREFIX struct BSplineEvaluationData<SIG>::UpSampleEvaluator;

VELMORA_BSPLINE_EVALUATION_INSTANCES(extern template, 3)
VELMORA_BSPLINE_EVALUATION_INSTANCES(extern template, 4)
VELMORA_BSPLINE_EVALUATION_INSTANCES(extern template, 5)
VELMORA_BSPLINE_EVALUATION_INSTANCES(extern template, 6)
VELMORA_BSPLINE_EVALUATION_INSTANCES(extern template, 7)
VELMORA_BSPLINE_EVALUATION_INSTANCES(extern template, 8)
extern template struct BSplineEvaluationData<0>::UpSampleEvaluator;
extern template int *BSplineEvaluationData<4>::upSampleWeights(unsigned int, int, int *);
extern template int *BSplineEvaluationData<5>::upSampleWeights(unsigned int, int, int *);
extern template int *BSplineEvaluationData<7>::upSampleWeights(unsigned int, int, int *);
extern template int *BSplineEvaluationData<8>::upSampleWeights(unsigned int, int, int *);
} // namespace Velmora

#include "bspline/BSplineEvaluationData.inl"
