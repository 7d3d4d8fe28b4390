// Template bodies of core/Simplex.h.
#include <cmath>
#include <type_traits>

namespace Velmora
{
namespace _Simplex
{
// Cuts a simplex by the plane normal . x = offset and hands each part to `toBack` or `toFront`, in the
// order the parts are made; no temporary containers, so the rasterizer may cut from many threads cheaply.
template <typename Real, unsigned int Dim, unsigned int K, typename BackSink, typename FrontSink>
void Split(const Simplex<Real, Dim, K> &simplex, const Point<Real, Dim> &normal, Real offset, BackSink &&toBack,
           FrontSink &&toFront)
{
    Real values[K + 1];
    bool anyFront = false, anyBack = false;
    for (unsigned int k = 0; k <= K; k++)
    {
        values[k] = Point<Real, Dim>::Dot(normal, simplex[k]) - offset;
        if (values[k] > 0) anyFront = true;
        if (values[k] < 0) anyBack = true;
    }
    if (!anyFront) return toBack(simplex);
    if (!anyBack) return toFront(simplex);

    if constexpr (K > 0)
    {
        // The last edge whose end values have strictly opposite signs. Signs are compared directly: the
        // product of two tiny values underflows to 0 and would hide the crossing.
        unsigned int ci = 0, cj = 1;
        for (unsigned int i = 0; i <= K; i++)
            for (unsigned int j = i + 1; j <= K; j++)
                if ((values[i] < 0 && values[j] > 0) || (values[i] > 0 && values[j] < 0)) ci = i, cj = j;
        const Real a = values[ci] / (values[ci] - values[cj]);
        const Real b = static_cast<Real>(1.0 - static_cast<double>(a));
        const Point<Real, Dim> crossing = simplex[cj] * a + simplex[ci] * b;

        // Each end of the crossing edge is replaced by the crossing point, over the parts of the opposite
        // face.
        for (const unsigned int v : {ci, cj})
        {
            Simplex<Real, Dim, K - 1> face;
            for (unsigned int k = 0, f = 0; k <= K; k++)
                if (k != v) face[f++] = simplex[k];
            auto rebuild = [&](const Simplex<Real, Dim, K - 1> &part)
            {
                Simplex<Real, Dim, K> piece;
                for (unsigned int k = 0, f = 0; k <= K; k++) piece[k] = k == v ? crossing : part[f++];
                return piece;
            };
            Split(
                face, normal, offset, [&](const Simplex<Real, Dim, K - 1> &part) { toBack(rebuild(part)); },
                [&](const Simplex<Real, Dim, K - 1> &part) { toFront(rebuild(part)); });
        }
    }
}
} // namespace _Simplex

template <typename Real, unsigned int Dim, unsigned int K> Real Simplex<Real, Dim, K>::squaredArea() const
{
    if constexpr (K == 0)
        return Real(1);
    else
    {
        XForm<Real, K> gram;
        for (unsigned int i = 0; i < K; i++)
            for (unsigned int j = 0; j < K; j++) gram(i, j) = Point<Real, Dim>::Dot(p[i + 1] - p[0], p[j + 1] - p[0]);
        Real factorial = 1;
        for (unsigned int k = 2; k <= K; k++) factorial *= Real(k);
        return gram.determinant() / (factorial * factorial);
    }
}

template <typename Real, unsigned int Dim, unsigned int K>
void Simplex<Real, Dim, K>::split(Point<Real, Dim> normal, Real offset, std::vector<Simplex> &back,
                                  std::vector<Simplex> &front) const
{
    _Simplex::Split(
        *this, normal, offset, [&](const Simplex &s) { back.push_back(s); },
        [&](const Simplex &s) { front.push_back(s); });
}

template <typename Real, unsigned int Dim, unsigned int K>
template <unsigned int D, unsigned int KK, typename>
bool Simplex<Real, Dim, K>::intersect(Point<Real, 3> origin, Point<Real, 3> direction, Real &s,
                                      Point<Real, 3> &barycentric) const
{
    using P = Point<Real, 3>;
    const P e1 = p[1] - p[0], e2 = p[2] - p[0];
    const P n = CrossProduct(e1, e2);
    const Real den = P::Dot(n, direction);
    if (den == 0) return false;
    s = P::Dot(p[0] - origin, n) / den;
    const P h = origin + direction * s;

    // h - p0 = w1 e1 + w2 e2 through the normal equations.
    XForm<Real, 2> gram;
    gram(0, 0) = P::Dot(e1, e1);
    gram(0, 1) = gram(1, 0) = P::Dot(e1, e2);
    gram(1, 1) = P::Dot(e2, e2);
    const Point<Real, 2> w = gram.inverse() * Point<Real, 2>(P::Dot(e1, h - p[0]), P::Dot(e2, h - p[0]));
    barycentric = P(Real(1) - w[0] - w[1], w[0], w[1]);
    // A coordinate that is not a number (a numerically flat triangle) is a miss, not a hit.
    for (unsigned int k = 0; k < 3; k++)
        if (!(barycentric[k] >= 0)) return false;
    return true;
}

template <typename Real, unsigned int Dim, unsigned int K>
template <unsigned int D, unsigned int KK, typename>
bool Simplex<Real, Dim, K>::IsInterior(Point<Real, 3> point, const std::vector<Simplex> &simplices,
                                       const std::vector<Point<Real, 3>> &normals)
{
    using P = Point<Real, 3>;
    if (simplices.empty()) VELMORA_THROW("No simplices provided");
    if (normals.size() != simplices.size())
        VELMORA_THROW("Simplex and normal counts differ: ", simplices.size(), " != ", normals.size());

    // The largest piece; among equal measures the first.
    size_t target = simplices.size();
    Real maxArea = 0;
    for (size_t i = 0; i < simplices.size(); i++)
    {
        const Real area = simplices[i].squaredArea();
        if (area > maxArea) maxArea = area, target = i;
    }
    if (target == simplices.size()) VELMORA_THROW("No non-degenerate simplices provided");

    const Simplex &t = simplices[target];
    const P centroid = (t[0] + t[1] + t[2]) / Real(3);
    const P v = centroid - point;
    const Real squareLength = P::SquareNorm(v);
    if (squareLength == 0) VELMORA_THROW("point is on simplex");
    const Real length = static_cast<Real>(std::sqrt(squareLength));
    const P u = v / length;

    // The crossing nearest to the point along the line decides; the target's centroid stands until a
    // nearer crossing is found. A crossing at parameter s says inside when the step from the point to it
    // runs along that piece's normal.
    bool inside = P::Dot(u, normals[target]) * length > 0;
    Real nearest = length;
    for (size_t i = 0; i < simplices.size(); i++)
    {
        if (!(simplices[i].squaredArea() > 0)) continue;
        Real s;
        P barycentric;
        if (simplices[i].intersect(point, u, s, barycentric) && std::fabs(s) < std::fabs(nearest))
        {
            nearest = s;
            inside = P::Dot(u, normals[i]) * s > 0;
        }
    }
    return inside;
}

template <typename Real, unsigned int Dim, unsigned int K>
std::ostream &operator<<(std::ostream &stream, const Simplex<Real, Dim, K> &simplex)
{
    for (unsigned int k = 0; k <= K; k++)
    {
        if (k) stream << " , ";
        stream << simplex[k];
    }
    return stream;
}

template <typename Real, unsigned int Dim, unsigned int K, typename Index>
Simplex<Real, Dim, K> IndexedSimplicialComplex<Real, Dim, K, Index>::operator[](size_t i) const
{
    if (i >= _simplices.size()) VELMORA_THROW("Simplex index out of bounds: ", i, " >= ", _simplices.size());
    Simplex<Real, Dim, K> simplex;
    for (unsigned int k = 0; k <= K; k++)
    {
        const Index v = _simplices[i][k];
        bool negative = false;
        if constexpr (std::is_signed<Index>::value) negative = v < 0;
        if (negative || static_cast<size_t>(v) >= _vertices.size())
            VELMORA_THROW("Vertex index out of bounds: ", v, " not in [0, ", _vertices.size(), ")");
        simplex[k] = _vertices[static_cast<size_t>(v)];
    }
    return simplex;
}
} // namespace Velmora
