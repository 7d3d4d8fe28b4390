// The multigrid solve of solution signature 4 with the program's interpolation info.
#include "solver/SolveSystem.h"

namespace Velmora
{
VELMORA_SOLVE_SYSTEM(template, 4, 1)
} // namespace Velmora
