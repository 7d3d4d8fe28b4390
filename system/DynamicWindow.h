// A window of W0 x W1 x ... values held in one owned heap array, the first axis varying slowest: entry (i, j, k)
// of a 3-D window of width W is element (i*W + j)*W + k. The heap counterpart of StaticWindow, for windows that are
// created once per pass and handed around by reference.
#pragma once

#include "core/ParameterPack.h"

#include <cstddef>

namespace Velmora
{
template <typename Data, typename Widths> class DynamicWindow;

template <typename Data, unsigned int... Widths> class DynamicWindow<Data, ParameterPack::Pack<Widths...>>
{
  public:
    using WidthPack = ParameterPack::Pack<Widths...>;
    static constexpr unsigned int Dim = sizeof...(Widths);
    static constexpr size_t Size = WidthPack::Product();

    // The entries; default-initialized (plain numbers are left unset, class types such as points are zero).
    Data *data;

    DynamicWindow() : data(new Data[Size]) {}
    ~DynamicWindow()
    {
        delete[] data;
        data = nullptr;
    }
    DynamicWindow(const DynamicWindow &) = delete;
    DynamicWindow &operator=(const DynamicWindow &) = delete;

    Data &operator[](size_t i) { return data[i]; }
    const Data &operator[](size_t i) const { return data[i]; }
};
} // namespace Velmora
