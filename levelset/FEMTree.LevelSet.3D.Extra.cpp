// The level-set extractor with extra values of run-time dimension.
#include "levelset/FEMTree.LevelSet.3D.h"

namespace Velmora
{
VELMORA_LEVELSET_KIND(template, true, DirectSum<float, Point<float>>)
} // namespace Velmora
