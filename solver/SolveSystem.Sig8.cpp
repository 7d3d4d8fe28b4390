// The multigrid solve of solution signature 8 with the program's interpolation info.
#include "solver/SolveSystem.h"

namespace Velmora
{
VELMORA_SOLVE_SYSTEM(template, 8, 2)
} // namespace Velmora
