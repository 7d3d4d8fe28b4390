#include "reconstructor/SolutionParameters.h"

namespace Velmora
{
namespace Reconstructor
{
template struct SolutionParameters<float>;
namespace Poisson
{
template struct SolutionParameters<float>;
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora
