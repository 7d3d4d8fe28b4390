// The system matrix of solution signature 5.
#include "system/FEMTree.SystemMatrix.h"

namespace Velmora
{
VELMORA_SYSTEM_MATRIX(template, 5, 1)
} // namespace Velmora
