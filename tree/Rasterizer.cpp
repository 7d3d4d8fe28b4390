/*
 * Instantiates here the float triangle rasterizer the header declares extern.
 */
#include "tree/Rasterizer.h"

namespace Velmora
{
template struct Rasterizer<float, 3>;
// Instantiating the struct does not instantiate its member templates.
template Rasterizer<float, 3>::Grid<int, 2>
Rasterizer<float, 3>::Rasterize<int, 2>(const SimplicialComplex<float, 3, 2> &, unsigned int, ThreadSafety);
} // namespace Velmora
