/*
 * Explicit instantiations matching the extern declarations in core/Geometry.h one for one;
 * dropping one can leave its users with unresolved symbols.
 */
#include "core/Geometry.h"

namespace Velmora
{
template struct Point<float, 3>;
template struct Point<float>;
template struct XForm<float, 2>;
template struct XForm<float, 3>;
template struct XForm<float, 4>;
template struct Simplex<float, 3, 1>;
template struct Simplex<float, 3, 2>;
template struct IndexedSimplicialComplex<float, 3, 2, int>;
} // namespace Velmora
