// Element keys; included at the end of ElementKeys.h.
#include "core/Exceptions.h"

#include <cassert>
#include <sstream>
#include <type_traits>

namespace Velmora
{
namespace LevelSetExtraction
{
template <unsigned int Dim> std::string Key<Dim>::to_string() const
{
    std::stringstream stream;
    stream << "(";
    for (unsigned int d = 0; d < Dim; d++)
    {
        if (d) stream << ",";
        stream << idx[d];
    }
    stream << ")";
    return stream.str();
}

template <unsigned int Dim> KeyGenerator<Dim>::KeyGenerator(int maxKeyDepth) : maxKeyDepth(maxKeyDepth)
{
    if (maxKeyDepth < 0 || maxKeyDepth > MaxSupportedKeyDepth)
        VELMORA_THROW("Max key depth must lie in [0,", MaxSupportedKeyDepth, "]: ", maxKeyDepth);
}

template <unsigned int Dim>
template <typename ElementType>
Key<Dim> KeyGenerator<Dim>::operator()(int depth, const int offset[Dim], ElementType e) const
{
    constexpr unsigned int K = ElementType::Dimension;
    static_assert(std::is_same<ElementType, typename HyperCube::Cube<Dim>::template Element<K>>::value,
                  "Keys name elements of the cube of the key's dimension");
    assert(depth >= 0 && depth <= maxKeyDepth);
    const unsigned int shift = static_cast<unsigned int>(maxKeyDepth - depth + 2);
    const auto &dirs = HyperCube::Cube<Dim>::template ElementDirections<K>[e.index];
    Key<Dim> key;
    for (unsigned int d = 0; d < Dim; d++)
    {
        const unsigned int o = static_cast<unsigned int>(offset[d]);
        switch (dirs[d])
        {
        case HyperCube::BACK:
            key[d] = o << shift;
            break;
        case HyperCube::FRONT:
            key[d] = (o + 1) << shift;
            break;
        default:
            key[d] = ((((o + 1) << shift) + (o << shift)) >> 1) + 1;
            break;
        }
    }
    return key;
}

template <unsigned int Dim> std::string KeyGenerator<Dim>::to_string(Key<Dim> key) const
{
    std::stringstream stream;
    stream << "(";
    for (unsigned int d = 0; d < Dim; d++)
    {
        if (d) stream << ",";
        const unsigned int v = key[d];
        if (!(v & 1))
            stream << (v >> 2);
        else
        {
            // The trailing zeros of v >> 1 count the levels between the element's depth e and K. The
            // bounds keep the loop finite and the shifts defined for keys that no generator made.
            unsigned int b = v >> 1;
            int e = maxKeyDepth;
            while (b != 0 && !(b & 1) && e > 0)
            {
                b >>= 1;
                e--;
            }
            const unsigned int scale = static_cast<unsigned int>(maxKeyDepth - e);
            stream << "[" << (((b - 1) >> 1) << scale) << "," << (((b + 1) >> 1) << scale) << "]";
        }
    }
    stream << ")/" << (1 << maxKeyDepth);
    return stream.str();
}
} // namespace LevelSetExtraction
} // namespace Velmora
