// Template bodies of SplinePieces.
#pragma once

namespace Velmora
{
template <unsigned int Sig, unsigned int D> SplinePieces<Sig, D>::SplinePieces(unsigned int depth, int offset)
{
    CheckBSplineDepth(depth, MaxBSplineDepth);
    const int res = 1 << depth;
    // Free signatures write the B-spline alone; the others fold their boundary copies in.
    const SplineCellCoefficients<Degree> element(res, offset, FEMSignature<Sig>::BType);

    // unit[j][k]: the local piece L_k in the coordinate of cell offset - 1 + j, as a polynomial in x.
    PiecePolynomial<Degree> unit[Degree + 1][Degree + 1];
    for (unsigned int j = 0; j <= Degree; j++)
        for (unsigned int k = 0; k <= Degree; k++)
        {
            PiecePolynomial<Degree> local;
            if constexpr (Degree == 2)
                local = PiecePolynomial<Degree>::unitBSplinePiece(2 - static_cast<int>(k));
            else if (k == 0)
                local[1] = 1;
            else
                local[0] = 1, local[1] = -1;
            local = local.shift(static_cast<double>(j) - 1.);
            double scale = 1;
            for (unsigned int i = 0; i <= Degree; i++, scale *= res) local[i] *= scale;
            unit[j][k] = local.shift(static_cast<double>(offset) / res);
        }

    for (unsigned int j = 0; j <= Degree; j++)
    {
        const long long cell = static_cast<long long>(offset) - 1 + j;
        if (cell < 0 || cell >= res) continue;
        PiecePolynomial<Degree> &value = pieces[j][0];
        for (unsigned int k = 0; k <= Degree; k++)
            for (unsigned int i = 0; i <= Degree; i++)
                value[i] += static_cast<double>(element.cells[cell][k]) * unit[j][k][i] /
                            static_cast<double>(element.denominator);
    }
    for (unsigned int m = 1; m <= D; m++)
        for (unsigned int j = 0; j <= Degree; j++)
            for (unsigned int i = 0; i < Degree; i++) pieces[j][m][i] = pieces[j][m - 1][i + 1] * (i + 1);
}
} // namespace Velmora
