// The constraint passes of solution signature 3.
#include "system/FEMTree.Constraints.h"

namespace Velmora
{
VELMORA_FEM_CONSTRAINTS(template, 3, 1, 6)
} // namespace Velmora
