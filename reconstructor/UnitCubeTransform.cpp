/*
 * Instantiates the float extents and box fit that the header declares extern, keeping both lists
 * matched.
 */
#include "reconstructor/UnitCubeTransform.h"

namespace Velmora
{
namespace Reconstructor
{
template struct DirectionalExtents<float>;
template XForm<float, 4> BoxToUnitCube<float>(const Point<float, 3> &, const Point<float, 3> &, float, bool);
} // namespace Reconstructor
} // namespace Velmora
