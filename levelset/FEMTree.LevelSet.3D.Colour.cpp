// The level-set extractor with colour.
#include "levelset/FEMTree.LevelSet.3D.h"

namespace Velmora
{
VELMORA_LEVELSET_KIND(template, true, DirectSum<float, Point<float, 3>>)
} // namespace Velmora
