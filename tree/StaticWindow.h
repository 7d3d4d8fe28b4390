// A fixed-size window of values around a cell: W0 x W1 x ... entries in one plain array, the first axis
// varying slowest, so entry (i, j, k) of a 3-D window of width W is (i*W + j)*W + k.
#pragma once

#include "core/ParameterPack.h"

#include <cstddef>

namespace Velmora
{
template <typename Data, typename Widths> struct StaticWindow;

template <typename Data, unsigned int... Widths> struct StaticWindow<Data, ParameterPack::Pack<Widths...>>
{
    using WidthPack = ParameterPack::Pack<Widths...>;
    static constexpr unsigned int Dim = sizeof...(Widths);
    static constexpr size_t Size = WidthPack::Product();

    Data data[Size];

    // Sets every entry to its empty value (null for node pointers).
    void clear()
    {
        for (size_t i = 0; i < Size; i++) data[i] = Data();
    }

    Data &operator[](size_t i) { return data[i]; }
    const Data &operator[](size_t i) const { return data[i]; }

    // The array position of the entry at per-axis positions idx[0..Dim-1], each counted from 0 at the
    // window's lower corner.
    static constexpr size_t Index(const unsigned int idx[Dim])
    {
        size_t index = 0;
        for (unsigned int a = 0; a < Dim; a++) index = index * WidthPack::Values[a] + idx[a];
        return index;
    }
};
} // namespace Velmora
