// The system matrix of solution signature 6.
#include "system/FEMTree.SystemMatrix.h"

namespace Velmora
{
VELMORA_SYSTEM_MATRIX(template, 6, 2)
} // namespace Velmora
