// A tree node together with data gathered for it, such as the pieces of the envelope that lie in its cell.
#pragma once

#include "tree/SortedTreeNodes.h"

namespace Velmora
{
template <unsigned int Dim, typename Data> struct NodeSample
{
    FEMTreeNode<Dim> *node = nullptr;
    Data data;
};
} // namespace Velmora
