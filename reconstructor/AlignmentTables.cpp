/*
 * Computes the axis rows by formula and copies the diagonal rows from literals; frames refer to
 * directions by row number, so reordering the directions means renumbering the frames.
 */
#include "reconstructor/AlignmentTables.h"

#include <cmath>

namespace Velmora
{
namespace Reconstructor
{
float AlignmentDirections[AlignmentDirectionCount][3];
unsigned int AlignmentFrames[AlignmentDirectionCount][3];

void InitAlignmentTables()
{
    for (unsigned int k = 0; k < 3; k++)
    {
        for (unsigned int c = 0; c < 3; c++) AlignmentDirections[k][c] = c == k ? 1.0f : 0.0f;
        // Taking the other two axes in cyclic order keeps the frame right-handed: k = 1 gives (2,
        // 0, 1), and z cross x is y.
        AlignmentFrames[k][0] = (k + 1) % 3;
        AlignmentFrames[k][1] = (k + 2) % 3;
        AlignmentFrames[k][2] = k;
    }

    // The square root in double, the quotients in float: a = 0.70710677f.
    const float root = static_cast<float>(std::sqrt(2.0));
    const float a = 1.0f / root, m = -1.0f / root, o = 0.0f / root;
    const float diagonals[6][3] = {{a, a, o}, {a, o, a}, {o, a, a}, {a, m, o}, {a, o, m}, {o, a, m}};
    // The order of the first two entries fixes the sign: in {2, 6, 3}, z cross (a, -a, 0) is (a,
    // a, 0), while swapping them would give its negative.
    const unsigned int frames[6][3] = {{2, 6, 3}, {7, 1, 4}, {0, 8, 5}, {3, 2, 6}, {1, 4, 7}, {5, 0, 8}};
    for (unsigned int k = 3; k < AlignmentDirectionCount; k++)
        for (unsigned int c = 0; c < 3; c++)
        {
            AlignmentDirections[k][c] = diagonals[k - 3][c];
            AlignmentFrames[k][c] = frames[k - 3][c];
        }
}

namespace
{
// Fills the tables before main.
const bool AlignmentTablesInitialized = (InitAlignmentTables(), true);
} // namespace
} // namespace Reconstructor
} // namespace Velmora
