// The evaluators, point and corner values and grid output of solution signature 4.
#include "evaluation/FEMTree.Evaluation.h"

namespace Velmora
{
VELMORA_EVALUATION_EVALUATORS(template, 4)
VELMORA_EVALUATION_POINTS(template, 4)
VELMORA_EVALUATION_CORNERS(template, 4, 1)
VELMORA_EVALUATION_FULL_CORNERS(template, 4)
VELMORA_EVALUATION_GRIDS(template, 4)
} // namespace Velmora
