#include "reconstructor/SolverSteps.h"

namespace Velmora
{
namespace Reconstructor
{
namespace Poisson
{
template struct SolverSteps<float, 3>;
template struct SolverSteps<float, 3, Point<float, 3>>;
template struct SolverSteps<float, 3, Point<float>>;
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora
