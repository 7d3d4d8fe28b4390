// Instances of the B-spline evaluation of signature 8.
#include "bspline/BSplineEvaluationData.h"
#include "bspline/SplinePieceTable.h"

namespace Velmora
{
// The macro leaves out upSampleWeights, which signatures 3 and 6 do not instantiate, so it needs
// its own line.
VELMORA_BSPLINE_EVALUATION_INSTANCES(template, 8)
template int *BSplineEvaluationData<8>::upSampleWeights(unsigned int, int, int *);
// The second argument runs to 2 here, but only to 1 for signatures 3 to 5.
template struct SplinePieces<8, 0>;
template struct SplinePieceTable<8, 0>;
template struct SplinePieces<8, 1>;
template struct SplinePieceTable<8, 1>;
template struct SplinePieces<8, 2>;
template struct SplinePieceTable<8, 2>;
} // namespace Velmora
