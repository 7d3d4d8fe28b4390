// The nine directions along which the unit-cube transform may align the samples (the three coordinate axes and
// the six face diagonals of the cube) and, per direction, the frame that makes it the z axis. Both tables are
// filled once by a static initialiser before main and only read afterwards, from any thread.
#pragma once

namespace Velmora
{
namespace Reconstructor
{
constexpr unsigned int AlignmentDirectionCount = 9;

// Row k: unit direction k (x, y, z). 0 to 2 are the axes, 3 to 8 the diagonals (a, a, 0), (a, 0, a), (0, a, a),
// (a, -a, 0), (a, 0, -a), (0, a, -a) with a = 1 / sqrt(2).
extern float AlignmentDirections[AlignmentDirectionCount][3];
// Row k: the directions that become the x, y and z axes when direction k is chosen; the third is k, and every
// frame is orthonormal and right-handed (first x second = third). Frame 2 is the identity.
extern unsigned int AlignmentFrames[AlignmentDirectionCount][3];

// Writes both tables. Runs among the static initialisers; calling it again rewrites the same values.
void InitAlignmentTables();
} // namespace Reconstructor
} // namespace Velmora
