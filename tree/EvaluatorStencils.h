// Storage of the per-depth tables of basis values that the evaluators of the solution keep: one DepthStencils
// record per depth holds, for the centre cell of that depth, windows of basis values at the cell's corners and at
// the corners of the cells in each child position. The evaluator fills them; this file fixes only their shapes and
// ownership.
//
// Two entry types are in use: double (the value of one basis function) and a point of Dim + 1 doubles (the
// value, then the partial derivatives along each axis). The record depends on the B-spline degree only.
#pragma once

#include <cstddef>

namespace Velmora
{
// A window of Width^Dim entries in one owned heap array, zero-filled at creation; entry (i, j, k) is element
// (i*Width + j)*Width + k, the first axis varying slowest.
template <typename Entry, unsigned int Width, unsigned int Dim> class StencilWindow
{
  public:
    static constexpr size_t Size = Width * StencilWindow<Entry, Width, Dim - 1>::Size;

    Entry *values;

    StencilWindow() : values(new Entry[Size]()) {}
    ~StencilWindow()
    {
        delete[] values;
        values = nullptr;
    }
    StencilWindow(const StencilWindow &) = delete;
    StencilWindow &operator=(const StencilWindow &) = delete;

    Entry &operator[](size_t i) { return values[i]; }
    const Entry &operator[](size_t i) const { return values[i]; }
};

template <typename Entry, unsigned int Width> class StencilWindow<Entry, Width, 0>
{
  public:
    static constexpr size_t Size = 1;
};

// The tables of one depth d: windows of basis values at the corners of the centre cell and of the cells in each
// child position, the ones the corner values of the level-set extraction read. W = Degree + 1 functions per axis
// cover a cell (the narrow window); the wide window, kept for degree 1 only, adds one function on each side
// (W + 2), so that the one-sided derivatives of the functions that vanish at a corner are there too. The centre
// cell of depth d has offset 2^(d-1) on every axis (0 at depth 0); the cell in child position c is the centre cell
// plus the bits of c. Child and corner numbers use bit 0 for the first axis, bit 1 for the second and so on. The
// child members hold functions of depth d - 1.
//
// Members are created in declaration order (the narrow windows first), array elements in index order (for the
// two-level arrays child position by child position, corner by corner within), and released in the reverse order;
// a failed allocation releases what was created and propagates.
template <unsigned int Dim, unsigned int Degree, typename Entry> struct NarrowDepthStencils
{
    static constexpr unsigned int ChildCount = 1u << Dim;
    static constexpr unsigned int NarrowWidth = Degree + 1;
    using NarrowWindow = StencilWindow<Entry, NarrowWidth, Dim>;

    // At each corner of the centre cell; functions of depth d.
    NarrowWindow cornerStencils[ChildCount];
    // At each corner of the cell in each child position; functions of depth d - 1.
    NarrowWindow childCornerStencils[ChildCount][ChildCount];
};

template <unsigned int Dim, unsigned int Degree, typename Entry>
struct DepthStencils : public NarrowDepthStencils<Dim, Degree, Entry>
{
    using Narrow = NarrowDepthStencils<Dim, Degree, Entry>;
    static constexpr bool HasWideWindows = false;
    // Windows per record and entries per record.
    static constexpr size_t WindowCount = Narrow::ChildCount + Narrow::ChildCount * Narrow::ChildCount;
    static constexpr size_t EntryCount = WindowCount * Narrow::NarrowWindow::Size;
};

template <unsigned int Dim, typename Entry>
struct DepthStencils<Dim, 1, Entry> : public NarrowDepthStencils<Dim, 1, Entry>
{
    using Narrow = NarrowDepthStencils<Dim, 1, Entry>;
    static constexpr bool HasWideWindows = true;
    static constexpr unsigned int WideWidth = 1 + 3;
    using WideWindow = StencilWindow<Entry, WideWidth, Dim>;
    static constexpr size_t WindowCount = 2 * (Narrow::ChildCount + Narrow::ChildCount * Narrow::ChildCount);
    static constexpr size_t EntryCount = (WindowCount / 2) * (Narrow::NarrowWindow::Size + WideWindow::Size);

    // At each corner of the centre cell; functions of depth d, wide window.
    WideWindow wideCornerStencils[Narrow::ChildCount];
    // At each corner of the cell in each child position; functions of depth d - 1, wide window.
    WideWindow wideChildCornerStencils[Narrow::ChildCount][Narrow::ChildCount];
};
} // namespace Velmora
