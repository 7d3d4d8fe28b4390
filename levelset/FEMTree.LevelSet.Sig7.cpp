// The extraction driver of the three kinds for signature 7.
#include "levelset/FEMTree.LevelSet.h"

namespace Velmora
{
VELMORA_LEVELSET_EXTRACT_KINDS(template, 7)
} // namespace Velmora
