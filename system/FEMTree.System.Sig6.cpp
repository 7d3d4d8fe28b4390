// The integrators, point evaluators and up- and down-sampling steps of solution signature 6.
#include "system/FEMTree.System.h"

namespace Velmora
{
VELMORA_FEM_INTEGRATORS(template, 6, 6)
VELMORA_POINT_EVALUATORS(template, 6, 2)
VELMORA_FEM_SAMPLING(template, 6, 2)
} // namespace Velmora
