// Instances of the B-spline evaluation of signature 7.
#include "bspline/BSplineEvaluationData.h"
#include "bspline/SplinePieceTable.h"

namespace Velmora
{
// The header declares these same instances extern, so without this line code that uses them can
// fail to link for want of a definition.
VELMORA_BSPLINE_EVALUATION_INSTANCES(template, 7)
template int *BSplineEvaluationData<7>::upSampleWeights(unsigned int, int, int *);
template struct SplinePieces<7, 0>;
template struct SplinePieceTable<7, 0>;
template struct SplinePieces<7, 1>;
template struct SplinePieceTable<7, 1>;
template struct SplinePieces<7, 2>;
template struct SplinePieceTable<7, 2>;
} // namespace Velmora
