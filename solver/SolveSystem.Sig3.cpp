// The multigrid solve of solution signature 3 with the program's interpolation info.
#include "solver/SolveSystem.h"

namespace Velmora
{
VELMORA_SOLVE_SYSTEM(template, 3, 1)
} // namespace Velmora
