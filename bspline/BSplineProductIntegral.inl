// Template bodies of BSplineProductIntegral.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace Velmora
{
namespace BSplineProductIntegralDetail
{
// Local piece L_k of a degree: degree 0: 1; degree 1: t, 1 - t; degree 2: t^2/2, 1/2 + t - t^2, (1 - t)^2/2.
template <unsigned int Degree> PiecePolynomial<Degree> LocalPiece(unsigned int k)
{
    PiecePolynomial<Degree> p;
    if constexpr (Degree == 0)
        p[0] = 1;
    else if constexpr (Degree == 1)
    {
        if (k == 0)
            p[1] = 1;
        else
            p[0] = 1, p[1] = -1;
    }
    else
        p = PiecePolynomial<2>::unitBSplinePiece(2 - static_cast<int>(k));
    return p;
}

// The element differentiated D times in its local coordinate.
template <unsigned int D, unsigned int Degree>
SplineCellCoefficients<Degree - D> Differentiate(const SplineCellCoefficients<Degree> &e)
{
    if constexpr (D == 0)
        return e;
    else
    {
        SplineCellCoefficients<Degree - 1> d;
        e.differentiate(d);
        return Differentiate<D - 1>(d);
    }
}

// The first and one past the last cell with a non-zero entry; first == end when there is none.
template <unsigned int Degree> void SupportRange(const SplineCellCoefficients<Degree> &e, int &first, int &end)
{
    first = end = 0;
    bool found = false;
    for (int i = 0; i < e.size(); i++)
    {
        bool nonZero = false;
        for (int v : e.cells[i]) nonZero |= v != 0;
        if (!nonZero) continue;
        if (!found) first = i, found = true;
        end = i + 1;
    }
}
} // namespace BSplineProductIntegralDetail

template <unsigned int P, unsigned int Q> void BSplineProductIntegral::unitCellProducts(double *table)
{
    using BSplineProductIntegralDetail::LocalPiece;
    for (unsigned int k = 0; k <= P; k++)
        for (unsigned int l = 0; l <= Q; l++)
        {
            const PiecePolynomial<P + Q> product = LocalPiece<P>(k) * LocalPiece<Q>(l);
            double integral = 0;
            if constexpr (P + Q == 2 || P + Q == 3)
                integral = product.integral(0, 1);
            else
                for (unsigned int j = 0; j <= P + Q; j++) integral += product[j] / (j + 1);
            table[k * (Q + 1) + l] = integral;
        }
}

template <unsigned int Sig> bool BSplineProductIntegral::_IsInterior(int depth, int offset)
{
    const int res = 1 << depth;
    constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
    if constexpr (Degree == 0)
        return offset >= 0 && offset < res;
    else if constexpr (Degree == 1)
        return offset - 1 >= 0 && offset < res;
    else
        return offset - 1 >= 0 && offset < res - 1;
}

template <unsigned int CoarseDegree, unsigned int FineDegree>
void BSplineProductIntegral::_window(int delta, int coarseOffset, int fineOffset,
                                     SplineCellCoefficients<CoarseDegree> &coarse,
                                     SplineCellCoefficients<FineDegree> &fine)
{
    // The coarse function at offset 1 of its own cells (the box on its one cell), refined to the fine depth.
    coarse.cells.assign(CoarseDegree + 1, {});
    coarse.denominator = 1;
    for (unsigned int k = 0; k <= CoarseDegree; k++) coarse.cells[k][k] = 1;
    for (int i = 0; i < delta; i++)
    {
        SplineCellCoefficients<CoarseDegree> finer;
        coarse.refine(finer);
        coarse = std::move(finer);
    }
    // The window starts one coarse cell left of a B-spline's offset, at the box's own cell.
    const long long windowStart = (static_cast<long long>(coarseOffset) - (CoarseDegree == 0 ? 0 : 1)) * (1LL << delta);
    const long long first = fineOffset - windowStart - (FineDegree == 0 ? 0 : 1);
    fine.cells.assign(coarse.cells.size(), {});
    fine.denominator = 1;
    for (unsigned int k = 0; k <= FineDegree; k++)
    {
        const long long i = first + k;
        if (i >= 0 && i < fine.size()) fine.cells[i][k] = 1;
    }
}

template <unsigned int Degree1, unsigned int D1, unsigned int Degree2, unsigned int D2>
double BSplineProductIntegral::_integrate(const SplineCellCoefficients<Degree1> &e1,
                                          const SplineCellCoefficients<Degree2> &e2, int res)
{
    using namespace BSplineProductIntegralDetail;
    int first1, end1, first2, end2;
    SupportRange(e1, first1, end1), SupportRange(e2, first2, end2);
    if (first1 == end1 || first2 == end2 || first1 >= end2 || first2 >= end1) return 0.;

    constexpr unsigned int P = Degree1 - D1, Q = Degree2 - D2;
    const SplineCellCoefficients<P> d1 = Differentiate<D1>(e1);
    const SplineCellCoefficients<Q> d2 = Differentiate<D2>(e2);
    int acc[P + 1][Q + 1] = {};
    for (int i = std::max(first1, first2); i < std::min(end1, end2); i++)
        for (unsigned int k = 0; k <= P; k++)
            for (unsigned int l = 0; l <= Q; l++) acc[k][l] += d1.cells[i][k] * d2.cells[i][l];

    double sum = 0;
    if constexpr (P == 0 && Q == 0)
        sum = acc[0][0];
    else
    {
        double table[(P + 1) * (Q + 1)];
        unitCellProducts<P, Q>(table);
        for (unsigned int k = 0; k <= P; k++)
            for (unsigned int l = 0; l <= Q; l++) sum += acc[k][l] * table[k * (Q + 1) + l];
    }
    // One factor res per x-derivative (chain rule) and one 1/res for the cell width.
    double result = sum / d1.denominator / d2.denominator;
    if constexpr (D1 + D2 == 2)
        result *= res;
    else if constexpr (D1 + D2 == 0)
        result /= res;
    return result;
}

template <unsigned int Sig1, unsigned int D1, unsigned int Sig2, unsigned int D2>
double BSplineProductIntegral::_windowIntegral(int depth1, int off1, int depth2, int off2)
{
    constexpr unsigned int N1 = FEMSignature<Sig1>::Degree, N2 = FEMSignature<Sig2>::Degree;
    const int maxDepth = std::max(depth1, depth2);
    SplineCellCoefficients<N1> e1;
    SplineCellCoefficients<N2> e2;
    // At equal depths the second function is the coarse one.
    if (depth1 < depth2)
        _window(depth2 - depth1, off1, off2, e1, e2);
    else
        _window(depth1 - depth2, off2, off1, e2, e1);
    return _integrate<N1, D1, N2, D2>(e1, e2, 1 << maxDepth);
}

template <unsigned int Sig1, unsigned int D1, unsigned int Sig2, unsigned int D2>
double BSplineProductIntegral::_boundaryIntegral(int depth1, int off1, int depth2, int off2)
{
    constexpr unsigned int N1 = FEMSignature<Sig1>::Degree, N2 = FEMSignature<Sig2>::Degree;
    const int maxDepth = std::max(depth1, depth2);
    SplineCellCoefficients<N1> e1(1 << depth1, off1, FEMSignature<Sig1>::BType);
    SplineCellCoefficients<N2> e2(1 << depth2, off2, FEMSignature<Sig2>::BType);
    for (int d = depth1; d < maxDepth; d++)
    {
        SplineCellCoefficients<N1> finer;
        e1.refine(finer);
        e1 = std::move(finer);
    }
    for (int d = depth2; d < maxDepth; d++)
    {
        SplineCellCoefficients<N2> finer;
        e2.refine(finer);
        e2 = std::move(finer);
    }
    return _integrate<N1, D1, N2, D2>(e1, e2, 1 << maxDepth);
}

template <unsigned int Sig1, unsigned int D1, unsigned int Sig2, unsigned int D2>
double BSplineProductIntegral::integrate(int depth1, int off1, int depth2, int off2)
{
    static_assert(D1 <= FEMSignature<Sig1>::Degree && D2 <= FEMSignature<Sig2>::Degree,
                  "derivatives above the degree are not integrated");
    CheckBSplineDepth(depth1, MaxBSplineDepth), CheckBSplineDepth(depth2, MaxBSplineDepth);
    // Denominators grow by 2^degree per level of difference and the sums are 32-bit.
    assert(std::abs(depth1 - depth2) <= 4);
    if (_IsInterior<Sig1>(depth1, off1) && _IsInterior<Sig2>(depth2, off2))
        return _windowIntegral<Sig1, D1, Sig2, D2>(depth1, off1, depth2, off2);
    return _boundaryIntegral<Sig1, D1, Sig2, D2>(depth1, off1, depth2, off2);
}
} // namespace Velmora
