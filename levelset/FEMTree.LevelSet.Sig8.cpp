// The extraction driver of the three kinds for signature 8.
#include "levelset/FEMTree.LevelSet.h"

namespace Velmora
{
VELMORA_LEVELSET_EXTRACT_KINDS(template, 8)
} // namespace Velmora
