// The quadric-error edge-collapse simplifier: one triangle mesh held in tables (vertices with their quadrics,
// triangles with their edge errors and normals, and the per-vertex runs of (triangle, corner) references), and
// the two passes that decimate the mesh in place.
//
// Every vertex carries the sum of the plane quadrics of its triangles; every triangle caches the collapse
// error of its three edges. A pass sweeps the triangles in index order under a threshold and collapses each
// edge whose cached error lies below it, unless the collapse would make a sliver or turn a triangle over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Velmora
{
// --- Large tables ---

// Room of `bytes` for a table that grows and is read at random: from 2 MiB on, it starts on a 2 MiB boundary and
// the whole 2 MiB blocks inside it are offered large pages, so that it takes one page fault and one address
// translation entry per block instead of one per 4 KiB. Throws std::bad_alloc when no room is left.
void *AllocateLargeTable(size_t bytes);
// Frees room from AllocateLargeTable with the same size.
void FreeLargeTable(void *data, size_t bytes) noexcept;

// The allocator of std::vector over AllocateLargeTable.
template <typename T> struct LargeTableAllocator
{
    using value_type = T;
    LargeTableAllocator() = default;
    template <typename U> LargeTableAllocator(const LargeTableAllocator<U> &) noexcept {}
    T *allocate(size_t n) { return static_cast<T *>(AllocateLargeTable(n * sizeof(T))); }
    void deallocate(T *data, size_t n) noexcept { FreeLargeTable(data, n * sizeof(T)); }
    template <typename U> bool operator==(const LargeTableAllocator<U> &) const noexcept { return true; }
    template <typename U> bool operator!=(const LargeTableAllocator<U> &) const noexcept { return false; }
};

class Simplifier
{
  public:
    // Upper triangle of a symmetric 4x4 matrix, row by row: the plane a x + b y + c z + d = 0 gives
    // (aa, ab, ac, ad, bb, bc, bd, cc, cd, dd).
    struct SymmetricMatrix
    {
        double m[10];

        static SymmetricMatrix Zero();
        static SymmetricMatrix Plane(double a, double b, double c, double d);
        SymmetricMatrix operator+(const SymmetricMatrix &other) const;
        SymmetricMatrix &operator+=(const SymmetricMatrix &other);
        // Determinant of the 3x3 matrix whose entries are m[a11] .. m[a33], row by row.
        double det(int a11, int a12, int a13, int a21, int a22, int a23, int a31, int a32, int a33) const;
    };

    // The vertex records are split by use: the rejection test reads the positions of the corners around a vertex,
    // the collapse errors the quadrics. Each table is indexed like `vertices`. A vertex record takes 32 bytes on a
    // 32-byte boundary, so that the position of a corner lies in one cache line.
    struct alignas(32) Vertex
    {
        double p[3];
        int32_t tcount; // entries in the run; during compaction not 0 for a vertex in use
        int32_t border; // 1 when the vertex lies on an open border
    };

    // A triangle record is one cache line: a trial reads the corners, flags and normals of the triangles around
    // both endpoints and rewrites the errors of those that stay, and on a large mesh each of these triangles is a
    // miss of its own. The smallest of the three errors is not kept but taken when needed (minError).
    struct alignas(64) Triangle
    {
        int32_t v[3];
        uint8_t deleted;
        uint8_t dirty;  // changed by a collapse in the current iteration when equal to _dirtyMark
        double err[3];  // errors of the edges (0,1), (1,2), (2,0)
        double n[3];    // unit normal of the last rebuild at iteration 0

        // fmin(err[0], fmin(err[1], err[2])), with fmin the other operand when one is NaN.
        double minError() const { return MinOf(err[0], MinOf(err[1], err[2])); }
    };

    // Starts loading the cache line at p (a hint; changes nothing). Unlike __builtin_prefetch alone it is never
    // dropped: to the compiler a loop or a function that only prefetches does nothing, and where it is inlined or
    // its call is seen from the same file, it is removed.
    static void Prefetch(const void *p)
    {
        __builtin_prefetch(p);
        asm volatile("");
    }

    // fmin without the library call: the other operand when one is NaN, else the smaller. For +0 and -0 it may
    // return either, which compares equal to both: errors are only ever compared. Written as two selects that
    // compile to a minimum and a blend: the comparisons of errors are not predictable, and branches on them are
    // mispredicted often.
    static double MinOf(double x, double y)
    {
        const double smaller = y < x ? y : x; // x when either is NaN
        return x != x ? y : smaller;
    }

    struct Ref
    {
        int32_t tid;     // triangle
        int32_t tvertex; // corner 0..2 of that triangle
    };

    // Progress messages: a NUL-terminated text and the size of its buffer (always 128). The text lives only
    // for the call.
    using LogCallback = void (*)(char *message, int size);

    // Rows of three values read through byte strides, so that callers can hand over any 2-D strided array.
    template <typename T> struct StridedRows
    {
        const char *data = nullptr;
        size_t count = 0;
        ptrdiff_t rowStride = 0;
        ptrdiff_t columnStride = 0;

        StridedRows() = default;
        StridedRows(const void *d, size_t n, ptrdiff_t row, ptrdiff_t column)
            : data(static_cast<const char *>(d)), count(n), rowStride(row), columnStride(column)
        {
        }
        // Contiguous rows of three.
        StridedRows(const T *d, size_t n)
            : data(reinterpret_cast<const char *>(d)), count(n), rowStride(3 * sizeof(T)), columnStride(sizeof(T))
        {
        }
        T operator()(size_t row, int column) const;
    };

    std::vector<Vertex> vertices;
    std::vector<int64_t> runStarts;        // first entry of each vertex's run in refs
    std::vector<SymmetricMatrix> quadrics; // plane quadrics of each vertex's triangles, plus those merged in
    std::vector<Triangle> triangles;
    // Rebuilt at the start of a pass and grown by every collapse: on large pages (see AllocateLargeTable).
    using RefTable = std::vector<Ref, LargeTableAllocator<Ref>>;
    RefTable refs;

    // --- Tables ---

    // Replaces the vertex and triangle tables by the rows given; refs is left as it is. Each face index must
    // lie in [0, vertex row count) and both counts must fit in int32 (see findInvalidFaceRow). If memory runs
    // out, both tables are left empty and std::bad_alloc propagates.
    void setMeshFromExternal(const StridedRows<double> &vertexRows, const StridedRows<int32_t> &faceRows);

    // The first face row with an index outside [0, vertexCount), or faceRows.count when there is none.
    static size_t findInvalidFaceRow(const StridedRows<int32_t> &faceRows, size_t vertexCount);

    // Copy the positions, corner indices and normals, three values per record in table order, into `out`,
    // which must hold 3 x vertices.size() (3 x triangles.size()) values.
    void getVertices(double *out) const;
    void getFaces(int32_t *out) const;
    void getNormals(double *out) const;

    // --- Quadrics and collapses ---

    // The quadric error of `q` at (x, y, z).
    static double vertexError(const SymmetricMatrix &q, double x, double y, double z);

    // The error of collapsing the edge (i, j); writes the target position to `p`. When the endpoints are both
    // on a border, or the summed quadric is singular, the target is the best of the two endpoints and the
    // midpoint (on ties the midpoint, then the second endpoint); when all three errors are NaN, `p` is kept.
    double calculateError(int32_t i, int32_t j, double p[3]) const;

    // True when moving vertex `v` to `target` would make one of its triangles a sliver or turn it by too much.
    // `marks` must hold vertices[v].tcount entries; marks of the triangles that hold the edge to `other` are set to 1,
    // those of the others examined to 0.
    bool isFlipped(const double target[3], int32_t other, int32_t v, std::vector<int32_t> &marks) const;

    // Starts loading the triangles of v's run (a hint; changes nothing).
    void prefetchRun(int32_t v) const;
    // Starts loading the positions of the other two corners of the first two entries of v's run, which the
    // rejection test reads first (it loads those of later entries two entries ahead). Their triangles must have
    // been asked for before (prefetchRun), or this waits for them.
    void prefetchCorners(int32_t v) const;

    // After the collapse of the edge (kept, removed) into vertex `kept`: goes through the runs of `kept` and then of
    // `removed`, deletes the triangles marked in `keptMarks` and `removedMarks` (counting them in `deletedCount`),
    // re-points the others to `kept`, recomputes their errors and appends their references to refs. The error of
    // an edge away from `kept` stays as it was: neither endpoint changed since it was computed, as every change of
    // a vertex recomputes the errors of all its triangles.
    void updateTriangles(int32_t kept, int32_t removed, const std::vector<int32_t> &keptMarks,
                         const std::vector<int32_t> &removedMarks, int32_t &deletedCount);

    // Rebuilds the per-vertex runs (dropping deleted triangles first when iteration > 0); at iteration 0 also
    // the border flags, the quadrics, the normals and the edge errors.
    void updateMesh(int32_t iteration);

    // Drops deleted triangles and the vertices no triangle uses, and renumbers the corners. Allocates nothing.
    void compactMesh();

    // --- Passes ---

    // Threshold-driven decimation: sweeps under the threshold Threshold(iteration, K, aggressiveness, alpha)
    // until at most `target_count` triangles are left or `max_iterations` iterations have run, rebuilding the runs
    // every `update_rate` iterations. With `lossless`, the threshold is `threshold_lossless`, the runs are rebuilt
    // every iteration and a sweep ends at the first examined triangle that collapses nothing. With
    // `preserve_border`, no edge that touches a border vertex collapses; without it, only edges whose endpoints
    // are both on a border or both inside. `callback` (may be null) receives a message every 5 iterations.
    // `update_rate` must not be 0; a negative rate acts as its absolute value. Runs on the calling thread; ends
    // compacted.
    void simplifyMesh(int32_t target_count, int32_t update_rate, double aggressiveness, LogCallback callback,
                      int32_t max_iterations, double alpha, int32_t K, bool lossless, double threshold_lossless,
                      bool preserve_border);

    // Sweeps under the fixed threshold `epsilon`, rebuilding the runs before each sweep, until a sweep collapses
    // nothing or `max_iterations` sweeps have run; `callback` (may be null) receives a message per sweep. Runs on
    // the calling thread; ends compacted.
    void simplifyMeshLossless(LogCallback callback, double epsilon, int32_t max_iterations, bool preserve_border);

    // The error bound of iteration `iteration` of the threshold-driven pass: alpha (K + iteration)^aggressiveness,
    // with the sum taken without overflow.
    static double Threshold(int32_t iteration, int32_t K, double aggressiveness, double alpha);

  private:
    // Pass scratch: the marks of the two endpoints of the edge under trial and the deleted-triangle counter.
    std::vector<int32_t> _marks0, _marks1;
    int32_t _deletedTriangles = 0;
    // The mark that a collapse writes into the triangles it changes; a new one per iteration, so that the marks of
    // the one before need no pass over the records to be cleared. No record holds the mark at the start of an
    // iteration: the marks grow, and the records are cleared when they run out.
    uint8_t _dirtyMark = 0;
    // The edges from one vertex (the kept vertex of the current collapse, or the vertex in hand in the rebuild)
    // to its neighbours, each edge being shared by two of its triangles, are listed once in _edgeFirst and
    // _edgeSecond, and their errors computed together into _edgeResults. The error of an edge does not depend on
    // the direction it is taken in. A small open-addressing table keyed by the neighbour finds the edges listed,
    // emptied for every vertex in hand. Beyond MaxKeptEdges neighbours (a vertex of very high degree) an edge is
    // listed again instead of being found.
    static constexpr int KeptEdgeSlots = 64;
    static constexpr int MaxKeptEdges = 48;
    struct KeptEdges
    {
        int32_t other[KeptEdgeSlots];
        int32_t index[KeptEdgeSlots]; // in the edge list
        int used = 0;

        void clear()
        {
            if (used == 0) return;
            for (int32_t &o : other) o = -1;
            used = 0;
        }
        KeptEdges()
        {
            for (int32_t &o : other) o = -1;
        }
    };
    KeptEdges _keptEdges;
    // During a pass the vertices are numbered in the order in which the triangles first use them, so that the
    // records the sweep reads lie close together; _innerOf maps each index of the loaded numbering to the pass's,
    // and is empty when the two agree. No decision of a pass depends on the value of a vertex index, only on its
    // identity; the compaction goes back to the loaded order.
    std::vector<int32_t> _innerOf;
    std::vector<int32_t> _edgeFirst, _edgeSecond;
    std::vector<double> _edgeResults;
    // A triangle re-pointed by a collapse: its kept corner, the two other corners as they were then, and the
    // places of the edges (kept corner, next) and (previous, kept corner) in the edge list.
    struct Repointed
    {
        int32_t tid;
        int32_t s;
        int32_t next, previous;
        int32_t nextEdge, previousEdge;
    };
    std::vector<Repointed> _repointed; // the first _repointedCount are in use
    size_t _repointedCount = 0;
    // The place of an error of the rebuild and the edge whose error it takes; the room is reused from vertex to
    // vertex.
    struct ErrorSlot
    {
        double *err;
        int32_t edge;
    };
    std::vector<ErrorSlot> _errorSlots;

    // Examines the triangles in index order under `threshold`, skipping those whose smallest error lies above it
    // and those deleted or dirty; after each examined triangle, ends when stop() returns true.
    template <typename Stop> void _sweep(double threshold, bool preserve_border, Stop stop);
    // Tries the edges of triangle `t` in order and collapses the first acceptable one.
    void _collapseTrial(size_t t, double threshold, bool preserve_border);
    // The target position of calculateError(i, j, p) alone.
    void _collapseTarget(int32_t i, int32_t j, double p[3]) const;
    // The place in the edge list of the edge (kept, other), found through _keptEdges or appended.
    inline int32_t _keptEdge(int32_t kept, int32_t other);
    // Deletes or re-points the triangles of v's run after a collapse into `kept` (see updateTriangles); lists the
    // edges whose errors change and notes the re-pointed triangles in _repointed.
    void _repointRun(int32_t kept, int32_t v, const std::vector<int32_t> &marks, int32_t &deletedCount);
    // _edgeResults[k] = calculateError(_edgeFirst[k], _edgeSecond[k]) for every listed edge, four at a time.
    void _listedEdgeErrors();
    // Removes the deleted triangles; the survivors keep their order. Sets the tcount of each vertex to the number
    // of corners of the survivors at it, in the same walk over the records.
    void _dropDeletedTriangles();
    void _releaseScratch();
    // Takes a new _dirtyMark for the coming iteration: then no triangle counts as changed by a collapse.
    void _nextDirtyMark();
    // When the corners of many triangles lie far apart in the vertex table, renumbers the vertices in the order
    // of first use by the triangles, moving the positions (the other fields are rebuilt by the first update) and
    // noting the map in _innerOf. The quadrics serve as scratch.
    void _renumberVertices();
    // True when, in a sample, more than a quarter of the triangles have corners more than a sixteenth of the vertex
    // table apart: then their records are far apart in memory too. The renumbering costs more than it gains
    // on a mesh numbered as it was made.
    bool _cornersLieApart() const;
    // One link of the chain of loads of the trial of candidate `ti` (hints): 0 the records of the endpoints of the
    // first edge under `threshold`, 1 the start of their runs, 2 the triangles of their runs.
    void _prefetchCandidate(int stage, size_t ti, double threshold) const;
    // On a smaller table, where the records are mostly in the caches: the start of the runs of the corners of
    // triangle `ti` (hints).
    void _prefetchRuns(size_t ti) const;
};

static_assert(sizeof(Simplifier::Triangle) == 64, "a triangle record is one cache line");

template <typename T> inline T Simplifier::StridedRows<T>::operator()(size_t row, int column) const
{
    const char *at = data + static_cast<ptrdiff_t>(row) * rowStride + column * columnStride;
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

// --- Quadric arithmetic, inline: it runs in the innermost loops ---

inline Simplifier::SymmetricMatrix Simplifier::SymmetricMatrix::Zero()
{
    SymmetricMatrix q;
    for (double &value : q.m) value = 0;
    return q;
}

inline Simplifier::SymmetricMatrix Simplifier::SymmetricMatrix::Plane(double a, double b, double c, double d)
{
    return SymmetricMatrix{{a * a, a * b, a * c, a * d, b * b, b * c, b * d, c * c, c * d, d * d}};
}

inline Simplifier::SymmetricMatrix Simplifier::SymmetricMatrix::operator+(const SymmetricMatrix &other) const
{
    // Element by element into a fresh matrix: a copy of *this updated in place is stored and reloaded in pieces of
    // different widths, which stalls the loads.
    SymmetricMatrix sum;
    for (int i = 0; i < 10; i++) sum.m[i] = m[i] + other.m[i];
    return sum;
}

inline Simplifier::SymmetricMatrix &Simplifier::SymmetricMatrix::operator+=(const SymmetricMatrix &other)
{
    for (int i = 0; i < 10; i++) m[i] += other.m[i];
    return *this;
}

inline double Simplifier::SymmetricMatrix::det(int a11, int a12, int a13, int a21, int a22, int a23, int a31, int a32,
                                               int a33) const
{
    return m[a11] * m[a22] * m[a33] + m[a13] * m[a21] * m[a32] + m[a12] * m[a23] * m[a31] - m[a13] * m[a22] * m[a31] -
           m[a11] * m[a23] * m[a32] - m[a12] * m[a21] * m[a33];
}

inline double Simplifier::vertexError(const SymmetricMatrix &q, double x, double y, double z)
{
    const double *m = q.m;
    return m[0] * x * x + 2 * m[1] * x * y + 2 * m[2] * x * z + 2 * m[3] * x + m[4] * y * y + 2 * m[5] * y * z +
           2 * m[6] * y + m[7] * z * z + 2 * m[8] * z + m[9];
}
} // namespace Velmora
