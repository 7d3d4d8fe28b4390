// The integrators, point evaluators and up- and down-sampling steps of solution signature 5.
#include "system/FEMTree.System.h"

namespace Velmora
{
VELMORA_FEM_INTEGRATORS(template, 5, 7)
VELMORA_POINT_EVALUATORS(template, 5, 1)
VELMORA_FEM_SAMPLING(template, 5, 1)
} // namespace Velmora
