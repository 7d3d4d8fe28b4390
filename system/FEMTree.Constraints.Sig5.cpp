// The constraint passes of solution signature 5.
#include "system/FEMTree.Constraints.h"

namespace Velmora
{
VELMORA_FEM_CONSTRAINTS(template, 5, 1, 7)
} // namespace Velmora
