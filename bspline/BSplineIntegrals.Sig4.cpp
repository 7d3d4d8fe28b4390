// Product integrals and integral tables used by the integrators of solution signature 4.
#include "bspline/BSplineIntegralTables.h"

namespace Velmora
{
VELMORA_PRODUCT_INTEGRALS_4(template)
VELMORA_INTEGRAL_TABLES(template, 4, 8)
} // namespace Velmora
