// Numbering of the corners, edges, faces and cells of the segment, the square and the cube, and the
// fixed tables that relate them. The extractor's per-cell loops read these relations instead of
// recomputing them.
//
// An element of Cube<D> is given by one direction per axis: BACK (it lies in the lower bounding plane
// of that axis), CROSS (it spans the axis) or FRONT (the upper bounding plane). A K-dimensional element
// has exactly K CROSS axes. Elements are numbered recursively on the last axis: first those whose last
// direction is BACK (in the order of the K-elements of Cube<D-1>), then CROSS (in the order of the
// (K-1)-elements of Cube<D-1>), then FRONT. So a corner's index is x + 2y + 4z, the child number of the
// octree.
//
// Neighbour window: the 3^D cells around a cell, coordinate 0 (previous), 1 (same), 2 (next) per axis,
// index 9x + 3y + z for D = 3 (the cell itself is 13) and 3x + y for D = 2 (the cell itself is 4).
//
// Incident cells of a K-element: the 2^(D-K) cells of the window that share it, numbered by one bit per
// non-CROSS axis (in axis order, lowest bit first); bit 0 is the cell on the lower side of the element,
// bit 1 the cell on the upper side.
//
// All tables are computed at compile time: they are constant for the life of the process and any thread
// may read them at any time.
#pragma once

#include <array>
#include <cstddef>

namespace Velmora
{
namespace HyperCube
{
enum Direction : int
{
    BACK = 0,
    CROSS = 1,
    FRONT = 2
};

// C(n, k); 0 when k > n.
constexpr unsigned int Choose(int n, int k)
{
    if (k < 0 || k > n) return 0;
    unsigned long long c = 1;
    for (int i = 1; i <= k; i++)
        c = c * static_cast<unsigned long long>(n - k + i) / static_cast<unsigned long long>(i);
    return static_cast<unsigned int>(c);
}

// E(D, K) = C(D, K) * 2^(D-K), the number of K-dimensional elements of the D-cube; 0 when K < 0 or K > D.
constexpr unsigned int ElementCount(int D, int K) { return (K < 0 || K > D) ? 0u : Choose(D, K) << (D - K); }

namespace _Tables
{
// Directions of element `index` of the K-elements of the D-cube, written to dirs[0 .. D-1].
constexpr void Directions(int D, int K, unsigned int index, Direction *dirs)
{
    for (int d = D; d > 0; d--)
    {
        const unsigned int back = ElementCount(d - 1, K), cross = ElementCount(d - 1, K - 1);
        if (index < back)
            dirs[d - 1] = BACK;
        else if (index < back + cross)
        {
            dirs[d - 1] = CROSS;
            index -= back;
            K--;
        }
        else
        {
            dirs[d - 1] = FRONT;
            index -= back + cross;
        }
    }
}

// Index of the element with directions dirs[0 .. D-1] among the elements of its dimension.
constexpr unsigned int Index(int D, const Direction *dirs)
{
    unsigned int index = 0;
    int K = 0;
    for (int d = 1; d <= D; d++)
    {
        // K counts the CROSS axes among the first d, the dimension of the element built so far.
        const Direction dir = dirs[d - 1];
        if (dir == CROSS) K++;
        if (dir == CROSS)
            index += ElementCount(d - 1, K);
        else if (dir == FRONT)
            index += ElementCount(d - 1, K) + ElementCount(d - 1, K - 1);
    }
    return index;
}

// Number of CROSS directions among dirs[0 .. D-1].
constexpr int CrossCount(int D, const Direction *dirs)
{
    int count = 0;
    for (int d = 0; d < D; d++) count += dirs[d] == CROSS ? 1 : 0;
    return count;
}

// Window index of a cell with per-axis coordinates coords[0 .. D-1] (x most significant).
constexpr unsigned int WindowIndex(int D, const int *coords)
{
    unsigned int index = 0;
    for (int d = 0; d < D; d++) index = index * 3 + static_cast<unsigned int>(coords[d]);
    return index;
}

template <unsigned int D, unsigned int K>
constexpr std::array<std::array<Direction, D>, ElementCount(D, K)> MakeElementDirections()
{
    std::array<std::array<Direction, D>, ElementCount(D, K)> table{};
    for (unsigned int e = 0; e < ElementCount(D, K); e++)
    {
        Direction dirs[D > 0 ? D : 1] = {};
        Directions(D, K, e, dirs);
        for (unsigned int d = 0; d < D; d++) table[e][d] = dirs[d];
    }
    return table;
}

template <unsigned int D, unsigned int K2, unsigned int K1>
constexpr std::array<std::array<bool, ElementCount(D, K1)>, ElementCount(D, K2)> MakeContains()
{
    std::array<std::array<bool, ElementCount(D, K1)>, ElementCount(D, K2)> table{};
    for (unsigned int b = 0; b < ElementCount(D, K2); b++)
    {
        Direction bDirs[D] = {};
        Directions(D, K2, b, bDirs);
        for (unsigned int a = 0; a < ElementCount(D, K1); a++)
        {
            Direction aDirs[D] = {};
            Directions(D, K1, a, aDirs);
            bool contains = true;
            for (unsigned int d = 0; d < D; d++)
                if (bDirs[d] != CROSS && bDirs[d] != aDirs[d]) contains = false;
            table[b][a] = contains;
        }
    }
    return table;
}

template <unsigned int D, unsigned int K1, unsigned int K2>
constexpr std::array<std::array<bool, ElementCount(D, K2)>, ElementCount(D, K1)> MakeContainedIn()
{
    constexpr auto contains = MakeContains<D, K2, K1>();
    std::array<std::array<bool, ElementCount(D, K2)>, ElementCount(D, K1)> table{};
    for (unsigned int a = 0; a < ElementCount(D, K1); a++)
        for (unsigned int b = 0; b < ElementCount(D, K2); b++) table[a][b] = contains[b][a];
    return table;
}

// The K1-elements inside each K2-element, in the order of the K2-element's own K1-elements: its CROSS
// axes, in axis order, are the axes of a K2-cube; its other directions are kept.
template <unsigned int D, unsigned int K2, unsigned int K1>
constexpr std::array<std::array<unsigned int, ElementCount(K2, K1)>, ElementCount(D, K2)> MakeSubElements()
{
    std::array<std::array<unsigned int, ElementCount(K2, K1)>, ElementCount(D, K2)> table{};
    for (unsigned int b = 0; b < ElementCount(D, K2); b++)
    {
        Direction bDirs[D] = {};
        Directions(D, K2, b, bDirs);
        for (unsigned int j = 0; j < ElementCount(K2, K1); j++)
        {
            Direction jDirs[K2 > 0 ? K2 : 1] = {};
            Directions(K2, K1, j, jDirs);
            Direction dirs[D] = {};
            unsigned int k = 0;
            for (unsigned int d = 0; d < D; d++) dirs[d] = bDirs[d] == CROSS ? jDirs[k++] : bDirs[d];
            table[b][j] = Index(D, dirs);
        }
    }
    return table;
}

// The K2-elements containing each K1-element, ordered by the set of axes turned to CROSS, sets taken in
// lexicographic order of their axes (x before y before z; xy, xz, yz).
template <unsigned int D, unsigned int K1, unsigned int K2>
constexpr std::array<std::array<unsigned int, Choose(D - K1, K2 - K1)>, ElementCount(D, K1)> MakeSuperElements()
{
    std::array<std::array<unsigned int, Choose(D - K1, K2 - K1)>, ElementCount(D, K1)> table{};
    constexpr unsigned int free = D - K1, turned = K2 - K1;
    for (unsigned int a = 0; a < ElementCount(D, K1); a++)
    {
        Direction aDirs[D] = {};
        Directions(D, K1, a, aDirs);
        unsigned int freeAxes[D > 0 ? D : 1] = {};
        unsigned int n = 0;
        for (unsigned int d = 0; d < D; d++)
            if (aDirs[d] != CROSS) freeAxes[n++] = d;
        // Combinations of `turned` positions out of `free`, in lexicographic order.
        unsigned int pick[D > 0 ? D : 1] = {};
        for (unsigned int i = 0; i < turned; i++) pick[i] = i;
        for (unsigned int c = 0; c < Choose(free, turned); c++)
        {
            Direction dirs[D] = {};
            for (unsigned int d = 0; d < D; d++) dirs[d] = aDirs[d];
            for (unsigned int i = 0; i < turned; i++) dirs[freeAxes[pick[i]]] = CROSS;
            table[a][c] = Index(D, dirs);
            // Next combination.
            int i = static_cast<int>(turned) - 1;
            while (i >= 0 && pick[i] == free - turned + static_cast<unsigned int>(i)) i--;
            if (i >= 0)
            {
                pick[i]++;
                for (unsigned int j = static_cast<unsigned int>(i) + 1; j < turned; j++) pick[j] = pick[j - 1] + 1;
            }
        }
    }
    return table;
}

template <unsigned int D, unsigned int K>
constexpr std::array<std::array<unsigned int, (1u << (D - K))>, ElementCount(D, K)> MakeIncidentCubeCells()
{
    std::array<std::array<unsigned int, (1u << (D - K))>, ElementCount(D, K)> table{};
    for (unsigned int e = 0; e < ElementCount(D, K); e++)
    {
        Direction dirs[D] = {};
        Directions(D, K, e, dirs);
        for (unsigned int c = 0; c < (1u << (D - K)); c++)
        {
            int coords[D] = {};
            unsigned int bit = 0;
            for (unsigned int d = 0; d < D; d++)
            {
                if (dirs[d] == CROSS)
                    coords[d] = 1;
                else
                    coords[d] = (dirs[d] == BACK ? 0 : 1) + static_cast<int>((c >> bit++) & 1);
            }
            table[e][c] = WindowIndex(D, coords);
        }
    }
    return table;
}

// The directions of element e as seen from its incident cell c: FRONT where c's bit is 0, BACK where 1.
constexpr void IncidentDirections(int D, const Direction *dirs, unsigned int c, Direction *out)
{
    unsigned int bit = 0;
    for (int d = 0; d < D; d++)
    {
        if (dirs[d] == CROSS)
            out[d] = CROSS;
        else
            out[d] = ((c >> bit++) & 1) ? BACK : FRONT;
    }
}

template <unsigned int D, unsigned int K>
constexpr std::array<std::array<unsigned int, (1u << (D - K))>, ElementCount(D, K)> MakeIncidentCubeElement()
{
    std::array<std::array<unsigned int, (1u << (D - K))>, ElementCount(D, K)> table{};
    for (unsigned int e = 0; e < ElementCount(D, K); e++)
    {
        Direction dirs[D] = {};
        Directions(D, K, e, dirs);
        for (unsigned int c = 0; c < (1u << (D - K)); c++)
        {
            Direction seen[D] = {};
            IncidentDirections(D, dirs, c, seen);
            table[e][c] = Index(D, seen);
        }
    }
    return table;
}

// As MakeIncidentCubeElement, with the last axis dropped: the index in the (D-1)-cube.
template <unsigned int D, unsigned int K>
constexpr std::array<std::array<unsigned int, (1u << (D - K))>, ElementCount(D, K)> MakeIncidentCubeProjectedElement()
{
    std::array<std::array<unsigned int, (1u << (D - K))>, ElementCount(D, K)> table{};
    for (unsigned int e = 0; e < ElementCount(D, K); e++)
    {
        Direction dirs[D] = {};
        Directions(D, K, e, dirs);
        for (unsigned int c = 0; c < (1u << (D - K)); c++)
        {
            Direction seen[D] = {};
            IncidentDirections(D, dirs, c, seen);
            table[e][c] = Index(D - 1, seen);
        }
    }
    return table;
}

template <unsigned int D, unsigned int K> constexpr std::array<unsigned int, ElementCount(D, K)> MakeSelfIncidentCube()
{
    std::array<unsigned int, ElementCount(D, K)> table{};
    for (unsigned int e = 0; e < ElementCount(D, K); e++)
    {
        Direction dirs[D] = {};
        Directions(D, K, e, dirs);
        unsigned int c = 0, bit = 0;
        for (unsigned int d = 0; d < D; d++)
            if (dirs[d] != CROSS)
            {
                if (dirs[d] == BACK) c |= 1u << bit;
                bit++;
            }
        table[e] = c;
    }
    return table;
}

template <unsigned int D, unsigned int K> constexpr std::array<unsigned int, ElementCount(D, K)> MakeAntipodalCell()
{
    constexpr auto cells = MakeIncidentCubeCells<D, K>();
    constexpr auto self = MakeSelfIncidentCube<D, K>();
    std::array<unsigned int, ElementCount(D, K)> table{};
    for (unsigned int e = 0; e < ElementCount(D, K); e++) table[e] = cells[e][self[e] ^ ((1u << (D - K)) - 1)];
    return table;
}
} // namespace _Tables

// --- The D-cube ---

template <unsigned int D> struct Cube
{
    // Number of K-dimensional elements.
    template <unsigned int K> static constexpr unsigned int ElementNum() { return ElementCount(D, K); }

    // A K-dimensional element, by its index in [0, ElementNum<K>()).
    template <unsigned int K> struct Element
    {
        static_assert(K <= D, "An element cannot have more dimensions than its cube");
        static constexpr unsigned int Dimension = K;

        unsigned int index;

        constexpr Element() : index(0) {}
        constexpr explicit Element(unsigned int i) : index(i) {}

        // The element whose last direction is `dir` and whose first D-1 directions are those of element
        // `lowerIndex` of Cube<D-1> (a K-element for BACK and FRONT, a (K-1)-element for CROSS).
        // Throws "Bad direction: " for a direction that this element dimension does not allow.
        Element(Direction dir, unsigned int lowerIndex) : index(0) { _setElement(dir, lowerIndex); }

        // The element with directions dirs[0 .. D-1]. Throws "Bad direction: " for a value outside
        // BACK, CROSS, FRONT or a direction that leaves the wrong number of CROSS axes.
        explicit Element(const Direction *dirs);

        // Its D directions, axis 0 first.
        void directions(Direction *dirs) const { _Tables::Directions(D, K, index, dirs); }

        constexpr bool operator==(const Element &e) const { return index == e.index; }
        constexpr bool operator!=(const Element &e) const { return index != e.index; }

      private:
        void _setElement(Direction dir, unsigned int lowerIndex);
    };

    // --- Tables, rows in element order ---

    // [E(K)][D]: the directions of each K-element.
    template <unsigned int K>
    static constexpr std::array<std::array<Direction, D>, ElementCount(D, K)>
        ElementDirections = _Tables::MakeElementDirections<D, K>();

    // [E(K2)][E(K1)]: whether K2-element b contains K1-element a.
    template <unsigned int K2, unsigned int K1>
    static constexpr std::array<std::array<bool, ElementCount(D, K1)>, ElementCount(D, K2)>
        Contains = _Tables::MakeContains<D, K2, K1>();

    // [E(K1)][E(K2)]: whether K1-element a lies in K2-element b.
    template <unsigned int K1, unsigned int K2>
    static constexpr std::array<std::array<bool, ElementCount(D, K2)>, ElementCount(D, K1)>
        ContainedIn = _Tables::MakeContainedIn<D, K1, K2>();

    // [E(K2)][E_K2(K1)]: the K1-elements inside each K2-element, in the order of the K2-element's own
    // elements (an edge lists the corner at its lower end first).
    template <unsigned int K2, unsigned int K1>
    static constexpr std::array<std::array<unsigned int, ElementCount(K2, K1)>, ElementCount(D, K2)>
        SubElements = _Tables::MakeSubElements<D, K2, K1>();

    // [E(K1)][C(D-K1, K2-K1)]: the K2-elements containing each K1-element, ordered by the axes turned to
    // CROSS (x, y, z; then xy, xz, yz). Not ascending: edge 6 gives faces 4 then 2.
    template <unsigned int K1, unsigned int K2>
    static constexpr std::array<std::array<unsigned int, Choose(D - K1, K2 - K1)>, ElementCount(D, K1)>
        SuperElements = _Tables::MakeSuperElements<D, K1, K2>();

    // [E(K)][2^(D-K)]: the window index of each incident cell of each K-element.
    template <unsigned int K>
    static constexpr std::array<std::array<unsigned int, (1u << (D - K))>, ElementCount(D, K)>
        IncidentCubeCells = _Tables::MakeIncidentCubeCells<D, K>();

    // [E(K)][2^(D-K)]: the index of the element as seen from each incident cell.
    template <unsigned int K>
    static constexpr std::array<std::array<unsigned int, (1u << (D - K))>, ElementCount(D, K)>
        IncidentCubeElement = _Tables::MakeIncidentCubeElement<D, K>();

    // [E(K)][2^(D-K)]: as IncidentCubeElement with the last axis dropped, an index into Cube<D-1>.
    template <unsigned int K>
    static constexpr std::array<std::array<unsigned int, (1u << (D - K))>, ElementCount(D, K)>
        IncidentCubeProjectedElement = _Tables::MakeIncidentCubeProjectedElement<D, K>();

    // [E(K)]: the incident-cell number of the cell itself.
    template <unsigned int K>
    static constexpr std::array<unsigned int, ElementCount(D, K)>
        SelfIncidentCube = _Tables::MakeSelfIncidentCube<D, K>();

    // [E(K)]: the window index of the incident cell that meets the cell itself only in the element.
    template <unsigned int K>
    static constexpr std::array<unsigned int, ElementCount(D, K)> AntipodalCell = _Tables::MakeAntipodalCell<D, K>();

    // The marching code of face `face` (a (D-1)-element) from the code of the whole cell: bit k is bit c of
    // `cubeCode`, c being the cube corner at corner k of the face's own numbering. Face 0 gives the low
    // half of the cube code, the last face the high half.
    static constexpr unsigned int FaceMCIndex(unsigned int face, unsigned int cubeCode)
    {
        unsigned int code = 0;
        for (unsigned int k = 0; k < ElementCount(D - 1, 0); k++)
            code |= ((cubeCode >> SubElements<D - 1, 0>[face][k]) & 1u) << k;
        return code;
    }
};

// The 0-cube: one element, the end of the recursion of element construction.
template <> struct Cube<0>
{
    template <unsigned int K> static constexpr unsigned int ElementNum() { return ElementCount(0, K); }

    template <unsigned int K> struct Element
    {
        static_assert(K == 0, "The 0-cube has only its one point");
        static constexpr unsigned int Dimension = K;
        unsigned int index;
        constexpr Element() : index(0) {}
        constexpr explicit Element(unsigned int i) : index(i) {}
        explicit Element(const Direction *) : index(0) {}
    };
};
} // namespace HyperCube
} // namespace Velmora

#include "levelset/MarchingCubes.inl"
