// The integrators, point evaluators and up- and down-sampling steps of solution signature 8.
#include "system/FEMTree.System.h"

namespace Velmora
{
VELMORA_FEM_INTEGRATORS(template, 8, 7)
VELMORA_POINT_EVALUATORS(template, 8, 2)
VELMORA_FEM_SAMPLING(template, 8, 2)
} // namespace Velmora
