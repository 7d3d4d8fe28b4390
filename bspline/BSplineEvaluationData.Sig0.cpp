// Instances of the B-spline evaluation of signature 0.
#include "bspline/BSplineEvaluationData.h"
#include "bspline/SplinePieceTable.h"

namespace Velmora
{
template struct BSplineEvaluationData<0>::UpSampleEvaluator;
} // namespace Velmora
