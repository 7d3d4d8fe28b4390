// The system matrix of solution signature 8.
#include "system/FEMTree.SystemMatrix.h"

namespace Velmora
{
VELMORA_SYSTEM_MATRIX(template, 8, 2)
} // namespace Velmora
