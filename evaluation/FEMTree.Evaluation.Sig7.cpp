// The evaluators, point and corner values and grid output of solution signature 7.
#include "evaluation/FEMTree.Evaluation.h"

namespace Velmora
{
VELMORA_EVALUATION_EVALUATORS(template, 7)
VELMORA_EVALUATION_POINTS(template, 7)
VELMORA_EVALUATION_CORNERS(template, 7, 2)
VELMORA_EVALUATION_GRIDS(template, 7)
} // namespace Velmora
