// Compile-time lists of unsigned values, one per axis: the FEM signatures of the axes, their derivative
// orders, or the radii and widths of a neighbour window.
#pragma once

#include <cstddef>

namespace Velmora
{
namespace ParameterPack
{
template <unsigned int... Values> struct Pack;

template <> struct Pack<>
{
    static constexpr unsigned int Size = 0;
};

template <unsigned int First, unsigned int... Rest> struct Pack<First, Rest...>
{
    static constexpr unsigned int Size = 1 + sizeof...(Rest);
    static constexpr unsigned int Values[Size] = {First, Rest...};

    // The value of axis I.
    template <unsigned int I> static constexpr unsigned int Get()
    {
        static_assert(I < Size, "Pack index out of range");
        return Values[I];
    }
    // True when every axis holds the same value.
    static constexpr bool AllEqual()
    {
        for (unsigned int i = 1; i < Size; i++)
            if (Values[i] != Values[0]) return false;
        return true;
    }
    // The product of the values.
    static constexpr size_t Product()
    {
        size_t p = 1;
        for (unsigned int i = 0; i < Size; i++) p *= Values[i];
        return p;
    }
};

// Pack of Count copies of Value, such as Pack<1,1,1> for Uniform<1,3>.
template <unsigned int Value, unsigned int Count, unsigned int... Values> struct _Uniform
{
    using type = typename _Uniform<Value, Count - 1, Value, Values...>::type;
};
template <unsigned int Value, unsigned int... Values> struct _Uniform<Value, 0, Values...>
{
    using type = Pack<Values...>;
};
template <unsigned int Value, unsigned int Count> using Uniform = typename _Uniform<Value, Count>::type;
} // namespace ParameterPack
} // namespace Velmora
