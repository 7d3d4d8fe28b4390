// The system matrix of solution signature 7.
#include "system/FEMTree.SystemMatrix.h"

namespace Velmora
{
VELMORA_SYSTEM_MATRIX(template, 7, 2)
} // namespace Velmora
