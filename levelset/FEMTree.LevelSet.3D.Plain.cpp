// The level-set extractor without per-vertex data.
#include "levelset/FEMTree.LevelSet.3D.h"

namespace Velmora
{
VELMORA_LEVELSET_KIND(template, false, unsigned char)
} // namespace Velmora
