// The system matrix of solution signature 4.
#include "system/FEMTree.SystemMatrix.h"

namespace Velmora
{
VELMORA_SYSTEM_MATRIX(template, 4, 1)
} // namespace Velmora
