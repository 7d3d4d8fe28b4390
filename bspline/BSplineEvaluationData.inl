// Template bodies of BSplineEvaluationData.
#pragma once

#include <cmath>

namespace Velmora
{
template <unsigned int Sig>
double BSplineEvaluationData<Sig>::splineValue(unsigned int depth, int offset, double x, int derivative)
{
    static_assert(Degree == 1 || Degree == 2, "point values exist for the signatures 3 to 8");
    // Also rejects NaN.
    if (!(x >= 0 && x <= 1)) return 0.;
    CheckBSplineDepth(depth, MaxBSplineDepth);
    const int res = 1 << depth;
    if (!FEMSignature<Sig>::IsValidOffset(static_cast<int>(depth), offset)) return 0.;
    int cell = static_cast<int>(std::floor(res * x));
    if (cell > res - 1) cell = res - 1;
    if (cell < 0) cell = 0;
    const long long j = static_cast<long long>(cell) - offset + 1;
    if (j < 0 || j > static_cast<long long>(Degree)) return 0.;
    if (static_cast<unsigned int>(derivative) > Degree) return 0.;
    const SplinePieces<Sig, Degree> pieces(depth, offset);
    return pieces.pieces[j][derivative](x);
}

template <unsigned int Sig>
int *BSplineEvaluationData<Sig>::upSampleWeights(unsigned int depth, int offset, int *weights)
{
    static_assert(Sig == 4 || Sig == 5 || Sig == 7 || Sig == 8, "folded two-scale weights of the boundary signatures");
    CheckBSplineDepth(depth, MaxBSplineDepth - 1);
    const long long res = 1ll << depth;
    const long long period = 2 * res;
    long long p = offset % period;
    if (p < 0) p += period;
    for (unsigned int k = 0; k <= Degree + 1; k++) weights[k] = 0;
    if constexpr (Degree == 1)
    {
        static const int binomial[] = {1, 2, 1};
        const bool mirrored = p > res;
        const long long f = mirrored ? period - p : p;
        for (int k = 0; k < 3; k++)
        {
            const long long c = 2 * f - 1 + k;
            if (c < 0 || c > 2 * res) continue;
            weights[k] += (BType == BOUNDARY_DIRICHLET && mirrored) ? -binomial[k] : binomial[k];
        }
    }
    else
    {
        static const int binomial[] = {1, 3, 3, 1};
        const bool mirrored = p >= res;
        const long long f = mirrored ? period - 1 - p : p;
        const long long childPeriod = 4 * res;
        for (int k = 0; k < 4; k++)
        {
            long long c = (2 * f - 1 + k) % childPeriod;
            if (c < 0) c += childPeriod;
            const bool childMirrored = c >= 2 * res;
            const long long q = childMirrored ? childPeriod - 1 - c : c;
            const int sign = (BType == BOUNDARY_DIRICHLET && mirrored != childMirrored) ? -1 : 1;
            // The folded parent lies in [0, res), so its children fold onto its own window.
            const long long position = q - (2 * f - 1);
            if (position >= 0 && position <= 3) weights[position] += binomial[k] * sign;
        }
    }
    return weights;
}

template <unsigned int Sig>
template <unsigned int D, bool Corner, bool Child>
void BSplineEvaluationData<Sig>::_SampleEvaluator<D, Corner, Child>::set(int newDepth)
{
    CheckBSplineDepth(newDepth, Child ? MaxBSplineDepth - 1 : MaxBSplineDepth);
    depth = newDepth;
    const int res = 1 << depth;
    const double sampleRes = Child ? 2. * res : static_cast<double>(res);
    // Degree-1 first derivatives jump at every corner: store the mean of the slopes on both sides.
    const bool averaged = Degree == 1 && Corner;
    const double halfWidth = 0.5 / sampleRes;
    const unsigned int d = static_cast<unsigned int>(depth);
    for (int k = 0; k < Cases; k++)
    {
        const int o = CaseRepresentative(res, k);
        for (int w = WindowBegin; w <= WindowEnd; w++)
        {
            const int position = (Child ? 2 * o : o) + w;
            const double x = Corner ? position / sampleRes : (position + 0.5) / sampleRes;
            const int i = w - WindowBegin;
            table[0][k][i] = splineValue(d, o, x, 0);
            if constexpr (D == 1)
            {
                if (!averaged)
                    table[1][k][i] = splineValue(d, o, x, 1);
                else if (w == WindowBegin)
                    table[1][k][i] = 0.5 * splineValue(d, o, x + halfWidth, 1);
                else if (w == WindowEnd)
                    table[1][k][i] = 0.5 * splineValue(d, o, x - halfWidth, 1);
                else
                    table[1][k][i] = 0.5 * (splineValue(d, o, x - halfWidth, 1) + splineValue(d, o, x + halfWidth, 1));
            }
        }
    }
}

template <unsigned int Sig> void BSplineEvaluationData<Sig>::UpSampleEvaluator::set(int newDepth)
{
    CheckBSplineDepth(newDepth, MaxBSplineDepth - 1);
    depth = newDepth;
    const int res = 1 << depth;
    for (int k = 0; k < Cases; k++)
    {
        double *row = table[k];
        if constexpr (Sig == 0)
            row[0] = row[1] = 1.;
        else if constexpr (Sig == 3)
            row[0] = 0.5, row[1] = 1., row[2] = 0.5;
        else if constexpr (Sig == 6)
            row[0] = 0.25, row[1] = 0.75, row[2] = 0.75, row[3] = 0.25;
        else
        {
            int weights[Degree + 2];
            upSampleWeights(static_cast<unsigned int>(depth), CaseRepresentative(res, k), weights);
            for (unsigned int i = 0; i < Degree + 2; i++) row[i] = weights[i] * (Degree == 1 ? 0.5 : 0.25);
        }
    }
}
} // namespace Velmora
