// Instances of the B-spline evaluation of signature 4.
#include "bspline/BSplineEvaluationData.h"
#include "bspline/SplinePieceTable.h"

namespace Velmora
{
VELMORA_BSPLINE_EVALUATION_INSTANCES(template, 4)
template int *BSplineEvaluationData<4>::upSampleWeights(unsigned int, int, int *);
template struct SplinePieces<4, 0>;
template struct SplinePieceTable<4, 0>;
template struct SplinePieces<4, 1>;
template struct SplinePieceTable<4, 1>;
} // namespace Velmora
