// Product integrals and integral tables used by the integrators of solution signature 7.
#include "bspline/BSplineIntegralTables.h"

namespace Velmora
{
VELMORA_PRODUCT_INTEGRALS_7(template)
VELMORA_INTEGRAL_TABLES(template, 7, 8)
} // namespace Velmora
