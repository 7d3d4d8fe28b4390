// The evaluators, point and corner values and grid output of solution signature 8.
#include "evaluation/FEMTree.Evaluation.h"

namespace Velmora
{
VELMORA_EVALUATION_EVALUATORS(template, 8)
VELMORA_EVALUATION_POINTS(template, 8)
VELMORA_EVALUATION_CORNERS(template, 8, 2)
VELMORA_EVALUATION_GRIDS(template, 8)
} // namespace Velmora
