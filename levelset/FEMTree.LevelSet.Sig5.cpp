// The extraction driver of the three kinds for signature 5.
#include "levelset/FEMTree.LevelSet.h"

namespace Velmora
{
VELMORA_LEVELSET_EXTRACT_KINDS(template, 5)
} // namespace Velmora
