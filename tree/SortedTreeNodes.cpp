#include "tree/SortedTreeNodes.h"

namespace Velmora
{
template class SortedTreeNodes<3>;
} // namespace Velmora
