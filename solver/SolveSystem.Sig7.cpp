// The multigrid solve of solution signature 7 with the program's interpolation info.
#include "solver/SolveSystem.h"

namespace Velmora
{
VELMORA_SOLVE_SYSTEM(template, 7, 2)
} // namespace Velmora
