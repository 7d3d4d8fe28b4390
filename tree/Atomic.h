// Additions into shared values from many threads at once: every float is added by its own compare-and-swap
// loop on its bits, so concurrent additions to one value are never lost. A record is added one float after the
// other, so a concurrent reader may see it half-way; the passes read their sums only after the loop.
#pragma once

#include "core/DirectSum.h"
#include "core/Exceptions.h"
#include "core/Point.h"
#include "tree/ProjectiveData.h"

#include <cstddef>
#include <utility>

namespace Velmora
{
template <typename T> struct Atomic;

template <> struct Atomic<float>
{
    // dest += value, atomically.
    static void Add(float &dest, float value)
    {
        float expected;
        __atomic_load(&dest, &expected, __ATOMIC_RELAXED);
        float desired = expected + value;
        // The comparison is on the bits, so a NaN destination does not make the loop spin.
        while (!__atomic_compare_exchange(&dest, &expected, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            desired = expected + value;
    }
};

template <unsigned int Dim> struct Atomic<Point<float, Dim>>
{
    // Coordinate by coordinate, x first.
    static void Add(Point<float, Dim> &dest, const Point<float, Dim> &value)
    {
        for (unsigned int d = 0; d < Dim; d++) Atomic<float>::Add(dest[d], value[d]);
    }
};

template <> struct Atomic<Point<float>>
{
    // Coordinate by coordinate; throws "Sizes don't match: " when the dimensions differ (nothing is added).
    static void Add(Point<float> &dest, const Point<float> &value)
    {
        if (dest.dim() != value.dim()) VELMORA_THROW("Sizes don't match: ", dest.dim(), " != ", value.dim());
        for (unsigned int d = 0; d < dest.dim(); d++) Atomic<float>::Add(dest[d], value[d]);
    }
};

template <typename... Vectors> struct Atomic<DirectSum<float, Vectors...>>
{
    // Component by component, in order.
    static void Add(DirectSum<float, Vectors...> &dest, const DirectSum<float, Vectors...> &value)
    {
        _add(dest, value, std::make_index_sequence<sizeof...(Vectors)>());
    }

  private:
    template <size_t... I>
    static void _add(DirectSum<float, Vectors...> &dest, const DirectSum<float, Vectors...> &value,
                     std::index_sequence<I...>)
    {
        (Atomic<std::decay_t<decltype(dest.template get<I>())>>::Add(dest.template get<I>(), value.template get<I>()),
         ...);
    }
};

template <typename Data> struct Atomic<ProjectiveData<Data, float>>
{
    // The weight first, then the data; a data size mismatch throws after the weight was added.
    static void Add(ProjectiveData<Data, float> &dest, const ProjectiveData<Data, float> &value)
    {
        Atomic<float>::Add(dest.weight, value.weight);
        Atomic<Data>::Add(dest.data, value.data);
    }
};
} // namespace Velmora
