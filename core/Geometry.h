// Chief header of the geometry types: points of fixed and run-time dimension, square matrices,
// simplices and simplicial complexes, and the component records built from them.
#pragma once

#include "core/DirectSum.h"
#include "core/Point.h"
#include "core/Simplex.h"
#include "core/XForm.h"

namespace Velmora
{
// The instances the program uses are compiled once, in core/Geometry.cpp.
extern template struct Point<float, 3>;
extern template struct Point<float>;
extern template struct XForm<float, 2>;
extern template struct XForm<float, 3>;
extern template struct XForm<float, 4>;
extern template struct Simplex<float, 3, 1>;
extern template struct Simplex<float, 3, 2>;
extern template struct IndexedSimplicialComplex<float, 3, 2, int>;
} // namespace Velmora
