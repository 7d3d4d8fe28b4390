#include "tree/FEMTree.h"

namespace Velmora
{
VELMORA_INTERPOLATED_DATA_FIELDS(, 7)
} // namespace Velmora
