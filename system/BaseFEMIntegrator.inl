// Bodies of the integrator stencils (BaseFEMIntegrator.h). Each fill runs serially over its window through the
// window loop: before each level of the nest the update callback sets one coordinate, and the element callback
// stores one integral or weight.
#pragma once

#include "core/Window.h"

namespace Velmora
{
namespace BaseFEMIntegrator
{
namespace WindowGeometry
{
// Fills window entry (i, j, k) with value(first, second) where the window's own offsets are
// base + start + (i, j, k) and the other function's offsets are fixed; i runs along x. `WindowFirst` tells
// whether the window's function is the first argument of value.
template <unsigned int W, bool WindowFirst, unsigned int... Axes, typename Entry, typename ValueFunction>
void FillWindow(ParameterPack::Pack<Axes...>, Entry *window, const int base[], int start, const int fixed[],
                const ValueFunction &value)
{
    constexpr unsigned int Dim = sizeof...(Axes);
    int offsets[Dim];
    Window::_Loop<(Axes * 0 + W)...>::Run([&](int n, int i) { offsets[n] = base[n] + start + i; },
                                          [&](Entry &entry)
                                          {
                                              if constexpr (WindowFirst)
                                                  entry = value(offsets, fixed);
                                              else
                                                  entry = value(fixed, offsets);
                                          },
                                          window);
}

// For every child corner, z outermost, sets the child offsets to (c' + xbit, c' + ybit, c' + zbit) and calls
// fillCorner(window of the corner, child offsets); corner number xbit + 2 ybit + 4 zbit.
template <unsigned int... Axes, typename Corners, typename FillCorner>
void ForEachCorner(ParameterPack::Pack<Axes...>, int depth, Corners &corners, const FillCorner &fillCorner)
{
    constexpr unsigned int Dim = sizeof...(Axes);
    const int evenCenter = Center(depth) & ~1;
    int child[Dim];
    Window::_Loop<(Axes * 0 + 2)...>::Run([&](int n, int i) { child[Dim - 1 - n] = evenCenter + i; },
                                          [&](auto &window) { fillCorner(window, child); }, corners.windows);
}

// The offsets (v, ..., v).
template <unsigned int Dim> struct UniformOffsets
{
    int values[Dim];
    explicit UniformOffsets(int v)
    {
        for (unsigned int a = 0; a < Dim; a++) values[a] = v;
    }
};
} // namespace WindowGeometry

// --- Restriction and prolongation ---

template <unsigned int... Degrees>
void RestrictionProlongation<ParameterPack::Pack<Degrees...>>::setStencils(DownSampleStencils &stencils) const
{
    static_assert(Degree == 1 || Degree == 2, "down-sampling stencils exist for degrees 1 and 2");
    const WindowGeometry::UniformOffsets<Dim> parentBase((WindowGeometry::Center(depth) & ~1) / 2);
    WindowGeometry::ForEachCorner(
        ParameterPack::Pack<Degrees...>(), depth, stencils,
        [&](DownSampleWindow &window, const int child[])
        {
            WindowGeometry::FillWindow<DownSampleWidth, true>(
                ParameterPack::Pack<Degrees...>(), window.data, parentBase.values, DownSampleStart, child,
                [&](const int *parent, const int *c) { return prolongationWeight(parent, c); });
        });
}

template <unsigned int... Degrees>
void RestrictionProlongation<ParameterPack::Pack<Degrees...>>::_setCenterStencil(double *stencil) const
{
    static_assert(Degree == 1 || Degree == 2, "restriction stencils exist for degrees 1 and 2");
    const int parentOffset = WindowGeometry::Center(depth) / 2;
    const WindowGeometry::UniformOffsets<Dim> parent(parentOffset), childBase(2 * parentOffset);
    WindowGeometry::FillWindow<CenterWidth, false>(
        ParameterPack::Pack<Degrees...>(), stencil, childBase.values, CenterStart, parent.values,
        [&](const int *p, const int *c) { return prolongationWeight(p, c); });
}

// --- System operator ---

template <unsigned int... Degrees>
template <bool ParentChild>
void System<ParameterPack::Pack<Degrees...>>::setStencils(PCStencils &stencils) const
{
    static_assert(ParentChild, "the system offers only parent-child stencils");
    const WindowGeometry::UniformOffsets<Dim> parentBase((WindowGeometry::Center(depth) & ~1) / 2);
    WindowGeometry::ForEachCorner(
        ParameterPack::Pack<Degrees...>(), depth, stencils,
        [&](PCWindow &window, const int child[])
        {
            WindowGeometry::FillWindow<ParentChildWidth, true>(
                ParameterPack::Pack<Degrees...>(), window.data, parentBase.values, ParentChildStart, child,
                [&](const int *parent, const int *c) { return parentChildIntegral(parent, c); });
        });
}

template <unsigned int... Degrees>
void System<ParameterPack::Pack<Degrees...>>::_setCenterStencil(CCStencil &stencil) const
{
    const WindowGeometry::UniformOffsets<Dim> center(WindowGeometry::Center(depth));
    WindowGeometry::FillWindow<SameDepthWidth, false>(
        ParameterPack::Pack<Degrees...>(), stencil.data, center.values, SameDepthStart, center.values,
        [&](const int *o1, const int *o2) { return sameDepthIntegral(o1, o2); });
}

// --- Constraints ---

template <unsigned int... FEMDegrees, unsigned int... ConstraintDegrees, unsigned int CDim>
template <bool ParentChild>
void Constraint<ParameterPack::Pack<FEMDegrees...>, ParameterPack::Pack<ConstraintDegrees...>, CDim>::setStencils(
    std::conditional_t<ParentChild, PCStencils, CPStencils> &stencils) const
{
    const WindowGeometry::UniformOffsets<Dim> parentBase((WindowGeometry::Center(depth) & ~1) / 2);
    if constexpr (ParentChild)
        WindowGeometry::ForEachCorner(ParameterPack::Pack<FEMDegrees...>(), depth, stencils,
                                      [&](PCWindow &window, const int child[])
                                      {
                                          WindowGeometry::FillWindow<ParentChildWidth, true>(
                                              ParameterPack::Pack<FEMDegrees...>(), window.data, parentBase.values,
                                              ParentChildStart, child,
                                              [&](const int *femParent, const int *constraintChild)
                                              { return parentChildIntegral(femParent, constraintChild); });
                                      });
    else
        WindowGeometry::ForEachCorner(ParameterPack::Pack<FEMDegrees...>(), depth, stencils,
                                      [&](CPWindow &window, const int child[])
                                      {
                                          WindowGeometry::FillWindow<ChildParentWidth, false>(
                                              ParameterPack::Pack<FEMDegrees...>(), window.data, parentBase.values,
                                              ChildParentStart, child,
                                              [&](const int *femChild, const int *constraintParent)
                                              { return childParentIntegral(femChild, constraintParent); });
                                      });
}

template <unsigned int... FEMDegrees, unsigned int... ConstraintDegrees, unsigned int CDim>
void Constraint<ParameterPack::Pack<FEMDegrees...>, ParameterPack::Pack<ConstraintDegrees...>, CDim>::_setCenterStencil(
    CCStencil &stencil) const
{
    const WindowGeometry::UniformOffsets<Dim> center(WindowGeometry::Center(depth));
    WindowGeometry::FillWindow<SameDepthWidth, false>(
        ParameterPack::Pack<FEMDegrees...>(), stencil.data, center.values, SameDepthStart, center.values,
        [&](const int *o1, const int *o2) { return sameDepthIntegral(o1, o2); });
}
} // namespace BaseFEMIntegrator
} // namespace Velmora
