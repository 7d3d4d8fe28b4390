// The constraint passes of solution signature 8.
#include "system/FEMTree.Constraints.h"

namespace Velmora
{
VELMORA_FEM_CONSTRAINTS(template, 8, 2, 7)
} // namespace Velmora
