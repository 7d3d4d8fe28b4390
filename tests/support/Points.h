// Points of a dimension chosen at run time, made from and compared as lists of coordinates.
#pragma once

#include "core/Point.h"

#include <initializer_list>
#include <vector>

namespace Velmora
{
namespace TestSupport
{
inline Point<float> MakePoint(std::initializer_list<float> values)
{
    Point<float> p(static_cast<unsigned int>(values.size()));
    unsigned int d = 0;
    for (float v : values) p[d++] = v;
    return p;
}

inline std::vector<float> Values(const Point<float> &p) { return std::vector<float>(p.data(), p.data() + p.dim()); }
} // namespace TestSupport
} // namespace Velmora
