// Product integrals and integral tables used by the integrators of solution signature 8.
#include "bspline/BSplineIntegralTables.h"

namespace Velmora
{
VELMORA_PRODUCT_INTEGRALS_8(template)
VELMORA_INTEGRAL_TABLES(template, 8, 7)
} // namespace Velmora
