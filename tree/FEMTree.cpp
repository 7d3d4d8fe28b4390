#include "tree/FEMTree.h"

namespace Velmora
{
template class FEMTree<3, float>;
} // namespace Velmora
