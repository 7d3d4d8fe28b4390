// The simplifier's tables: loading and reading, quadrics, collapse errors and targets, the rejection test, the
// bookkeeping after a collapse, the rebuild of the runs and the compaction.
#include "modules/simplify/Simplifier.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#endif

// The functions that carry the arithmetic of the passes are built twice, for processors with AVX2 and for the
// rest, and the loader picks one. Both do the same IEEE operations in the same order (no contraction into fused
// multiply-adds, no reassociation), so their results are bit for bit the same; the wider instruction set only
// takes fewer instructions (three-operand forms, wider moves).
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__)
#define WideArithmetic __attribute__((target_clones("avx2", "default")))
#else
#define WideArithmetic
#endif

namespace Velmora
{
namespace
{
constexpr size_t LargePage = size_t(1) << 21;
constexpr size_t SmallPage = 4096;
constexpr size_t WholeSmallPages(size_t bytes) { return (bytes + SmallPage - 1) & ~(SmallPage - 1); }
} // namespace

void *AllocateLargeTable(size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= LargePage)
    {
        // Mapped with a block of slack, then cut to the boundary and to the pages asked for.
        const size_t used = WholeSmallPages(bytes);
        void *mapped = mmap(nullptr, used + LargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        const uintptr_t begin = reinterpret_cast<uintptr_t>(mapped);
        const uintptr_t aligned = (begin + LargePage - 1) & ~(LargePage - 1);
        if (aligned > begin) munmap(mapped, aligned - begin);
        const uintptr_t end = begin + used + LargePage;
        if (end > aligned + used) munmap(reinterpret_cast<void *>(aligned + used), end - (aligned + used));
        // Only the blocks that lie wholly inside the table: a large page behind its end would be resident in full
        // as soon as the table grows into it.
        madvise(reinterpret_cast<void *>(aligned), bytes & ~(LargePage - 1), MADV_HUGEPAGE);
        return reinterpret_cast<void *>(aligned);
    }
#endif
    return ::operator new(bytes);
}

void FreeLargeTable(void *data, size_t bytes) noexcept
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= LargePage)
    {
        munmap(data, WholeSmallPages(bytes));
        return;
    }
#endif
    ::operator delete(data);
}

namespace
{
inline void Subtract(const double a[3], const double b[3], double out[3])
{
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

inline double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline void Cross(const double a[3], const double b[3], double out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Divides by the Euclidean length with no guard: a zero vector becomes NaN, which rejects nothing later.
inline void Normalize(double v[3])
{
    const double length = std::sqrt(Dot(v, v));
    v[0] /= length;
    v[1] /= length;
    v[2] /= length;
}

// The rejection test of a triangle around a moving vertex compares, with d1 and d2 the unit vectors from the
// target to the other two corners, |d1 . d2| with the first bound (a sliver) and the unit normal of d1 x d2 with
// the triangle's normal against the second (turned too far or flipped).
constexpr double SliverCosine = 0.999;
constexpr double TurnCosine = 0.2;

enum class Turn
{
    Sliver,
    Turned,
    Kept,
    Undecided
};

// The outcome of the rejection test from the unnormalised vectors a and b, without roots or divisions: the squared
// cosine (a . b)^2 / (|a|^2 |b|^2) and the sign and square of (a x b) . n against |a x b|^2, each compared with a
// relative margin far above the rounding of this and of the normalised computation (a few units in the last
// place; a non-sliver keeps |a x b| >= 0.04 |a| |b|, so no cancellation grows it). Undecided inside the margin,
// when a length lies outside the range where no product under- or overflows, and for NaN: then the normalised
// computation decides, so the outcome is always that of the normalised computation.
inline Turn QuickTurn(const double a[3], const double b[3], const double n[3])
{
    constexpr double Margin = 1e-9;
    const double aa = Dot(a, a);
    const double bb = Dot(b, b);
    if (!(aa >= 1e-100 && aa <= 1e100 && bb >= 1e-100 && bb <= 1e100)) return Turn::Undecided;
    const double ab = Dot(a, b);
    const double sliver = SliverCosine * SliverCosine * aa * bb;
    if (ab * ab > sliver * (1 + Margin)) return Turn::Sliver;
    if (!(ab * ab < sliver * (1 - Margin))) return Turn::Undecided;
    double c[3];
    Cross(a, b, c);
    const double x = Dot(c, n);
    if (x < 0) return Turn::Turned;
    const double turn = TurnCosine * TurnCosine * Dot(c, c);
    if (x * x < turn * (1 - Margin)) return Turn::Turned;
    if (x * x > turn * (1 + Margin)) return Turn::Kept;
    return Turn::Undecided;
}

// Both cache lines of a quadric.
inline void PrefetchQuadric(const Simplifier::SymmetricMatrix *q)
{
    __builtin_prefetch(q->m);
    __builtin_prefetch(q->m + 9);
}

// The corner after and the corner before corner s of a triangle: a table read is cheaper than the remainder of a
// division by 3 on the hot paths.
constexpr int32_t Next[3] = {1, 2, 0};
constexpr int32_t Previous[3] = {2, 0, 1};

// Reserves room for `count` records and asks for large pages behind the whole 2 MiB blocks of it, before any page
// is touched: the passes read the tables at random, and with small pages most of those reads also miss the address
// translation cache. A hint only; nothing depends on it being taken.
template <typename T> void ReserveLargePages(std::vector<T> &table, size_t count)
{
    table.reserve(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t Large = uintptr_t(1) << 21;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(table.data()) + Large - 1) & ~(Large - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(table.data()) + count * sizeof(T)) & ~(Large - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// Four doubles operated on lane by lane, each lane with the IEEE operation of its scalar.
typedef double Lanes __attribute__((vector_size(32)));
typedef int64_t LaneIndices __attribute__((vector_size(32)));

typedef double Pair __attribute__((vector_size(16)));

// columns[c][l] = rows[l][c]: four vectors of four turned into four, lane by lane.
__attribute__((always_inline)) inline void TransposeLanes(const Lanes rows[4], Lanes columns[4])
{
    const LaneIndices low = {0, 4, 2, 6}, high = {1, 5, 3, 7}, front = {0, 1, 4, 5}, back = {2, 3, 6, 7};
    const Lanes t0 = __builtin_shuffle(rows[0], rows[1], low);
    const Lanes t1 = __builtin_shuffle(rows[0], rows[1], high);
    const Lanes t2 = __builtin_shuffle(rows[2], rows[3], low);
    const Lanes t3 = __builtin_shuffle(rows[2], rows[3], high);
    columns[0] = __builtin_shuffle(t0, t2, front);
    columns[1] = __builtin_shuffle(t1, t3, front);
    columns[2] = __builtin_shuffle(t0, t2, back);
    columns[3] = __builtin_shuffle(t1, t3, back);
}

// vertexError lane by lane, with its operations in its order.
__attribute__((always_inline)) inline void QuadricError(const Lanes m[10], const Lanes &x, const Lanes &y,
                                                        const Lanes &z, Lanes &out)
{
    out = m[0] * x * x + 2.0 * m[1] * x * y + 2.0 * m[2] * x * z + 2.0 * m[3] * x + m[4] * y * y + 2.0 * m[5] * y * z +
          2.0 * m[6] * y + m[7] * z * z + 2.0 * m[8] * z + m[9];
}

// out = a where the mask is set, else b, bit for bit.
__attribute__((always_inline)) inline void Select(const LaneIndices &mask, const Lanes &a, const Lanes &b, Lanes &out)
{
    out =
        reinterpret_cast<Lanes>((reinterpret_cast<LaneIndices>(a) & mask) | (reinterpret_cast<LaneIndices>(b) & ~mask));
}

// SymmetricMatrix::det lane by lane, with its operations in its order.
__attribute__((always_inline)) inline void Determinant(const Lanes m[10], int a11, int a12, int a13, int a21, int a22,
                                                       int a23, int a31, int a32, int a33, Lanes &out)
{
    out = m[a11] * m[a22] * m[a33] + m[a13] * m[a21] * m[a32] + m[a12] * m[a23] * m[a31] - m[a13] * m[a22] * m[a31] -
          m[a11] * m[a23] * m[a32] - m[a12] * m[a21] * m[a33];
}

// How many vertices ahead the moves between the loaded and the pass's numbering ask for the records they reach
// at random: enough misses in flight to keep the memory busy.
constexpr size_t RenumberAhead = 16;

inline double Fmin(double x, double y) { return Simplifier::MinOf(x, y); }

// out = Fmin(x, y) lane by lane.
__attribute__((always_inline)) inline void FminLanes(const Lanes &x, const Lanes &y, Lanes &out)
{
    Lanes smaller;
    Select(y < x, y, x, smaller);
    Select(x != x, y, smaller, out);
}
} // namespace

// Starts the loads of the records that the trial of a collapse reads around `v`: the triangles of its run. The
// entries are independent, and on a large mesh the misses cost more than the arithmetic.
void Simplifier::prefetchRun(int32_t v) const
{
    const Ref *run = refs.data() + runStarts[v];
    const int32_t count = vertices[v].tcount;
    for (int32_t k = 0; k < count; k++) __builtin_prefetch(triangles.data() + run[k].tid);
}

void Simplifier::prefetchCorners(int32_t v) const
{
    const Ref *run = refs.data() + runStarts[v];
    const int32_t count = vertices[v].tcount;
    for (int32_t k = 0; k < count && k < 2; k++)
    {
        const int32_t *corners = triangles[run[k].tid].v;
        __builtin_prefetch(vertices.data() + corners[Next[run[k].tvertex]]);
        __builtin_prefetch(vertices.data() + corners[Previous[run[k].tvertex]]);
    }
}

// --- Loading and reading ---

void Simplifier::setMeshFromExternal(const StridedRows<double> &vertexRows, const StridedRows<int32_t> &faceRows)
{
    // Free the old tables before the new ones are allocated, so that the peak holds one mesh only.
    const auto release = [this]
    {
        vertices = std::vector<Vertex>();
        runStarts = std::vector<int64_t>();
        quadrics = std::vector<SymmetricMatrix>();
        triangles = std::vector<Triangle>();
        _innerOf = std::vector<int32_t>();
    };
    release();
    try
    {
        ReserveLargePages(vertices, vertexRows.count);
        ReserveLargePages(runStarts, vertexRows.count);
        ReserveLargePages(quadrics, vertexRows.count);
        ReserveLargePages(triangles, faceRows.count);
        vertices.resize(vertexRows.count);
        runStarts.resize(vertexRows.count);
        quadrics.resize(vertexRows.count);
        triangles.resize(faceRows.count);
    }
    catch (...)
    {
        release();
        throw;
    }
    for (size_t i = 0; i < vertexRows.count; i++)
    {
        Vertex &v = vertices[i];
        for (int c = 0; c < 3; c++) v.p[c] = vertexRows(i, c);
        quadrics[i] = SymmetricMatrix::Zero();
        runStarts[i] = 0;
        v.tcount = 0;
        v.border = 0;
    }
    for (size_t i = 0; i < faceRows.count; i++)
    {
        Triangle &t = triangles[i];
        for (int c = 0; c < 3; c++)
        {
            t.v[c] = faceRows(i, c);
            t.n[c] = 0;
            t.err[c] = 0;
        }
        t.deleted = 0;
        t.dirty = 0;
    }
}

size_t Simplifier::findInvalidFaceRow(const StridedRows<int32_t> &faceRows, size_t vertexCount)
{
    for (size_t i = 0; i < faceRows.count; i++)
        for (int c = 0; c < 3; c++)
        {
            const int32_t index = faceRows(i, c);
            if (index < 0 || static_cast<size_t>(index) >= vertexCount) return i;
        }
    return faceRows.count;
}

void Simplifier::getVertices(double *out) const
{
    for (const Vertex &v : vertices)
        for (int c = 0; c < 3; c++) *out++ = v.p[c];
}

void Simplifier::getFaces(int32_t *out) const
{
    for (const Triangle &t : triangles)
        for (int c = 0; c < 3; c++) *out++ = t.v[c];
}

void Simplifier::getNormals(double *out) const
{
    for (const Triangle &t : triangles)
        for (int c = 0; c < 3; c++) *out++ = t.n[c];
}

// --- Quadrics and collapses ---

namespace
{
// calculateError, and the target alone when WithSolvedError is false: then the error of a solved target is not
// computed, and 0 is returned in its place.
template <bool WithSolvedError>
__attribute__((always_inline)) inline double Collapse(const Simplifier &s, int32_t i, int32_t j, double p[3])
{
    const Simplifier::Vertex &vi = s.vertices[i];
    const Simplifier::Vertex &vj = s.vertices[j];
    const Simplifier::SymmetricMatrix q = s.quadrics[i] + s.quadrics[j];
    const bool bothOnBorder = (vi.border & vj.border) != 0;
    // The determinant of the upper 3x3 block and the three of Cramer's rule side by side, one per lane: each lane
    // does the operations of SymmetricMatrix::det in its order, so every value is bit for bit that of det().
    const double *m = q.m;
    const Lanes a11 = {m[0], m[1], m[0], m[0]}, a12 = {m[1], m[2], m[2], m[1]}, a13 = {m[2], m[3], m[3], m[3]};
    const Lanes a21 = {m[1], m[4], m[1], m[1]}, a22 = {m[4], m[5], m[5], m[4]}, a23 = {m[5], m[6], m[6], m[6]};
    const Lanes a31 = {m[2], m[5], m[2], m[2]}, a32 = {m[5], m[7], m[7], m[5]}, a33 = {m[7], m[8], m[8], m[8]};
    const Lanes dets =
        a11 * a22 * a33 + a13 * a21 * a32 + a12 * a23 * a31 - a13 * a22 * a31 - a11 * a23 * a32 - a12 * a21 * a33;
    const double det = dets[0];
    if (det != 0 && !bothOnBorder)
    {
        // The point where the gradient of q vanishes. One division: -1 / det is exactly -(1 / det).
        const double inverse = 1 / det;
        p[0] = -inverse * dets[1];
        p[1] = inverse * dets[2];
        p[2] = -inverse * dets[3];
        return WithSolvedError ? Simplifier::vertexError(q, p[0], p[1], p[2]) : 0;
    }
    const double *p1 = vi.p;
    const double *p2 = vj.p;
    const double pm[3] = {(p1[0] + p2[0]) * 0.5, (p1[1] + p2[1]) * 0.5, (p1[2] + p2[2]) * 0.5};
    const double e1 = Simplifier::vertexError(q, p1[0], p1[1], p1[2]);
    const double e2 = Simplifier::vertexError(q, p2[0], p2[1], p2[2]);
    const double em = Simplifier::vertexError(q, pm[0], pm[1], pm[2]);
    const double error = Fmin(e1, Fmin(e2, em));
    // A later match overwrites an earlier one: on ties the midpoint wins over p2, and p2 over p1.
    const double *candidates[3] = {p1, p2, pm};
    const double errors[3] = {e1, e2, em};
    for (int k = 0; k < 3; k++)
        if (errors[k] == error)
            for (int c = 0; c < 3; c++) p[c] = candidates[k][c];
    return error;
}
} // namespace

WideArithmetic double Simplifier::calculateError(int32_t i, int32_t j, double p[3]) const
{
    return Collapse<true>(*this, i, j, p);
}

WideArithmetic void Simplifier::_collapseTarget(int32_t i, int32_t j, double p[3]) const
{
    Collapse<false>(*this, i, j, p);
}

WideArithmetic bool Simplifier::isFlipped(const double target[3], int32_t other, int32_t vertex,
                                          std::vector<int32_t> &marks) const
{
    const int32_t count = vertices[vertex].tcount;
    assert(marks.size() >= static_cast<size_t>(count));
    const Ref *run = refs.data() + runStarts[vertex];
    for (int32_t k = 0; k < count; k++)
    {
        if (k + 2 < count)
        {
            // The corner positions two entries ahead; their triangle is on its way since prefetchRun.
            const Ref ahead = run[k + 2];
            const int32_t *corners = triangles[ahead.tid].v;
            __builtin_prefetch(vertices.data() + corners[Next[ahead.tvertex]]);
            __builtin_prefetch(vertices.data() + corners[Previous[ahead.tvertex]]);
        }
        const Ref r = run[k];
        const Triangle &t = triangles[r.tid];
        if (t.deleted) continue;
        const int32_t s = r.tvertex;
        const int32_t id1 = t.v[Next[s]];
        const int32_t id2 = t.v[Previous[s]];
        if (id1 == other || id2 == other)
        {
            // The triangle holds the collapsing edge and vanishes.
            marks[k] = 1;
            continue;
        }
        // The collapse, if it comes, needs the quadrics of these corners.
        PrefetchQuadric(quadrics.data() + id1);
        PrefetchQuadric(quadrics.data() + id2);
        double d1[3], d2[3];
        Subtract(vertices[id1].p, target, d1);
        Subtract(vertices[id2].p, target, d2);
        const double *n = t.n;
        const Turn quick = QuickTurn(d1, d2, n);
        if (quick == Turn::Sliver) return true;
        if (quick == Turn::Undecided)
        {
            Normalize(d1);
            Normalize(d2);
            if (std::fabs(Dot(d1, d2)) > SliverCosine) return true; // would become a sliver
            double nn[3];
            Cross(d1, d2, nn);
            Normalize(nn);
            marks[k] = 0;
            if (Dot(nn, n) < TurnCosine) return true; // would turn too far or flip
            continue;
        }
        marks[k] = 0;
        if (quick == Turn::Turned) return true;
    }
    return false;
}

inline int32_t Simplifier::_keptEdge(int32_t kept, int32_t other)
{
    KeptEdges &table = _keptEdges;
    unsigned slot = (static_cast<uint32_t>(other) * 2654435761u) >> 26;
    for (;; slot = (slot + 1) % KeptEdgeSlots)
    {
        if (table.other[slot] == other) return table.index[slot];
        if (table.other[slot] < 0) break;
    }
    const int32_t index = static_cast<int32_t>(_edgeFirst.size());
    _edgeFirst.push_back(kept);
    _edgeSecond.push_back(other);
    if (table.used < MaxKeptEdges)
    {
        table.other[slot] = other;
        table.index[slot] = index;
        table.used++;
    }
    return index;
}

// Four edges side by side, one per vector lane: each lane does the operations of the scalar calculateError in its
// order, so that every error is bit for bit the one calculateError returns.
WideArithmetic void Simplifier::_listedEdgeErrors()
{
    const size_t n = _edgeFirst.size();
    // Whole groups of four are stored; the last group may run past the listed edges.
    _edgeResults.resize((n + 3) & ~size_t(3));
    const SymmetricMatrix *q = quadrics.data();
    const Vertex *vertex = vertices.data();
    for (size_t k = 0; k < n; k += 4)
    {
        // A short last group repeats its last edge.
        int32_t first[4], second[4];
        for (size_t l = 0; l < 4; l++)
        {
            const size_t at = k + l < n ? k + l : n - 1;
            first[l] = _edgeFirst[at];
            second[l] = _edgeSecond[at];
        }
        // The summed quadric of each edge in three overlapping rows of four (m0-m3, m4-m7, m6-m9), then turned so
        // that each vector holds one element of the four sums.
        constexpr int Offset[3] = {0, 4, 6};
        Lanes rows[3][4];
        for (int l = 0; l < 4; l++)
            for (int r = 0; r < 3; r++)
            {
                Lanes a, b;
                std::memcpy(&a, q[first[l]].m + Offset[r], sizeof a);
                std::memcpy(&b, q[second[l]].m + Offset[r], sizeof b);
                rows[r][l] = a + b;
            }
        Lanes m[10], last[4];
        TransposeLanes(rows[0], m);
        TransposeLanes(rows[1], m + 4);
        TransposeLanes(rows[2], last); // m6 and m7 again, then m8 and m9
        m[8] = last[2];
        m[9] = last[3];
        Lanes d, dx, dy, dz;
        Determinant(m, 0, 1, 2, 1, 4, 5, 2, 5, 7, d);
        Determinant(m, 1, 2, 3, 4, 5, 6, 5, 7, 8, dx);
        Determinant(m, 0, 2, 3, 1, 5, 6, 2, 7, 8, dy);
        Determinant(m, 0, 1, 3, 1, 4, 6, 2, 5, 8, dz);
        const Lanes inverse = 1.0 / d;
        const Lanes x = -inverse * dx;
        const Lanes y = inverse * dy;
        const Lanes z = -inverse * dz;
        Lanes error;
        QuadricError(m, x, y, z, error);
        // The lanes without a solved target, whose endpoints are both on a border or whose determinant is 0, take
        // the best of the two endpoints and the midpoint, as calculateError does.
        LaneIndices fallback = d == 0.0;
        for (int l = 0; l < 4; l++)
            fallback[l] |= -static_cast<int64_t>((vertex[first[l]].border & vertex[second[l]].border) != 0);
        if (fallback[0] | fallback[1] | fallback[2] | fallback[3])
        {
            Lanes records1[4], records2[4], p1[4], p2[4];
            for (int l = 0; l < 4; l++)
            {
                // The whole 32-byte records: the position and, in the last lane, the counts, which are not used.
                std::memcpy(&records1[l], vertex + first[l], sizeof(Lanes));
                std::memcpy(&records2[l], vertex + second[l], sizeof(Lanes));
            }
            TransposeLanes(records1, p1);
            TransposeLanes(records2, p2);
            const Lanes mx = (p1[0] + p2[0]) * 0.5, my = (p1[1] + p2[1]) * 0.5, mz = (p1[2] + p2[2]) * 0.5;
            Lanes e1, e2, em;
            QuadricError(m, p1[0], p1[1], p1[2], e1);
            QuadricError(m, p2[0], p2[1], p2[2], e2);
            QuadricError(m, mx, my, mz, em);
            Lanes best;
            FminLanes(e2, em, best);
            FminLanes(e1, best, best);
            Select(fallback, best, error, error);
        }
        std::memcpy(_edgeResults.data() + k, &error, sizeof error);
    }
}

void Simplifier::_repointRun(int32_t kept, int32_t vertex, const std::vector<int32_t> &marks, int32_t &deletedCount)
{
    const int32_t count = vertices[vertex].tcount;
    const int64_t runStart = runStarts[vertex];
    for (int32_t k = 0; k < count; k++)
    {
        // By value and by index: the append below may move the table.
        const Ref r = refs[static_cast<size_t>(runStart + k)];
        Triangle &t = triangles[r.tid];
        if (t.deleted) continue;
        if (marks[k])
        {
            t.deleted = 1;
            deletedCount++;
            continue;
        }
        const int32_t s = r.tvertex;
        t.v[s] = kept;
        t.dirty = _dirtyMark;
        // Corner s is `kept`: the edges (s, s+1) and (s+2, s) end at it, the edge (s+1, s+2) only when a corner
        // repeats a vertex.
        const int32_t next = t.v[Next[s]];
        const int32_t previous = t.v[Previous[s]];
        // Field by field into room made before: a record put together on the stack and copied would be read back
        // wider than it was written, which stalls the load.
        Repointed &note = _repointed[_repointedCount++];
        note.tid = r.tid;
        note.s = s;
        note.next = next;
        note.previous = previous;
        note.nextEdge = _keptEdge(kept, next);
        note.previousEdge = _keptEdge(kept, previous);
        refs.push_back(r);
    }
}

void Simplifier::updateTriangles(int32_t kept, int32_t removed, const std::vector<int32_t> &keptMarks,
                                 const std::vector<int32_t> &removedMarks, int32_t &deletedCount)
{
    _keptEdges.clear();
    _edgeFirst.clear();
    _edgeSecond.clear();
    const size_t most = static_cast<size_t>(vertices[kept].tcount) + static_cast<size_t>(vertices[removed].tcount);
    if (_repointed.size() < most) _repointed.resize(most);
    _repointedCount = 0;
    _repointRun(kept, kept, keptMarks, deletedCount);
    _repointRun(kept, removed, removedMarks, deletedCount);
    // The errors depend on the quadrics, positions and border flags alone, which the re-pointing leaves as they
    // are: they are computed together once the runs are done, and written in the order the triangles were met.
    _listedEdgeErrors();
    for (size_t k = 0; k < _repointedCount; k++)
    {
        const Repointed &r = _repointed[k];
        double *err = triangles[r.tid].err;
        err[r.s] = _edgeResults[r.nextEdge];
        err[Previous[r.s]] = _edgeResults[r.previousEdge];
        if (r.next == kept || r.previous == kept)
        {
            double p[3] = {0, 0, 0};
            err[Next[r.s]] = calculateError(r.next, r.previous, p);
        }
    }
}

// --- Rebuild and compaction ---

void Simplifier::_dropDeletedTriangles()
{
    for (Vertex &v : vertices) v.tcount = 0;
    size_t dst = 0;
    for (size_t i = 0; i < triangles.size(); i++)
    {
        const Triangle &t = triangles[i];
        if (t.deleted) continue;
        for (int j = 0; j < 3; j++) vertices[t.v[j]].tcount++;
        if (dst != i) triangles[dst] = t;
        dst++;
    }
    triangles.resize(dst);
}

WideArithmetic void Simplifier::updateMesh(int32_t iteration)
{
    // The runs' lengths, counted in the walk that drops the deleted triangles when there is one: a walk over the
    // records costs a full read of the table.
    if (iteration > 0)
        _dropDeletedTriangles();
    else
    {
        for (Vertex &v : vertices) v.tcount = 0;
        for (const Triangle &t : triangles)
            for (int j = 0; j < 3; j++) vertices[t.v[j]].tcount++;
    }
    int64_t start = 0;
    for (size_t i = 0; i < vertices.size(); i++)
    {
        Vertex &v = vertices[i];
        runStarts[i] = start;
        start += v.tcount;
        v.tcount = 0;
    }

    // Within a run the references follow the triangle order. The collapses append runs behind the table: room
    // for as many again is reserved up front, which saves the first doubling's copy; untouched pages cost nothing.
    const size_t refCount = 3 * triangles.size();
    if (refs.capacity() < refCount)
    {
        refs = RefTable();
        refs.reserve(2 * refCount);
    }
    refs.resize(refCount);
    for (size_t i = 0; i < triangles.size(); i++)
    {
        const Triangle &t = triangles[i];
        for (int j = 0; j < 3; j++)
        {
            Vertex &w = vertices[t.v[j]];
            refs[static_cast<size_t>(runStarts[t.v[j]] + w.tcount)] = Ref{static_cast<int32_t>(i), j};
            w.tcount++;
        }
    }

    if (iteration != 0) return;

    // The walks below go through the runs in vertex order and read the corners of each run's triangles, whose
    // records lie apart: on a large mesh each is a miss of its own. The records of the run a few vertices ahead
    // are asked for.
    constexpr size_t RunsAhead = 4;
    const auto prefetchRunAhead = [this](size_t a)
    {
        if (a + RunsAhead >= vertices.size()) return;
        const Ref *run = refs.data() + runStarts[a + RunsAhead];
        for (int32_t k = 0, n = vertices[a + RunsAhead].tcount; k < n; k++)
            Prefetch(triangles.data() + run[k].tid);
    };

    // Borders: a neighbour met once around a vertex shares a single triangle with it, so their edge is open.
    // A vertex of a single triangle meets itself once and is marked too. The corners of the vertex's triangles
    // are counted in a table over all vertices, which is cleared again behind them.
    for (Vertex &v : vertices) v.border = 0;
    std::vector<int32_t> met(vertices.size(), 0);
    for (size_t i = 0; i < vertices.size(); i++)
    {
        prefetchRunAhead(i);
        const Vertex &v = vertices[i];
        const Ref *run = refs.data() + runStarts[i];
        for (int32_t k = 0; k < v.tcount; k++)
            for (const int32_t id : triangles[run[k].tid].v) met[id]++;
        // Marked and cleared in one walk: a count of 1 is met only once, and a cleared count is not 1.
        for (int32_t k = 0; k < v.tcount; k++)
            for (const int32_t id : triangles[run[k].tid].v)
            {
                if (met[id] == 1) vertices[id].border = 1;
                met[id] = 0;
            }
    }
    met = std::vector<int32_t>();

    // Quadrics and normals from the planes of the triangles. Four triangles at a time, one per vector lane, with
    // the operations of the scalar code below in its order; the planes are added to the quadrics triangle by
    // triangle and corner by corner, in the order of the scalar code.
    for (SymmetricMatrix &q : quadrics) q = SymmetricMatrix::Zero();
    size_t first = 0;
    for (; first + 4 <= triangles.size(); first += 4)
    {
        Lanes corner[3][4];
        for (int l = 0; l < 4; l++)
            for (int j = 0; j < 3; j++)
                // The whole 32-byte record: the position and, in the last lane, the counts, which are dropped below.
                std::memcpy(&corner[j][l], vertices.data() + triangles[first + l].v[j], sizeof(Lanes));
        Lanes p0[4], p1[4], p2[4]; // x, y, z (and the counts) of each corner, one triangle per lane
        TransposeLanes(corner[0], p0);
        TransposeLanes(corner[1], p1);
        TransposeLanes(corner[2], p2);
        const Lanes e1x = p1[0] - p0[0], e1y = p1[1] - p0[1], e1z = p1[2] - p0[2];
        const Lanes e2x = p2[0] - p0[0], e2y = p2[1] - p0[1], e2z = p2[2] - p0[2];
        Lanes nx = e1y * e2z - e1z * e2y;
        Lanes ny = e1z * e2x - e1x * e2z;
        Lanes nz = e1x * e2y - e1y * e2x;
        const Lanes squared = nx * nx + ny * ny + nz * nz;
        Lanes length;
        for (int l = 0; l < 4; l++) length[l] = std::sqrt(squared[l]);
        nx /= length;
        ny /= length;
        nz /= length;
        const Lanes d = -(nx * p0[0] + ny * p0[1] + nz * p0[2]);
        for (int l = 0; l < 4; l++)
        {
            double *n = triangles[first + l].n;
            n[0] = nx[l];
            n[1] = ny[l];
            n[2] = nz[l];
        }
        // The plane matrices, element by element, turned into one row of elements per triangle.
        const Lanes low[4] = {nx * nx, nx * ny, nx * nz, nx * d};
        const Lanes middle[4] = {ny * ny, ny * nz, ny * d, nz * nz};
        const Lanes last[2] = {nz * d, d * d};
        Lanes lowRows[4], middleRows[4];
        TransposeLanes(low, lowRows);
        TransposeLanes(middle, middleRows);
        for (int l = 0; l < 4; l++)
        {
            const Pair lastRow = {last[0][l], last[1][l]};
            for (int j = 0; j < 3; j++)
            {
                double *m = quadrics[triangles[first + l].v[j]].m;
                Lanes a, b;
                Pair c;
                std::memcpy(&a, m, sizeof a);
                std::memcpy(&b, m + 4, sizeof b);
                std::memcpy(&c, m + 8, sizeof c);
                a += lowRows[l];
                b += middleRows[l];
                c += lastRow;
                std::memcpy(m, &a, sizeof a);
                std::memcpy(m + 4, &b, sizeof b);
                std::memcpy(m + 8, &c, sizeof c);
            }
        }
    }
    for (size_t i = first; i < triangles.size(); i++)
    {
        Triangle &t = triangles[i];
        const double *p0 = vertices[t.v[0]].p;
        const double *p1 = vertices[t.v[1]].p;
        const double *p2 = vertices[t.v[2]].p;
        double e1[3], e2[3], nn[3];
        Subtract(p1, p0, e1);
        Subtract(p2, p0, e2);
        Cross(e1, e2, nn);
        Normalize(nn);
        for (int c = 0; c < 3; c++) t.n[c] = nn[c];
        const SymmetricMatrix plane = SymmetricMatrix::Plane(nn[0], nn[1], nn[2], -Dot(nn, p0));
        for (int j = 0; j < 3; j++) quadrics[t.v[j]] += plane;
    }

    // Each edge error once: an edge is taken up in the run of its lower endpoint (a repeated vertex: its own),
    // which also holds the other triangle of the edge; the error does not depend on the direction. Every error
    // place is written once, so the edges are listed over many vertices and their errors computed together.
    constexpr size_t EdgesPerGroup = 512;
    _edgeFirst.clear();
    _edgeSecond.clear();
    size_t slots = 0;
    const auto writeErrors = [this, &slots]
    {
        _listedEdgeErrors();
        for (size_t k = 0; k < slots; k++) *_errorSlots[k].err = _edgeResults[static_cast<size_t>(_errorSlots[k].edge)];
        _edgeFirst.clear();
        _edgeSecond.clear();
        slots = 0;
    };
    for (size_t a = 0; a < vertices.size(); a++)
    {
        prefetchRunAhead(a);
        const Vertex &v = vertices[a];
        const int32_t at = static_cast<int32_t>(a);
        _keptEdges.clear();
        // Field by field into room made before (see _repointRun).
        if (_errorSlots.size() < slots + 2 * static_cast<size_t>(v.tcount)) _errorSlots.resize(slots + 2 * v.tcount);
        const auto note = [this, &slots](double *err, int32_t edge)
        {
            ErrorSlot &slot = _errorSlots[slots++];
            slot.err = err;
            slot.edge = edge;
        };
        for (int32_t k = 0; k < v.tcount; k++)
        {
            const Ref r = refs[static_cast<size_t>(runStarts[a] + k)];
            const int32_t *corners = triangles[r.tid].v;
            double *err = triangles[r.tid].err;
            const int32_t s = r.tvertex;
            const int32_t next = corners[Next[s]];
            const int32_t previous = corners[Previous[s]];
            if (next >= at) note(err + s, _keptEdge(at, next));
            if (previous > at) note(err + Previous[s], _keptEdge(at, previous));
        }
        if (_edgeFirst.size() >= EdgesPerGroup) writeErrors();
    }
    writeErrors();
    _keptEdges.clear();
}

bool Simplifier::_cornersLieApart() const
{
    // A sample of the triangles: those whose corners lie further apart in the table than a sixteenth of it. In a
    // mesh numbered as it was made (grown cell by cell or layer by layer) almost none do.
    const size_t n = vertices.size();
    size_t sampled = 0, apart = 0;
    for (size_t i = 0; i < triangles.size(); i += 16)
    {
        const int32_t *v = triangles[i].v;
        const int32_t low = std::min(v[0], std::min(v[1], v[2]));
        const int32_t high = std::max(v[0], std::max(v[1], v[2]));
        apart += static_cast<size_t>(high - low) > n / 16;
        sampled++;
    }
    return 4 * apart > sampled;
}

void Simplifier::_renumberVertices()
{
    if (!_cornersLieApart()) return;
    const size_t n = vertices.size();
    std::vector<int32_t> innerOf(n, -1);
    int32_t next = 0;
    bool same = true;
    for (Triangle &t : triangles)
        for (int32_t &corner : t.v)
        {
            int32_t &inner = innerOf[static_cast<size_t>(corner)];
            if (inner < 0)
            {
                inner = next++;
                same &= inner == corner;
            }
            corner = inner;
        }
    // When the first uses come in index order, the used vertices are 0 .. next - 1 and the unused ones follow
    // in order: the numbering is the loaded one.
    if (same) return;
    for (int32_t &inner : innerOf)
        if (inner < 0) inner = next++;
    // Scattered writes: their lines are asked for well ahead, so that many misses overlap.
    for (size_t o = 0; o < n; o++)
    {
        if (o + RenumberAhead < n) __builtin_prefetch(quadrics[static_cast<size_t>(innerOf[o + RenumberAhead])].m, 1);
        std::memcpy(quadrics[static_cast<size_t>(innerOf[o])].m, vertices[o].p, sizeof vertices[o].p);
    }
    for (size_t i = 0; i < n; i++)
    {
        std::memcpy(vertices[i].p, quadrics[i].m, sizeof vertices[i].p);
        vertices[i].tcount = 0;
        vertices[i].border = 0;
    }
    _innerOf = std::move(innerOf);
}

void Simplifier::compactMesh()
{
    // Afterwards a vertex is in use when its count is not 0.
    _dropDeletedTriangles();

    // Only the position moves down; the new index of each vertex kept is noted in runStarts, at its old
    // place for the renumbering below.
    size_t dst = 0;
    if (_innerOf.empty())
        for (size_t i = 0; i < vertices.size(); i++)
        {
            Vertex &v = vertices[i];
            if (!v.tcount) continue;
            runStarts[i] = static_cast<int64_t>(dst);
            for (int c = 0; c < 3; c++) vertices[dst].p[c] = v.p[c];
            dst++;
        }
    else
    {
        // The vertices kept, in the loaded order. A position may not move down in place here, as the pass's order
        // differs: the positions go through the quadrics, which are no longer needed.
        for (size_t o = 0; o < _innerOf.size(); o++)
        {
            if (o + RenumberAhead < _innerOf.size()) __builtin_prefetch(vertices.data() + _innerOf[o + RenumberAhead]);
            const int32_t i = _innerOf[o];
            const Vertex &v = vertices[i];
            if (!v.tcount) continue;
            runStarts[i] = static_cast<int64_t>(dst);
            std::memcpy(quadrics[dst].m, v.p, sizeof v.p);
            dst++;
        }
        for (size_t i = 0; i < dst; i++) std::memcpy(vertices[i].p, quadrics[i].m, sizeof vertices[i].p);
        _innerOf = std::vector<int32_t>();
    }
    for (Triangle &t : triangles)
        for (int j = 0; j < 3; j++) t.v[j] = static_cast<int32_t>(runStarts[t.v[j]]);
    vertices.resize(dst);
    runStarts.resize(dst);
    quadrics.resize(dst);
}
} // namespace Velmora
