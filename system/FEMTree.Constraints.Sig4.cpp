// The constraint passes of solution signature 4.
#include "system/FEMTree.Constraints.h"

namespace Velmora
{
VELMORA_FEM_CONSTRAINTS(template, 4, 1, 8)
} // namespace Velmora
