// Instances of the B-spline evaluation of signature 6.
#include "bspline/BSplineEvaluationData.h"
#include "bspline/SplinePieceTable.h"

namespace Velmora
{
VELMORA_BSPLINE_EVALUATION_INSTANCES(template, 6)
template struct SplinePieces<6, 0>;
template struct SplinePieceTable<6, 0>;
template struct SplinePieces<6, 1>;
template struct SplinePieceTable<6, 1>;
template struct SplinePieces<6, 2>;
template struct SplinePieceTable<6, 2>;
} // namespace Velmora
