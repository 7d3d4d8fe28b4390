// The evaluators, point and corner values and grid output of solution signature 6.
#include "evaluation/FEMTree.Evaluation.h"

namespace Velmora
{
VELMORA_EVALUATION_EVALUATORS(template, 6)
VELMORA_EVALUATION_POINTS(template, 6)
VELMORA_EVALUATION_CORNERS(template, 6, 2)
VELMORA_EVALUATION_GRIDS(template, 6)
} // namespace Velmora
