// Entries of a node's 3x3x3 neighbour window taken from its parent's window, for the passes that read a few of
// them: the cells across a face or around an edge, or the layers of the window on one side of the node.
//
// Entry (x * 3 + y) * 3 + z of a node's window is its neighbour of the same depth at relative offset
// (x - 1, y - 1, z - 1). Along each axis the neighbour at offset o of a node with child bit b is child bit
// (b + o) mod 2 of the parent's neighbour at offset floor((b + o) / 2), so it is found from the parent's window,
// which a neighbour key keeps for all the parent's children, without building the node's own window. Entries
// are null where no node of that depth exists, as in the key's windows.
#pragma once

#include <type_traits>
#include <utility>

namespace Velmora
{
namespace LevelSetExtraction
{
// The per-axis step for child bit `bit` and relative offset `offset` (-1, 0 or +1): the parent's window position
// (0 to 2) and the child bit of the neighbour.
inline void ChildWindowAxis(unsigned int bit, int offset, unsigned int &parentPosition, unsigned int &childBit)
{
    const int shifted = static_cast<int>(bit) + offset;
    const int half = shifted < 0 ? -1 : shifted / 2;
    parentPosition = static_cast<unsigned int>(half + 1);
    childBit = static_cast<unsigned int>(shifted - 2 * half);
}

// The node at entry `entry` of the window of the child `childNumber` of the centre of `parentWindow`.
template <typename Window>
std::decay_t<decltype(std::declval<Window>().data[0])> ChildWindowEntry(const Window &parentWindow,
                                                                        unsigned int childNumber, unsigned int entry)
{
    unsigned int parentEntry = 0, child = 0;
    for (unsigned int a = 0, step = 9; a < 3; a++, step /= 3)
    {
        unsigned int position, bit;
        ChildWindowAxis((childNumber >> a) & 1, static_cast<int>(entry / step % 3) - 1, position, bit);
        parentEntry = parentEntry * 3 + position;
        child |= bit << a;
    }
    const auto neighbor = parentWindow.data[parentEntry];
    const auto children = neighbor ? neighbor->loadChildren() : nullptr;
    return children ? children + child : nullptr;
}

// visit(entry, neighbor, child) for every entry of the layers zFirst .. zLast (relative z offsets) of the window
// of `node` (which has a parent): the entry's node is child `child` of the parent's neighbour `neighbor` (an entry of
// `parentWindow`, possibly null), so a visitor can read what the parent knows of its children there.
template <typename Window, typename Node, typename Visit>
void ForChildWindowLayers(const Window &parentWindow, const Node *node, int zFirst, int zLast, Visit &&visit)
{
    const unsigned int childNumber = node->childNumber();
    unsigned int position[3][3], bit[3][3];
    for (unsigned int a = 0; a < 3; a++)
        for (int o = -1; o <= 1; o++) ChildWindowAxis((childNumber >> a) & 1, o, position[a][o + 1], bit[a][o + 1]);
    for (unsigned int x = 0; x < 3; x++)
        for (unsigned int y = 0; y < 3; y++)
            for (int z = zFirst; z <= zLast; z++)
            {
                const unsigned int r = static_cast<unsigned int>(z + 1);
                visit((x * 3 + y) * 3 + r, parentWindow.data[(position[0][x] * 3 + position[1][y]) * 3 + position[2][r]],
                      bit[0][x] | bit[1][y] << 1 | bit[2][r] << 2);
            }
}
} // namespace LevelSetExtraction
} // namespace Velmora
