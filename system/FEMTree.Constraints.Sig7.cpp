// The constraint passes of solution signature 7.
#include "system/FEMTree.Constraints.h"

namespace Velmora
{
VELMORA_FEM_CONSTRAINTS(template, 7, 2, 8)
} // namespace Velmora
