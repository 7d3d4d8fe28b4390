// The multigrid solve of solution signature 6 with the program's interpolation info.
#include "solver/SolveSystem.h"

namespace Velmora
{
VELMORA_SOLVE_SYSTEM(template, 6, 2)
} // namespace Velmora
