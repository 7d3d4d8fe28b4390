// Product integrals and integral tables used by the integrators of solution signature 5.
#include "bspline/BSplineIntegralTables.h"

namespace Velmora
{
VELMORA_PRODUCT_INTEGRALS_5(template)
VELMORA_INTEGRAL_TABLES(template, 5, 7)
} // namespace Velmora
