// Neighbour keys: per depth, a window of the same-depth nodes around the most recently visited node of that
// depth, computed from the window of the node's parent. A key covers the relative offsets -L to +R on each
// axis (L, R the per-axis left and right radii), so its windows are W = L + R + 1 wide and the node itself
// sits at position L on each axis. Entries are null where no node of that depth exists; keys do not look at
// node flags, so ghost nodes appear like any other node.
//
// A key belongs to one thread; parallel passes keep one key per pool thread, indexed by the thread number.
#pragma once

#include "core/ParameterPack.h"
#include "tree/StaticWindow.h"

#include <cstddef>

namespace Velmora
{
// The window shape of per-axis radii (Left, Right): widths Left + Right + 1.
template <typename Node, typename LeftRadii, typename RightRadii> struct NeighborWindow;
template <typename Node, unsigned int... Left, unsigned int... Right>
struct NeighborWindow<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>
{
    static_assert(sizeof...(Left) == sizeof...(Right), "Left and right radii need one value per axis");
    using Type = StaticWindow<Node *, ParameterPack::Pack<(Left + Right + 1)...>>;
    // Array position of the window's own node.
    static constexpr size_t Center()
    {
        const unsigned int left[] = {Left...};
        const unsigned int width[] = {(Left + Right + 1)...};
        size_t index = 0;
        for (size_t a = 0; a < sizeof...(Left); a++) index = index * width[a] + left[a];
        return index;
    }
};

// The child-window step: fills `childWindow` (radii ChildLeft, ChildRight) with the nodes around child
// `childNumber` of the centre node of `parentWindow` (radii ParentLeft, ParentRight), one depth finer. Along
// axis a the child-window entry at relative offset d is child bit ((c_a + d) mod 2) of the parent-window entry
// at relative offset floor((c_a + d) / 2); it is null when that entry is null or has no children. Returns the
// number of non-null entries written. The parent window must cover the parents of all child-window cells
// (checked at compile time). With CreateNodes, a needed parent-level entry without children first gets its
// children through _initChildren_s with the given allocator and initializer.
template <typename Node, typename ParentLeft, typename ParentRight, typename ChildLeft, typename ChildRight>
struct NeighborWindowStep;

template <typename Node, typename LeftRadii, typename RightRadii> class TreeNeighborKey;

template <typename Node, unsigned int... Left, unsigned int... Right>
class TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>
{
  public:
    using LeftRadii = ParameterPack::Pack<Left...>;
    using RightRadii = ParameterPack::Pack<Right...>;
    static constexpr unsigned int Dim = sizeof...(Left);
    using Window = NeighborWindow<Node, LeftRadii, RightRadii>;
    using NeighborType = typename Window::Type;
    static constexpr size_t CenterIndex = Window::Center();

    // Caller windows of the 3x3x3 key: 3-wide (radii 1, 1), 2-wide (radii 1, 0) and 5-wide (radii 2, 2).
    using Window3 = StaticWindow<Node *, ParameterPack::Pack<(Left * 0 + 3)...>>;
    using Window2 = StaticWindow<Node *, ParameterPack::Pack<(Left * 0 + 2)...>>;
    using Window5 = StaticWindow<Node *, ParameterPack::Pack<(Left * 0 + 5)...>>;

    // Deepest global depth the key can hold; -1 when unset.
    int depth;
    // depth + 1 windows, window k for global depth k; null when unset.
    NeighborType *neighbors;

    TreeNeighborKey();
    TreeNeighborKey(const TreeNeighborKey &key);
    TreeNeighborKey(TreeNeighborKey &&key) noexcept;
    TreeNeighborKey &operator=(const TreeNeighborKey &key);
    TreeNeighborKey &operator=(TreeNeighborKey &&key) noexcept;
    ~TreeNeighborKey();

    // Frees the old windows; for d >= 0 allocates d + 1 empty windows. Callers pass the deepest global depth
    // they will query.
    void set(int d);

    // Cached look-up: the key's window for the node's depth, filled around the node; reused unchanged when it
    // already belongs to the node. With Complete, a window is reused only when none of its entries is null.
    // Never creates nodes; the node's depth must not exceed the key's depth.
    template <bool Complete = false> NeighborType &getNeighbors(const Node *node);

    // Creating look-up: like the complete look-up, but a needed parent-level neighbour without children first
    // gets them (thread-safe, from `nodeAllocator` with `initializer`), so the window is full wherever the
    // root's cube reaches. Several threads may run it on the same region at once, each with its own key.
    template <typename Initializer>
    NeighborType &createNeighbors(Node *node, typename Node::NodeAllocator *nodeAllocator, Initializer &&initializer);

    // Look-up into a caller's window of radii (CallerLeft, CallerRight): clears it, then fills it from the
    // key's cached window of the node's parent (only the node itself when it has no parent; nothing for a
    // null node). Only the ancestors' windows are cached; the caller's window is computed every time.
    template <unsigned int... CallerLeft, unsigned int... CallerRight>
    void getNeighbors(ParameterPack::Pack<CallerLeft...>, ParameterPack::Pack<CallerRight...>, const Node *node,
                      StaticWindow<Node *, ParameterPack::Pack<(CallerLeft + CallerRight + 1)...>> &window);
    // The same for a 3-wide window of radii (1, 1).
    void getNeighbors(const Node *node, Window3 &window);
    // The same for a 2-wide window of radii (1, 0): the cells o - 1 and o on each axis.
    void getNeighbors(const Node *node, Window2 &window);
    // Two 5-wide windows: first the parent's window (from the key's cached window of the grandparent, or only
    // the parent when it has no parent), then the node's window computed from it. For a node without parent
    // only `nodeWindow` is set: cleared, with the node at its centre.
    void getNeighbors(const Node *node, Window5 &parentWindow, Window5 &nodeWindow);

    // The child-window step between two windows of the key's own shape.
    static unsigned int getChildNeighbors(const NeighborType &parentWindow, NeighborType &childWindow,
                                          unsigned int childNumber);
    // The child-window step from a window of the key's shape to a window of radii (ChildLeft, ChildRight).
    template <unsigned int... ChildLeft, unsigned int... ChildRight>
    static unsigned int
    getChildNeighbors(ParameterPack::Pack<ChildLeft...>, ParameterPack::Pack<ChildRight...>,
                      const NeighborType &parentWindow,
                      StaticWindow<Node *, ParameterPack::Pack<(ChildLeft + ChildRight + 1)...>> &childWindow,
                      unsigned int childNumber);

  private:
    template <int Mode, typename Initializer>
    NeighborType &_getNeighbors(const Node *node, typename Node::NodeAllocator *nodeAllocator,
                                Initializer *initializer);
    void _invalidateDeeper(int d);
};
} // namespace Velmora
