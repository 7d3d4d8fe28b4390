// The integrators, point evaluators and up- and down-sampling steps of solution signature 4.
#include "system/FEMTree.System.h"

namespace Velmora
{
VELMORA_FEM_INTEGRATORS(template, 4, 8)
VELMORA_POINT_EVALUATORS(template, 4, 1)
VELMORA_FEM_SAMPLING(template, 4, 1)
} // namespace Velmora
