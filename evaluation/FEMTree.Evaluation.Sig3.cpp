// The evaluators, point and corner values and grid output of solution signature 3.
#include "evaluation/FEMTree.Evaluation.h"

namespace Velmora
{
VELMORA_EVALUATION_EVALUATORS(template, 3)
VELMORA_EVALUATION_POINTS(template, 3)
VELMORA_EVALUATION_CORNERS(template, 3, 1)
VELMORA_EVALUATION_FULL_CORNERS(template, 3)
VELMORA_EVALUATION_GRIDS(template, 3)
} // namespace Velmora
