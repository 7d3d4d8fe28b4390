// Bodies of the neighbour keys (NeighborKey.h).
#include <cassert>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace Velmora
{
// --- Child-window step ---

namespace NeighborWindowInternal
{
constexpr int FloorHalf(int s) { return s >= 0 ? s / 2 : -((1 - s) / 2); }

constexpr unsigned int MaxOf(std::initializer_list<unsigned int> values)
{
    unsigned int m = 0;
    for (unsigned int v : values)
        if (v > m) m = v;
    return m;
}

// True when, for both parities of the child, the parent of every child-window cell lies in the parent window.
template <unsigned int Dim>
constexpr bool Covers(std::initializer_list<unsigned int> parentLeft, std::initializer_list<unsigned int> parentRight,
                      std::initializer_list<unsigned int> childLeft, std::initializer_list<unsigned int> childRight)
{
    for (unsigned int a = 0; a < Dim; a++)
    {
        const int pl = int(parentLeft.begin()[a]), pr = int(parentRight.begin()[a]);
        const int cl = int(childLeft.begin()[a]), cr = int(childRight.begin()[a]);
        if (FloorHalf(-cl) < -pl || FloorHalf(1 + cr) > pr) return false;
    }
    return true;
}
} // namespace NeighborWindowInternal

template <typename Node, unsigned int... ParentLeft, unsigned int... ParentRight, unsigned int... ChildLeft,
          unsigned int... ChildRight>
struct NeighborWindowStep<Node, ParameterPack::Pack<ParentLeft...>, ParameterPack::Pack<ParentRight...>,
                          ParameterPack::Pack<ChildLeft...>, ParameterPack::Pack<ChildRight...>>
{
    static constexpr unsigned int Dim = sizeof...(ParentLeft);
    using ParentWindow = StaticWindow<Node *, ParameterPack::Pack<(ParentLeft + ParentRight + 1)...>>;
    using ChildWindow = StaticWindow<Node *, ParameterPack::Pack<(ChildLeft + ChildRight + 1)...>>;

    static constexpr int FloorHalf(int s) { return NeighborWindowInternal::FloorHalf(s); }

    static_assert(sizeof...(ChildLeft) == Dim && sizeof...(ParentRight) == Dim && sizeof...(ChildRight) == Dim,
                  "Window radii need one value per axis");
    static_assert(NeighborWindowInternal::Covers<Dim>({ParentLeft...}, {ParentRight...}, {ChildLeft...},
                                                      {ChildRight...}),
                  "The parent window does not cover the parents of the child window");

    static constexpr unsigned int MaxChildWidth = NeighborWindowInternal::MaxOf({(ChildLeft + ChildRight + 1)...});

    struct Tables
    {
        // Per axis and child-window position: the parent-window position and the child bit.
        unsigned int parentPosition[Dim][MaxChildWidth];
        unsigned int childBit[Dim][MaxChildWidth];
    };

    static constexpr Tables MakeTables(unsigned int childNumber)
    {
        const int parentLeft[] = {int(ParentLeft)...};
        const int childLeft[] = {int(ChildLeft)...};
        const int childWidths[] = {int(ChildLeft + ChildRight + 1)...};
        Tables tables{};
        for (unsigned int a = 0; a < Dim; a++)
        {
            const int bit = static_cast<int>((childNumber >> a) & 1);
            for (int r = 0; r < childWidths[a]; r++)
            {
                const int s = bit + r - childLeft[a];
                const int half = FloorHalf(s);
                tables.parentPosition[a][r] = static_cast<unsigned int>(parentLeft[a] + half);
                tables.childBit[a][r] = static_cast<unsigned int>(s - 2 * half);
            }
        }
        return tables;
    }

    // The tables of every child number, built at compile time.
    struct AllTables
    {
        Tables child[size_t(1) << Dim];
    };
    static constexpr AllTables MakeAllTables()
    {
        AllTables all{};
        for (unsigned int c = 0; c < (1u << Dim); c++) all.child[c] = MakeTables(c);
        return all;
    }
    static constexpr AllTables ChildTables = MakeAllTables();

    template <bool CreateNodes, typename Initializer, unsigned int A>
    static void _fill(const Tables &tables, const ParentWindow &parentWindow, ChildWindow &childWindow,
                      size_t parentIndex, size_t childIndex, unsigned int childNumber, unsigned int &count,
                      typename Node::NodeAllocator *nodeAllocator, Initializer *initializer)
    {
        constexpr unsigned int parentWidths[] = {(ParentLeft + ParentRight + 1)...};
        constexpr unsigned int childWidths[] = {(ChildLeft + ChildRight + 1)...};
        for (unsigned int r = 0; r < childWidths[A]; r++)
        {
            const size_t p = parentIndex * parentWidths[A] + tables.parentPosition[A][r];
            const size_t c = childIndex * childWidths[A] + r;
            const unsigned int n = childNumber | (tables.childBit[A][r] << A);
            if constexpr (A + 1 < Dim)
                _fill<CreateNodes, Initializer, A + 1>(tables, parentWindow, childWindow, p, c, n, count, nodeAllocator,
                                                       initializer);
            else
            {
                Node *neighbor = parentWindow.data[p];
                Node *children = neighbor ? neighbor->loadChildren() : nullptr;
                if constexpr (CreateNodes)
                    if (neighbor && !children)
                    {
                        neighbor->_initChildren_s(nodeAllocator, *initializer);
                        children = neighbor->loadChildren();
                    }
                childWindow.data[c] = children ? children + n : nullptr;
                if (children) count++;
            }
        }
    }

    // Writes every entry of `childWindow`.
    template <bool CreateNodes, typename Initializer>
    static unsigned int Run(const ParentWindow &parentWindow, ChildWindow &childWindow, unsigned int childNumber,
                            typename Node::NodeAllocator *nodeAllocator, Initializer *initializer)
    {
        unsigned int count = 0;
        _fill<CreateNodes, Initializer, 0>(ChildTables.child[childNumber], parentWindow, childWindow, 0, 0, 0, count,
                                           nodeAllocator, initializer);
        return count;
    }
};

// --- Key ---

template <typename Node, unsigned int... Left, unsigned int... Right>
TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::TreeNeighborKey()
    : depth(-1), neighbors(nullptr)
{
}

template <typename Node, unsigned int... Left, unsigned int... Right>
TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::TreeNeighborKey(
    const TreeNeighborKey &key)
    : depth(-1), neighbors(nullptr)
{
    *this = key;
}

template <typename Node, unsigned int... Left, unsigned int... Right>
TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::TreeNeighborKey(
    TreeNeighborKey &&key) noexcept
    : depth(key.depth), neighbors(key.neighbors)
{
    key.depth = -1;
    key.neighbors = nullptr;
}

template <typename Node, unsigned int... Left, unsigned int... Right>
TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>> &
TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::operator=(
    const TreeNeighborKey &key)
{
    if (this == &key) return *this;
    set(key.depth);
    for (int d = 0; d <= depth; d++) neighbors[d] = key.neighbors[d];
    return *this;
}

template <typename Node, unsigned int... Left, unsigned int... Right>
TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>> &
TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::operator=(
    TreeNeighborKey &&key) noexcept
{
    std::swap(depth, key.depth);
    std::swap(neighbors, key.neighbors);
    return *this;
}

template <typename Node, unsigned int... Left, unsigned int... Right>
TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::~TreeNeighborKey()
{
    delete[] neighbors;
    neighbors = nullptr;
}

template <typename Node, unsigned int... Left, unsigned int... Right>
void TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::set(int d)
{
    delete[] neighbors;
    neighbors = nullptr;
    depth = d;
    if (d < 0) return;
    neighbors = new NeighborType[d + 1];
    for (int k = 0; k <= d; k++) neighbors[k].clear();
}

template <typename Node, unsigned int... Left, unsigned int... Right>
void TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::_invalidateDeeper(int d)
{
    for (int k = d + 1; k <= depth; k++)
    {
        if (!neighbors[k].data[CenterIndex]) break;
        neighbors[k].data[CenterIndex] = nullptr;
    }
}

// Mode 0: cached look-up; 1: complete look-up; 2: creating look-up.
template <typename Node, unsigned int... Left, unsigned int... Right>
template <int Mode, typename Initializer>
typename TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::NeighborType &
TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::_getNeighbors(
    const Node *node, typename Node::NodeAllocator *nodeAllocator, Initializer *initializer)
{
    const int d = static_cast<int>(node->depth);
    assert(neighbors && d <= depth);
    NeighborType &window = neighbors[d];
    if (window.data[CenterIndex] == node)
    {
        if constexpr (Mode == 0) return window;
        bool full = true;
        for (size_t i = 0; i < NeighborType::Size; i++)
            if (!window.data[i]) full = false;
        if (full) return window;
        window.data[CenterIndex] = nullptr;
    }
    _invalidateDeeper(d);
    if (const Node *parent = node->parent())
    {
        // The parent's window first: filling it may reuse this depth's window only through deeper depths.
        window.data[CenterIndex] = nullptr;
        const NeighborType &parentWindow = _getNeighbors<Mode>(parent, nodeAllocator, initializer);
        NeighborWindowStep<Node, LeftRadii, RightRadii, LeftRadii, RightRadii>::template Run<Mode == 2>(
            parentWindow, window, node->childNumber(), nodeAllocator, initializer);
    }
    else
    {
        window.clear();
        window.data[CenterIndex] = const_cast<Node *>(node);
    }
    return window;
}

template <typename Node, unsigned int... Left, unsigned int... Right>
template <bool Complete>
typename TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::NeighborType &
TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::getNeighbors(const Node *node)
{
    return _getNeighbors < Complete ? 1 : 0, int > (node, nullptr, nullptr);
}

template <typename Node, unsigned int... Left, unsigned int... Right>
template <typename Initializer>
typename TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::NeighborType &
TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::createNeighbors(
    Node *node, typename Node::NodeAllocator *nodeAllocator, Initializer &&initializer)
{
    return _getNeighbors<2, std::remove_reference_t<Initializer>>(node, nodeAllocator, &initializer);
}

template <typename Node, unsigned int... Left, unsigned int... Right>
template <unsigned int... CallerLeft, unsigned int... CallerRight>
void TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::getNeighbors(
    ParameterPack::Pack<CallerLeft...>, ParameterPack::Pack<CallerRight...>, const Node *node,
    StaticWindow<Node *, ParameterPack::Pack<(CallerLeft + CallerRight + 1)...>> &window)
{
    using CallerLeftRadii = ParameterPack::Pack<CallerLeft...>;
    using CallerRightRadii = ParameterPack::Pack<CallerRight...>;
    if (!node)
    {
        window.clear();
        return;
    }
    if (const Node *parent = node->parent())
    {
        const NeighborType &parentWindow = getNeighbors(parent);
        NeighborWindowStep<Node, LeftRadii, RightRadii, CallerLeftRadii, CallerRightRadii>::template Run<false, int>(
            parentWindow, window, node->childNumber(), nullptr, nullptr);
    }
    else
    {
        window.clear();
        window.data[NeighborWindow<Node, CallerLeftRadii, CallerRightRadii>::Center()] = const_cast<Node *>(node);
    }
}

template <typename Node, unsigned int... Left, unsigned int... Right>
void TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::getNeighbors(const Node *node,
                                                                                                      Window3 &window)
{
    getNeighbors(ParameterPack::Pack<(Left * 0 + 1)...>(), ParameterPack::Pack<(Left * 0 + 1)...>(), node, window);
}

template <typename Node, unsigned int... Left, unsigned int... Right>
void TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::getNeighbors(const Node *node,
                                                                                                      Window2 &window)
{
    getNeighbors(ParameterPack::Pack<(Left * 0 + 1)...>(), ParameterPack::Pack<(Left * 0)...>(), node, window);
}

template <typename Node, unsigned int... Left, unsigned int... Right>
void TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::getNeighbors(
    const Node *node, Window5 &parentWindow, Window5 &nodeWindow)
{
    using Radii2 = ParameterPack::Pack<(Left * 0 + 2)...>;
    constexpr size_t center = NeighborWindow<Node, Radii2, Radii2>::Center();
    const Node *parent = node->parent();
    if (!parent)
    {
        nodeWindow.clear();
        nodeWindow.data[center] = const_cast<Node *>(node);
        return;
    }
    if (const Node *grandparent = parent->parent())
    {
        const NeighborType &grandparentWindow = getNeighbors(grandparent);
        NeighborWindowStep<Node, LeftRadii, RightRadii, Radii2, Radii2>::template Run<false, int>(
            grandparentWindow, parentWindow, parent->childNumber(), nullptr, nullptr);
    }
    else
    {
        parentWindow.clear();
        parentWindow.data[center] = const_cast<Node *>(parent);
    }
    NeighborWindowStep<Node, Radii2, Radii2, Radii2, Radii2>::template Run<false, int>(
        parentWindow, nodeWindow, node->childNumber(), nullptr, nullptr);
}

template <typename Node, unsigned int... Left, unsigned int... Right>
unsigned int TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::getChildNeighbors(
    const NeighborType &parentWindow, NeighborType &childWindow, unsigned int childNumber)
{
    return NeighborWindowStep<Node, LeftRadii, RightRadii, LeftRadii, RightRadii>::template Run<false, int>(
        parentWindow, childWindow, childNumber, nullptr, nullptr);
}

template <typename Node, unsigned int... Left, unsigned int... Right>
template <unsigned int... ChildLeft, unsigned int... ChildRight>
unsigned int TreeNeighborKey<Node, ParameterPack::Pack<Left...>, ParameterPack::Pack<Right...>>::getChildNeighbors(
    ParameterPack::Pack<ChildLeft...>, ParameterPack::Pack<ChildRight...>, const NeighborType &parentWindow,
    StaticWindow<Node *, ParameterPack::Pack<(ChildLeft + ChildRight + 1)...>> &childWindow, unsigned int childNumber)
{
    return NeighborWindowStep<Node, LeftRadii, RightRadii, ParameterPack::Pack<ChildLeft...>,
                              ParameterPack::Pack<ChildRight...>>::template Run<false, int>(parentWindow, childWindow,
                                                                                            childNumber, nullptr,
                                                                                            nullptr);
}
} // namespace Velmora
