// The system matrix of solution signature 3.
#include "system/FEMTree.SystemMatrix.h"

namespace Velmora
{
VELMORA_SYSTEM_MATRIX(template, 3, 1)
} // namespace Velmora
