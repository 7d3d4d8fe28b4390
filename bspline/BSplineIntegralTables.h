// Per-depth tables of the exact 1-D product integrals that the FEM integrators multiply per axis:
//   SameDepthIntegralTable<Sig1,D1,Sig2,D2>:   both functions at the stored depth d;
//   ParentChildIntegralTable<Sig1,D1,Sig2,D2>: the first (coarse) function at d, the second (fine) at d + 1.
// D1 and D2 are the highest derivative orders tabulated (0 or 1); signature 0 is the box function.
//
// Away from the ends of [0, 1] the functions of one depth are whole-cell translates of one another, so a table
// keeps, per pair of derivative orders, one row per boundary class of the first offset (each offset near an end
// has its own class, all others share the interior class) over the window of second offsets whose supports meet
// it. An offset is interior when it is regular (its support lies in [0, 1]) and so is every offset of the second
// signature at the same depth whose support meets it.
//
// set() is set-up only: it runs on the one thread that initialises the owner, before any look-up at that depth,
// and costs (D1+1)(D2+1) x classes x window integrals, the boundary classes O(2^depth) each. value() is a few
// integer tests and one load, with no allocation; after set() any number of threads may call it without locks.
#pragma once

#include "bspline/BSplineProductIntegral.h"

#include <algorithm>
#include <cassert>

namespace Velmora
{
template <unsigned int Sig1, unsigned int D1, unsigned int Sig2, unsigned int D2, bool ParentChild>
struct _BSplineIntegralTable
{
    static_assert(D1 <= 1 && D2 <= 1, "tables hold values and first derivatives");

  private:
    static constexpr int _Degree1 = static_cast<int>(FEMSignature<Sig1>::Degree);
    static constexpr int _Degree2 = static_cast<int>(FEMSignature<Sig2>::Degree);
    // Support of offset o, in cells of its own depth: o + _SupportBegin .. o + _SupportEnd.
    static constexpr int _SupportBegin(int degree) { return degree == 0 ? 0 : -1; }
    static constexpr int _SupportEnd(int degree) { return degree == 0 ? 0 : degree - 1; }
    // Offsets of the second signature, at the same depth, whose supports meet that of the first offset.
    static constexpr int _MeetBegin = _SupportBegin(_Degree1) - _SupportEnd(_Degree2);
    static constexpr int _MeetEnd = _SupportEnd(_Degree1) - _SupportBegin(_Degree2);
    // The interior offsets are _InteriorBegin .. res - 1 - _InteriorMargin at every depth.
    static constexpr int _InteriorBegin = std::max(-_SupportBegin(_Degree1), -_SupportBegin(_Degree2) - _MeetBegin);
    static constexpr int _InteriorMargin = std::max(_SupportEnd(_Degree1), _SupportEnd(_Degree2) + _MeetEnd);

  public:
    // Window of second offsets: off2 - off1 (same depth) or off2 - 2 off1 (parent-child), inclusive.
    static constexpr int WindowBegin = ParentChild ? 2 * _SupportBegin(_Degree1) - _SupportEnd(_Degree2) : _MeetBegin;
    static constexpr int WindowEnd = ParentChild ? 2 * _SupportEnd(_Degree1) + 1 - _SupportBegin(_Degree2) : _MeetEnd;
    static constexpr int WindowSize = WindowEnd - WindowBegin + 1;
    // Low classes (lowest valid offsets), the interior class, high classes (highest valid offsets).
    static constexpr int LowClasses = _InteriorBegin - FEMSignature<Sig1>::OffsetBegin(0);
    static constexpr int HighClasses = FEMSignature<Sig1>::OffsetEnd(0) - 1 + _InteriorMargin;
    static constexpr int Classes = LowClasses + 1 + HighClasses;
    static constexpr int Size = (D1 + 1) * (D2 + 1) * Classes * WindowSize;

    // The depth of the last set (of the first function).
    int depth = 0;
    // [d1][d2][class][window position].
    double values[Size] = {};

    // The class of a valid first offset at a depth; the low test comes first.
    static int Class(int depth, int off1)
    {
        const int lo = FEMSignature<Sig1>::OffsetBegin(depth), hi = FEMSignature<Sig1>::OffsetEnd(depth) - 1;
        if (off1 < lo + LowClasses) return off1 - lo;
        if (off1 < hi - HighClasses + 1) return LowClasses;
        return off1 - (hi - HighClasses + 1) + LowClasses + 1;
    }
    // The representative first offset of a class at a depth (the lowest interior offset for the interior class).
    static int Representative(int depth, int c)
    {
        const int lo = FEMSignature<Sig1>::OffsetBegin(depth), hi = FEMSignature<Sig1>::OffsetEnd(depth) - 1;
        if (c <= LowClasses) return lo + c;
        return hi - HighClasses + 1 + (c - LowClasses - 1);
    }

    // Stores the depth and recomputes every value. Set-up only. Raises an Exception unless 0 <= depth <=
    // MaxBSplineDepth (MaxBSplineDepth - 1 for a parent-child table).
    void set(int depth);

    // The integral of the d1-th derivative of the first function (off1 at the stored depth) times the d2-th
    // derivative of the second (off2 at the stored depth, or at depth + 1 for a parent-child table); 0 when an
    // offset is not valid at its depth or off2 lies outside the window of off1. 0 <= d1 <= D1, 0 <= d2 <= D2.
    double value(int off1, int off2, int d1, int d2) const
    {
        if (!FEMSignature<Sig1>::IsValidOffset(depth, off1)) return 0.;
        if (!FEMSignature<Sig2>::IsValidOffset(ParentChild ? depth + 1 : depth, off2)) return 0.;
        const int w = off2 - (ParentChild ? 2 * off1 : off1);
        if (w < WindowBegin || w > WindowEnd) return 0.;
        assert(d1 >= 0 && d1 <= static_cast<int>(D1) && d2 >= 0 && d2 <= static_cast<int>(D2));
        return values[((d1 * static_cast<int>(D2 + 1) + d2) * Classes + Class(depth, off1)) * WindowSize +
                      (w - WindowBegin)];
    }

  private:
    template <unsigned int Order1, unsigned int Order2> void _setBlock();
};

// Both functions at the table's depth.
template <unsigned int Sig1, unsigned int D1, unsigned int Sig2, unsigned int D2>
struct SameDepthIntegralTable : public _BSplineIntegralTable<Sig1, D1, Sig2, D2, false>
{
};

// The first (coarse) function at the table's depth, the second (fine) one at depth + 1.
template <unsigned int Sig1, unsigned int D1, unsigned int Sig2, unsigned int D2>
struct ParentChildIntegralTable : public _BSplineIntegralTable<Sig1, D1, Sig2, D2, true>
{
};

// The 48 table types, grouped by the solution signature K whose integrators hold them: the system operator
// (K with K), the normal-field constraint (K with its normal signature N) and the support constraint (K with the
// box). PREFIX is "template" where a group is defined (BSplineIntegrals.Sig<k>.cpp) and "extern template" here.
#define VELMORA_INTEGRAL_TABLES(PREFIX, K, N)                                                                          \
    PREFIX struct _BSplineIntegralTable<K, 1, K, 1, false>;                                                            \
    PREFIX struct _BSplineIntegralTable<K, 1, K, 1, true>;                                                             \
    PREFIX struct _BSplineIntegralTable<K, 1, N, 0, false>;                                                            \
    PREFIX struct _BSplineIntegralTable<K, 1, N, 0, true>;                                                             \
    PREFIX struct _BSplineIntegralTable<N, 0, K, 1, true>;                                                             \
    PREFIX struct _BSplineIntegralTable<K, 0, 0, 0, false>;                                                            \
    PREFIX struct _BSplineIntegralTable<K, 0, 0, 0, true>;                                                             \
    PREFIX struct _BSplineIntegralTable<0, 0, K, 0, true>;

VELMORA_INTEGRAL_TABLES(extern template, 3, 6)
VELMORA_INTEGRAL_TABLES(extern template, 4, 8)
VELMORA_INTEGRAL_TABLES(extern template, 5, 7)
VELMORA_INTEGRAL_TABLES(extern template, 6, 6)
VELMORA_INTEGRAL_TABLES(extern template, 7, 8)
VELMORA_INTEGRAL_TABLES(extern template, 8, 7)
} // namespace Velmora

#include "bspline/BSplineIntegralTables.inl"
