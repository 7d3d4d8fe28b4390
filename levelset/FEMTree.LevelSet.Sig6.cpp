// The extraction driver of the three kinds for signature 6.
#include "levelset/FEMTree.LevelSet.h"

namespace Velmora
{
VELMORA_LEVELSET_EXTRACT_KINDS(template, 6)
} // namespace Velmora
