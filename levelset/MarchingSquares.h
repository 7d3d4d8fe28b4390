// Marching squares on one face of a cell: the face's 4-bit code from its corner values and the directed
// iso-edges that each code gives, as pairs of square edges.
//
// Square corners are numbered k = u + 2v and square edges 0 (v = 0), 1 (u = 0), 2 (u = 1), 3 (v = 1), as in
// HyperCube::Cube<2>. Bit k of a code is set when the value at corner k lies strictly below the iso-value.
// In the face's frame (u to the right, v up) each iso-edge has the set corners on its right.
#pragma once

namespace Velmora
{
namespace LevelSetExtraction
{
// Per code, the iso-edges as (start edge, end edge) pairs, ended by -1. The ambiguous codes 6 and 9 keep
// their two set corners joined across the face; a code and its complement list the same iso-edge in
// opposite directions.
inline constexpr int MarchingSquaresEdgeTable[16][5] = {
    {-1, -1, -1, -1, -1}, //  0
    {1, 0, -1, -1, -1},   //  1
    {0, 2, -1, -1, -1},   //  2
    {1, 2, -1, -1, -1},   //  3
    {3, 1, -1, -1, -1},   //  4
    {3, 0, -1, -1, -1},   //  5
    {0, 1, 3, 2, -1},     //  6
    {3, 2, -1, -1, -1},   //  7
    {2, 3, -1, -1, -1},   //  8
    {1, 3, 2, 0, -1},     //  9
    {0, 3, -1, -1, -1},   // 10
    {1, 3, -1, -1, -1},   // 11
    {2, 1, -1, -1, -1},   // 12
    {2, 0, -1, -1, -1},   // 13
    {0, 1, -1, -1, -1},   // 14
    {-1, -1, -1, -1, -1}, // 15
};

// The code of a face with the corner values values[0 .. 3]: bit k set when values[k] < isoValue. A value
// equal to the iso-value, and a NaN, leave the bit clear.
template <typename Real> unsigned char SquareCode(const Real values[4], Real isoValue)
{
    return static_cast<unsigned char>((values[0] < isoValue ? 1 : 0) | (values[1] < isoValue ? 2 : 0) |
                                      (values[2] < isoValue ? 4 : 0) | (values[3] < isoValue ? 8 : 0));
}
} // namespace LevelSetExtraction
} // namespace Velmora
