// Template bodies of the integral tables.
#pragma once

namespace Velmora
{
template <unsigned int Sig1, unsigned int D1, unsigned int Sig2, unsigned int D2, bool ParentChild>
template <unsigned int Order1, unsigned int Order2>
void _BSplineIntegralTable<Sig1, D1, Sig2, D2, ParentChild>::_setBlock()
{
    double *block = values + (Order1 * (D2 + 1) + Order2) * Classes * WindowSize;
    for (int c = 0; c < Classes; c++)
    {
        // Representatives and partners that are not valid at a shallow depth are computed all the same; value()
        // never reads them.
        const int r = Representative(depth, c);
        for (int w = WindowBegin; w <= WindowEnd; w++)
            block[c * WindowSize + (w - WindowBegin)] =
                ParentChild
                    ? BSplineProductIntegral::integrate<Sig1, Order1, Sig2, Order2>(depth, r, depth + 1, 2 * r + w)
                    : BSplineProductIntegral::integrate<Sig1, Order1, Sig2, Order2>(depth, r, depth, r + w);
    }
}

template <unsigned int Sig1, unsigned int D1, unsigned int Sig2, unsigned int D2, bool ParentChild>
void _BSplineIntegralTable<Sig1, D1, Sig2, D2, ParentChild>::set(int newDepth)
{
    CheckBSplineDepth(newDepth, ParentChild ? MaxBSplineDepth - 1 : MaxBSplineDepth);
    depth = newDepth;
    _setBlock<0, 0>();
    if constexpr (D2 == 1) _setBlock<0, 1>();
    if constexpr (D1 == 1) _setBlock<1, 0>();
    if constexpr (D1 == 1 && D2 == 1) _setBlock<1, 1>();
}
} // namespace Velmora
