/*
 * Holds the single explicit instantiation of both stream adapters for each argument list the
 * header declares extern; dropping one here leaves its users with unresolved symbols at link time.
 */
#include "reconstructor/TransformedStreams.h"

namespace Velmora
{
namespace Reconstructor
{
template struct TransformedInputOrientedSampleStream<float, 3>;
template struct TransformedInputOrientedSampleStream<float, 3, Point<float, 3>>;
template struct TransformedInputOrientedSampleStream<float, 3, Point<float>>;
template struct TransformedOutputLevelSetVertexStream<float, 3>;
template struct TransformedOutputLevelSetVertexStream<float, 3, Point<float, 3>>;
template struct TransformedOutputLevelSetVertexStream<float, 3, Point<float>>;
} // namespace Reconstructor
} // namespace Velmora
