// The integrators, point evaluators and up- and down-sampling steps of solution signature 7.
#include "system/FEMTree.System.h"

namespace Velmora
{
VELMORA_FEM_INTEGRATORS(template, 7, 8)
VELMORA_POINT_EVALUATORS(template, 7, 2)
VELMORA_FEM_SAMPLING(template, 7, 2)
} // namespace Velmora
