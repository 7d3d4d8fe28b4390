// Element construction of the D-cube; included at the end of MarchingCubes.h.
#include "core/Exceptions.h"

#include <cassert>

namespace Velmora
{
namespace HyperCube
{
template <unsigned int D> template <unsigned int K> Cube<D>::Element<K>::Element(const Direction *dirs) : index(0)
{
    // The first D-1 directions name an element of the lower cube: one dimension less when the last
    // axis is CROSS. A count of CROSS axes that cannot fit leaves the lower index at 0 and lets
    // _setElement report the direction.
    unsigned int lowerIndex = 0;
    if (dirs[D - 1] == CROSS)
    {
        if constexpr (K > 0) lowerIndex = typename Cube<D - 1>::template Element<K - 1>(dirs).index;
    }
    else if (dirs[D - 1] == BACK || dirs[D - 1] == FRONT)
    {
        if constexpr (K < D) lowerIndex = typename Cube<D - 1>::template Element<K>(dirs).index;
    }
    _setElement(dirs[D - 1], lowerIndex);
}

template <unsigned int D>
template <unsigned int K>
void Cube<D>::Element<K>::_setElement(Direction dir, unsigned int lowerIndex)
{
    const int k = static_cast<int>(K);
    const int lowerD = static_cast<int>(D) - 1;
    switch (dir)
    {
    case BACK:
    case FRONT:
        // The last axis is not spanned, so the lower cube must hold a K-element.
        if (K == D) VELMORA_THROW("Bad direction: ", static_cast<int>(dir));
        assert(lowerIndex < ElementCount(lowerD, k));
        index = dir == BACK ? lowerIndex : ElementCount(lowerD, k) + ElementCount(lowerD, k - 1) + lowerIndex;
        break;
    case CROSS:
        if (K == 0) VELMORA_THROW("Bad direction: ", static_cast<int>(dir));
        assert(lowerIndex < ElementCount(lowerD, k - 1));
        index = ElementCount(lowerD, k) + lowerIndex;
        break;
    default:
        VELMORA_THROW("Bad direction: ", static_cast<int>(dir));
    }
}
} // namespace HyperCube
} // namespace Velmora
