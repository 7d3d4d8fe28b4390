// Serial loops over a small fixed window of elements (W0 x W1 x ... entries in one array, the first axis
// varying slowest), with a callback that keeps per-axis state up to date as the loop advances.
#pragma once

#include <cstddef>
#include <utility>

namespace Velmora
{
namespace Window
{
template <unsigned int... Widths> struct _Loop
{
    static constexpr unsigned int Dim = sizeof...(Widths);
    static_assert(Dim > 0, "A window needs at least one axis");

    // For every window position, first axis outermost: before each step along axis a to index i it calls
    // updateState(a, i); at each position it calls function(window[index]), index running over the array
    // in storage order. So a 2 x 2 x 2 window sees 14 updates and 8 element calls. Both callables are taken
    // by value and released on return; an empty std::function raises std::bad_function_call.
    template <typename UpdateFunction, typename ElementFunction, typename WindowStorage>
    static void Run(UpdateFunction updateState, ElementFunction function, WindowStorage &&window)
    {
        static constexpr unsigned int widths[] = {Widths...};
        _run<0>(widths, updateState, function, window, 0);
    }

  private:
    template <unsigned int Axis, typename UpdateFunction, typename ElementFunction, typename WindowStorage>
    static void _run(const unsigned int *widths, UpdateFunction &updateState, ElementFunction &function,
                     WindowStorage &window, size_t base)
    {
        for (unsigned int i = 0; i < widths[Axis]; i++)
        {
            updateState(static_cast<int>(Axis), static_cast<int>(i));
            if constexpr (Axis + 1 == Dim)
                function(window[base + i]);
            else
                _run<Axis + 1>(widths, updateState, function, window, (base + i) * widths[Axis + 1]);
        }
    }
};
} // namespace Window
} // namespace Velmora
