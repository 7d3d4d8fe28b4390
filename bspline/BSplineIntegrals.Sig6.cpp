// Product integrals and integral tables used by the integrators of solution signature 6.
#include "bspline/BSplineIntegralTables.h"

namespace Velmora
{
VELMORA_PRODUCT_INTEGRALS_6(template)
VELMORA_INTEGRAL_TABLES(template, 6, 6)
} // namespace Velmora
