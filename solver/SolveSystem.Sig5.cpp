// The multigrid solve of solution signature 5 with the program's interpolation info.
#include "solver/SolveSystem.h"

namespace Velmora
{
VELMORA_SOLVE_SYSTEM(template, 5, 1)
} // namespace Velmora
