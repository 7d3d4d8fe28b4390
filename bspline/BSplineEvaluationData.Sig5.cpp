// Instances of the B-spline evaluation of signature 5.
#include "bspline/BSplineEvaluationData.h"
#include "bspline/SplinePieceTable.h"

namespace Velmora
{
VELMORA_BSPLINE_EVALUATION_INSTANCES(template, 5)
template int *BSplineEvaluationData<5>::upSampleWeights(unsigned int, int, int *);
template struct SplinePieces<5, 0>;
template struct SplinePieceTable<5, 0>;
template struct SplinePieces<5, 1>;
template struct SplinePieceTable<5, 1>;
} // namespace Velmora
