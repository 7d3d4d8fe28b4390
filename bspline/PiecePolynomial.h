// Fixed-degree polynomial of doubles, lowest coefficient first: p(t) = c_0 + c_1 t + ... + c_n t^n.
// A plain value type; pure operations, safe on any thread.
#pragma once

#include <cfloat>
#include <cmath>

namespace Velmora
{
template <unsigned int Degree> struct PiecePolynomial
{
    double coefficients[Degree + 1];

    PiecePolynomial()
    {
        for (unsigned int i = 0; i <= Degree; i++) coefficients[i] = 0;
    }

    double &operator[](unsigned int i) { return coefficients[i]; }
    const double &operator[](unsigned int i) const { return coefficients[i]; }

    // The value at t by Horner's rule.
    double operator()(double t) const
    {
        double v = coefficients[Degree];
        for (int i = static_cast<int>(Degree) - 1; i >= 0; i--) v = v * t + coefficients[i];
        return v;
    }

    // The product polynomial, of the summed degree.
    template <unsigned int Degree2> PiecePolynomial<Degree + Degree2> operator*(const PiecePolynomial<Degree2> &p) const
    {
        PiecePolynomial<Degree + Degree2> q;
        for (unsigned int i = 0; i <= Degree; i++)
            for (unsigned int j = 0; j <= Degree2; j++) q[i + j] += coefficients[i] * p[j];
        return q;
    }

    // q with q(t) = p(t - x): p moved by x towards larger t, by binomial expansion.
    PiecePolynomial shift(double x) const;

    // The restriction to [0, 1] of the uniform quadratic B-spline supported on [m - 2, m + 1]:
    // m = 0: (1 - t)^2 / 2, m = 1: 1/2 + t - t^2, m = 2: t^2 / 2. Degree 2 only; m is 0, 1 or 2.
    static PiecePolynomial unitBSplinePiece(int m);

    // The integral of p over [a, b]. Either end may be +/-DBL_MAX for an unbounded end.
    double integral(double a, double b) const;

    // The real solutions t of p(t) = value of a degree-2 polynomial, written to roots[0 .. count-1]; roots must
    // hold two doubles. Coefficients of magnitude <= tolerance count as zero, and so do imaginary parts: with
    // tolerance 0 a complex pair is never returned and a double root is returned twice. Roots are unsorted.
    int realRoots(double value, double *roots, double tolerance) const;
};

// --- Definitions ---

template <unsigned int Degree> PiecePolynomial<Degree> PiecePolynomial<Degree>::shift(double x) const
{
    PiecePolynomial q;
    for (unsigned int i = 0; i <= Degree; i++)
    {
        // C(i, m) (-x)^(i-m), as a running product from m = i downwards.
        double factor = 1;
        unsigned int count = 1;
        for (int m = static_cast<int>(i); m >= 0; m--, count++)
        {
            q[m] += coefficients[i] * factor;
            factor *= (m * -x) / count;
        }
    }
    return q;
}

template <unsigned int Degree> PiecePolynomial<Degree> PiecePolynomial<Degree>::unitBSplinePiece(int m)
{
    static_assert(Degree == 2, "unit B-spline pieces are quadratic");
    // The quadratic pieces integrate the linear pieces 1 - t and t.
    PiecePolynomial p;
    double s = 0;
    if (m <= 1)
    {
        // The integral of l from t to 1.
        const double l0 = m == 0 ? 1. : 0., l1 = m == 0 ? -1. : 1.;
        p[1] = -l0;
        p[2] = -l1 / 2;
        s = l0 + l1 / 2;
        p[0] = s;
        if (m < 1) return p;
    }
    // The integral of l' from 0 to t.
    const double l0 = m - 1 <= 0 ? 1. : 0., l1 = m - 1 <= 0 ? -1. : 1.;
    p[1] += l0;
    p[2] += l1 / 2;
    return p;
}

template <unsigned int Degree> double PiecePolynomial<Degree>::integral(double a, double b) const
{
    double v = (b - a) * coefficients[0];
    double pa = a, pb = b;
    for (unsigned int i = 1; i <= Degree; i++)
    {
        if (pa != DBL_MAX && pa != -DBL_MAX) pa *= a;
        if (pb != DBL_MAX && pb != -DBL_MAX) pb *= b;
        v += ((pb - pa) * coefficients[i]) / (i + 1);
    }
    return v;
}

template <unsigned int Degree>
int PiecePolynomial<Degree>::realRoots(double value, double *roots, double tolerance) const
{
    static_assert(Degree == 2, "real roots are solved for quadratics");
    const double c0 = coefficients[0] - value, c1 = coefficients[1], c2 = coefficients[2];
    double re[2], im[2];
    int candidates;
    if (std::fabs(c2) <= tolerance)
    {
        if (std::fabs(c1) <= tolerance) return 0;
        re[0] = -c0 / c1, im[0] = 0;
        candidates = 1;
    }
    else
    {
        const double disc = c1 * c1 - c0 * 4 * c2;
        const double w = c2 + c2;
        const double h = -(c1 / w);
        if (disc < 0)
        {
            re[0] = re[1] = h;
            im[0] = -std::sqrt(-disc) / w, im[1] = std::sqrt(-disc) / w;
        }
        else
        {
            re[0] = h - std::sqrt(disc) / w, re[1] = std::sqrt(disc) / w - c1 / w;
            im[0] = im[1] = 0;
        }
        candidates = 2;
    }
    int count = 0;
    for (int i = 0; i < candidates; i++)
        if (std::fabs(im[i]) <= tolerance) roots[count++] = re[i];
    return count;
}
} // namespace Velmora
