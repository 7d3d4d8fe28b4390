// The evaluators, point and corner values and grid output of solution signature 5.
#include "evaluation/FEMTree.Evaluation.h"

namespace Velmora
{
VELMORA_EVALUATION_EVALUATORS(template, 5)
VELMORA_EVALUATION_POINTS(template, 5)
VELMORA_EVALUATION_CORNERS(template, 5, 1)
VELMORA_EVALUATION_FULL_CORNERS(template, 5)
VELMORA_EVALUATION_GRIDS(template, 5)
} // namespace Velmora
