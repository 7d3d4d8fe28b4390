// Instances of the B-spline evaluation of signature 3.
#include "bspline/BSplineEvaluationData.h"
#include "bspline/SplinePieceTable.h"

namespace Velmora
{
VELMORA_BSPLINE_EVALUATION_INSTANCES(template, 3)
template struct SplinePieces<3, 0>;
template struct SplinePieceTable<3, 0>;
template struct SplinePieces<3, 1>;
template struct SplinePieceTable<3, 1>;
} // namespace Velmora
