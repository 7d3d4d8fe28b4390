// The abstract FEM integrators. They depend only on the B-spline degrees, so the stencil code, the solver and
// the constraint passes are written once per degree and reach the concrete integrators of FEMIntegrator.h,
// which depend on the FEM signatures, through virtual operations:
//   System<Degrees>:                      the matrix entry between two solution functions;
//   Constraint<Degrees1, Degrees2, CDim>: a solution function against a function of another signature, as a
//                                         point of CDim doubles;
//   RestrictionProlongation<Degrees>:     the two-scale weights between a function and those one depth finer;
//   PointEvaluatorState<Dim>:             basis-function values at one point (see PointEvaluator.h).
//
// Every integrator follows one order of use: write `depth`, call init(), then ask any number of questions about
// that depth (and the one above it) from any number of threads; to move on, write `depth` and call init() again.
//
// The stencils tabulate, once per depth, the integrals or weights between the function at the centre of the
// depth and the functions of the window around it; passes read them for the nodes away from the boundary in place
// of calling the integrator. With g the degree, d the integrator's depth, c = 2^d >> 1, c' = c rounded down to
// an even number and p = c' / 2:
//   same-depth (CCStencil):            first function at (c, ..., c), second at c + SameDepthStart + (i, j, k);
//   parent-child (PCStencils):         per child corner (bit 0 x), first function (coarse, depth d - 1) at
//                                      p + ParentChildStart + (i, j, k), second (fine) at c' + corner bits;
//   child-parent (CPStencils):         first function (fine) at c' + corner bits, second (coarse) at
//                                      p + ChildParentStart + (i, j, k);
//   down-sampling (DownSampleStencils): per child corner, the weights from the parents p + DownSampleStart +
//                                      (i, j, k) to the child c' + corner bits;
//   restriction centre stencil:        the weights from the parent q = c / 2 to its children 2q - 1 + (i, j, k).
// Entry (i, j, k) of a window of width W is element (i*W + j)*W + k; i runs along x. The stencil functions run on
// one thread, only read the integrator, and must follow its init() for the depth.
#pragma once

#include "core/ParameterPack.h"
#include "core/Point.h"
#include "system/DynamicWindow.h"

#include <algorithm>
#include <type_traits>

namespace Velmora
{
namespace BaseFEMIntegrator
{
// --- Window geometry shared by the integrators ---

namespace WindowGeometry
{
// The support of a degree-g function at offset o covers the cells o + SupportBegin(g) .. o + SupportEnd(g) of
// its depth (the box, g = 0, only its own cell).
constexpr int SupportBegin(unsigned int g) { return g == 0 ? 0 : -1; }
constexpr int SupportEnd(unsigned int g) { return g == 0 ? 0 : static_cast<int>(g) - 1; }
constexpr int FloorHalf(int n) { return n >= 0 ? n / 2 : -((1 - n) / 2); }
constexpr int CeilHalf(int n) { return -FloorHalf(-n); }

// Same depth: the offset differences o2 - o1 for which the supports meet, SameStart .. SameEnd.
constexpr int SameStart(unsigned int g1, unsigned int g2) { return SupportBegin(g1) - SupportEnd(g2); }
constexpr int SameEnd(unsigned int g1, unsigned int g2) { return SupportEnd(g1) - SupportBegin(g2); }

// Across depths: a coarse function (degree gc, depth d - 1) at offset q and a fine one (degree gf, depth d) at
// offset 2p + bit; the differences q - p for which the supports meet, for either bit.
constexpr int CrossStart(unsigned int gc, unsigned int gf)
{
    return std::min(CeilHalf(0 + SupportBegin(gf) - 2 * SupportEnd(gc) - 1),
                    CeilHalf(1 + SupportBegin(gf) - 2 * SupportEnd(gc) - 1));
}
constexpr int CrossEnd(unsigned int gc, unsigned int gf)
{
    return std::max(FloorHalf(0 + SupportEnd(gf) - 2 * SupportBegin(gc)),
                    FloorHalf(1 + SupportEnd(gf) - 2 * SupportBegin(gc)));
}

// The centre offset c = 2^depth >> 1 of a depth (0 at depth 0).
inline int Center(int depth) { return (1 << depth) >> 1; }

// The degree shared by all axes of a pack of degrees.
template <typename Degrees> struct UniformDegree;
template <unsigned int... Degrees> struct UniformDegree<ParameterPack::Pack<Degrees...>>
{
    static_assert(sizeof...(Degrees) > 0, "one degree per axis");
    static_assert(ParameterPack::Pack<Degrees...>::AllEqual(), "the axes share one B-spline degree");
    static constexpr unsigned int Dim = sizeof...(Degrees);
    static constexpr unsigned int Value = ParameterPack::Pack<Degrees...>::Values[0];
};
} // namespace WindowGeometry

// --- Stencil storage ---

// A window of W^Dim stencil entries in one owned heap array (numbers unset, points zero).
template <typename Entry, unsigned int W, unsigned int Dim>
using StencilWindow = DynamicWindow<Entry, ParameterPack::Uniform<W, Dim>>;

// One window per child corner, corner number xbit + 2 ybit + 4 zbit, in one owned heap array.
template <typename Window, unsigned int Dim> struct CornerStencils
{
    static constexpr unsigned int Corners = 1u << Dim;

    Window *windows;

    CornerStencils() : windows(new Window[Corners]) {}
    ~CornerStencils()
    {
        delete[] windows;
        windows = nullptr;
    }
    CornerStencils(const CornerStencils &) = delete;
    CornerStencils &operator=(const CornerStencils &) = delete;

    Window &operator[](unsigned int corner) { return windows[corner]; }
    const Window &operator[](unsigned int corner) const { return windows[corner]; }
};

// --- Restriction and prolongation ---

template <typename Degrees> struct RestrictionProlongation;

template <unsigned int... Degrees> struct RestrictionProlongation<ParameterPack::Pack<Degrees...>>
{
    static constexpr unsigned int Dim = sizeof...(Degrees);
    static constexpr unsigned int Degree = WindowGeometry::UniformDegree<ParameterPack::Pack<Degrees...>>::Value;

    // Parents of one child: p + DownSampleStart .. , DownSampleWidth of them (2 for degree 1, 3 for degree 2).
    static constexpr int DownSampleStart = Degree == 2 ? -1 : 0;
    static constexpr unsigned int DownSampleWidth = Degree + 1;
    // Children of one parent q: 2q - 1 .. , CenterWidth of them (3 for degree 1, 4 for degree 2).
    static constexpr int CenterStart = -1;
    static constexpr unsigned int CenterWidth = Degree + 2;
    static constexpr unsigned int CenterSize = ParameterPack::Uniform<CenterWidth, Dim>::Product();

    using DownSampleWindow = StencilWindow<double, DownSampleWidth, Dim>;
    struct DownSampleStencils : public CornerStencils<DownSampleWindow, Dim>
    {
    };

    // The finer (child) depth of the next queries.
    int depth = 0;

    // Prepares the weights between `depth` - 1 and `depth`; depth must be at least 1.
    virtual void init() = 0;
    // The coefficient of the child function (childOff at `depth`) in the two-scale expansion of the parent
    // function (parentOff at `depth` - 1); 0 when the child lies outside the parent's two-scale support or an
    // offset is invalid. Read-only: safe from any number of threads after init().
    virtual double prolongationWeight(const int parentOff[Dim], const int childOff[Dim]) const = 0;

    virtual ~RestrictionProlongation() {}

    // Fills every corner window with the weights from the parents of the centre children of `depth`.
    void setStencils(DownSampleStencils &stencils) const;
    // Fills CenterSize doubles with the weights from the centre parent of `depth` - 1 to its children.
    void _setCenterStencil(double *stencil) const;
};

// --- System operator ---

template <typename Degrees> struct System;

template <unsigned int... Degrees> struct System<ParameterPack::Pack<Degrees...>>
{
    static constexpr unsigned int Dim = sizeof...(Degrees);
    static constexpr unsigned int Degree = WindowGeometry::UniformDegree<ParameterPack::Pack<Degrees...>>::Value;
    using RestrictionProlongationType = RestrictionProlongation<ParameterPack::Pack<Degrees...>>;

    // Same depth: offsets c - g .. c + g; parent-child: coarse offsets p - g .. p + g.
    static constexpr int SameDepthStart = WindowGeometry::SameStart(Degree, Degree);
    static constexpr unsigned int SameDepthWidth = WindowGeometry::SameEnd(Degree, Degree) - SameDepthStart + 1;
    static constexpr int ParentChildStart = WindowGeometry::CrossStart(Degree, Degree);
    static constexpr unsigned int ParentChildWidth = WindowGeometry::CrossEnd(Degree, Degree) - ParentChildStart + 1;

    using CCStencil = StencilWindow<double, SameDepthWidth, Dim>;
    using PCWindow = StencilWindow<double, ParentChildWidth, Dim>;
    struct PCStencils : public CornerStencils<PCWindow, Dim>
    {
    };

    // The depth of the finer of the two functions of the next queries.
    int depth = 0;

    // Prepares the integrator for `depth`.
    virtual void init() = 0;
    // The operator between two functions of `depth`.
    virtual double sameDepthIntegral(const int off1[Dim], const int off2[Dim]) const = 0;
    // The operator between a function of `depth` - 1 (off1) and one of `depth` (off2); depth >= 1.
    virtual double parentChildIntegral(const int off1[Dim], const int off2[Dim]) const = 0;
    // True when the operator has no value-times-value term, so that it maps constant functions to zero.
    virtual bool vanishesOnConstants() const = 0;
    // The two-scale weights of the solution's signature; prepared by whoever uses them.
    virtual RestrictionProlongationType &restrictionProlongation() = 0;

    virtual ~System() {}

    // Fills the parent-child stencils of `depth` (the system has no child-parent variant).
    template <bool ParentChild = true> void setStencils(PCStencils &stencils) const;
    // Fills the same-depth stencil of `depth`.
    void _setCenterStencil(CCStencil &stencil) const;
};

// --- Constraints ---

template <typename FEMDegrees, typename ConstraintDegrees, unsigned int CDim> struct Constraint;

template <unsigned int... FEMDegrees, unsigned int... ConstraintDegrees, unsigned int CDim>
struct Constraint<ParameterPack::Pack<FEMDegrees...>, ParameterPack::Pack<ConstraintDegrees...>, CDim>
{
    static_assert(sizeof...(FEMDegrees) == sizeof...(ConstraintDegrees), "one degree per axis");
    static constexpr unsigned int Dim = sizeof...(FEMDegrees);
    static constexpr unsigned int FEMDegree = WindowGeometry::UniformDegree<ParameterPack::Pack<FEMDegrees...>>::Value;
    static constexpr unsigned int ConstraintDegree =
        WindowGeometry::UniformDegree<ParameterPack::Pack<ConstraintDegrees...>>::Value;
    using Value = Point<double, CDim>;
    using FEMRestrictionProlongation = RestrictionProlongation<ParameterPack::Pack<FEMDegrees...>>;
    using ConstraintRestrictionProlongation = RestrictionProlongation<ParameterPack::Pack<ConstraintDegrees...>>;

    // Same depth: constraint functions c + SameDepthStart ..; parent-child: FEM parents p + ParentChildStart ..
    // of a constraint child; child-parent: constraint parents p + ChildParentStart .. of a FEM child.
    static constexpr int SameDepthStart = WindowGeometry::SameStart(FEMDegree, ConstraintDegree);
    static constexpr unsigned int SameDepthWidth =
        WindowGeometry::SameEnd(FEMDegree, ConstraintDegree) - SameDepthStart + 1;
    static constexpr int ParentChildStart = WindowGeometry::CrossStart(FEMDegree, ConstraintDegree);
    static constexpr unsigned int ParentChildWidth =
        WindowGeometry::CrossEnd(FEMDegree, ConstraintDegree) - ParentChildStart + 1;
    static constexpr int ChildParentStart = WindowGeometry::CrossStart(ConstraintDegree, FEMDegree);
    static constexpr unsigned int ChildParentWidth =
        WindowGeometry::CrossEnd(ConstraintDegree, FEMDegree) - ChildParentStart + 1;

    using CCStencil = StencilWindow<Value, SameDepthWidth, Dim>;
    using PCWindow = StencilWindow<Value, ParentChildWidth, Dim>;
    using CPWindow = StencilWindow<Value, ChildParentWidth, Dim>;
    struct PCStencils : public CornerStencils<PCWindow, Dim>
    {
    };
    struct CPStencils : public CornerStencils<CPWindow, Dim>
    {
    };

    // The depth of the finer of the two functions of the next queries.
    int depth = 0;

    // Prepares the integrator for `depth`.
    virtual void init() = 0;
    // off1 always the FEM function's offsets, off2 the constraint function's, each at its own depth.
    // Both functions at `depth`.
    virtual Value sameDepthIntegral(const int off1[Dim], const int off2[Dim]) const = 0;
    // The FEM function at `depth` - 1, the constraint function at `depth`.
    virtual Value parentChildIntegral(const int off1[Dim], const int off2[Dim]) const = 0;
    // The FEM function at `depth`, the constraint function at `depth` - 1.
    virtual Value childParentIntegral(const int off1[Dim], const int off2[Dim]) const = 0;
    // The two-scale weights of the FEM and of the constraint signature; prepared by whoever uses them.
    virtual FEMRestrictionProlongation &femRestrictionProlongation() = 0;
    virtual ConstraintRestrictionProlongation &constraintRestrictionProlongation() = 0;

    virtual ~Constraint() {}

    // ParentChild true: fills PCStencils with parentChildIntegral(FEM parent, constraint child); false: fills
    // CPStencils with childParentIntegral(FEM child, constraint parent).
    template <bool ParentChild>
    void setStencils(std::conditional_t<ParentChild, PCStencils, CPStencils> &stencils) const;
    // Fills the same-depth stencil of `depth`.
    void _setCenterStencil(CCStencil &stencil) const;
};

// --- Point evaluation ---

// The basis-function values at one point, filled by a point evaluator (PointEvaluator.h). States are plain stack
// records of their users and are never deleted through this base.
template <unsigned int Dim> struct PointEvaluatorState
{
    // The value at the point of the basis function with local offsets `off` at the state's depth, differentiated
    // d[a] times along axis a; 0 for a function that does not cover the point's cell or an order not stored.
    virtual double value(const int off[Dim], const unsigned int d[Dim]) const = 0;
    // The same product over the first two axes only (off[2] and d[2] are not read).
    virtual double valueXY(const int off[Dim], const unsigned int d[Dim]) const = 0;

  protected:
    ~PointEvaluatorState() = default;
};
} // namespace BaseFEMIntegrator

// The base instances of the system, split over the files that define them (FEMIntegrator.Base.cpp).
extern template struct BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<1, 1, 1>>;
extern template struct BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<2, 2, 2>>;
extern template struct BaseFEMIntegrator::System<ParameterPack::Pack<1, 1, 1>>;
extern template struct BaseFEMIntegrator::System<ParameterPack::Pack<2, 2, 2>>;
extern template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<1, 1, 1>, ParameterPack::Pack<1, 1, 1>, 1>;
extern template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<2, 2, 2>, ParameterPack::Pack<2, 2, 2>, 1>;
extern template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<1, 1, 1>, ParameterPack::Pack<2, 2, 2>, 3>;
extern template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<2, 2, 2>, ParameterPack::Pack<2, 2, 2>, 3>;
extern template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<1, 1, 1>, ParameterPack::Pack<0, 0, 0>, 1>;
extern template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<2, 2, 2>, ParameterPack::Pack<0, 0, 0>, 1>;
} // namespace Velmora

#include "system/BaseFEMIntegrator.inl"
