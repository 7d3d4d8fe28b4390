// The integrators, point evaluators and up- and down-sampling steps of solution signature 3.
#include "system/FEMTree.System.h"

namespace Velmora
{
VELMORA_FEM_INTEGRATORS(template, 3, 6)
VELMORA_POINT_EVALUATORS(template, 3, 1)
VELMORA_FEM_SAMPLING(template, 3, 1)
} // namespace Velmora
