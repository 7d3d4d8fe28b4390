// The constraint passes of solution signature 6.
#include "system/FEMTree.Constraints.h"

namespace Velmora
{
VELMORA_FEM_CONSTRAINTS(template, 6, 2, 6)
} // namespace Velmora
