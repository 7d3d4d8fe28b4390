// Product integrals and integral tables used by the integrators of solution signature 3.
#include "bspline/BSplineIntegralTables.h"

namespace Velmora
{
VELMORA_PRODUCT_INTEGRALS_3(template)
VELMORA_INTEGRAL_TABLES(template, 3, 6)
} // namespace Velmora
