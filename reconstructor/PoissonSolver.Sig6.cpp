#include "reconstructor/PoissonSolver.h"

namespace Velmora
{
namespace Reconstructor
{
namespace Poisson
{
VELMORA_POISSON_SOLVER(template, 6)
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora
