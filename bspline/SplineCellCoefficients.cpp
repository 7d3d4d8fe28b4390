// Instances of the cell coefficients of degrees 0, 1 and 2.
#include "bspline/SplineCellCoefficients.h"

namespace Velmora
{
template struct SplineCellCoefficients<0>;
template struct SplineCellCoefficients<1>;
template struct SplineCellCoefficients<2>;
} // namespace Velmora
