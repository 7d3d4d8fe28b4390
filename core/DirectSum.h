// Records made of several vector components (position, normal, density, colour or extra values) that
// are copied, added and scaled as one vector, component by component.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Velmora
{
// A record with no components: constructing, copying, adding and scaling it do nothing.
template <typename Real> struct EmptyVectorType
{
    EmptyVectorType &operator+=(const EmptyVectorType &) { return *this; }
    EmptyVectorType &operator-=(const EmptyVectorType &) { return *this; }
    EmptyVectorType &operator*=(Real) { return *this; }
    EmptyVectorType &operator/=(Real) { return *this; }
    EmptyVectorType operator+(const EmptyVectorType &) const { return *this; }
    EmptyVectorType operator-(const EmptyVectorType &) const { return *this; }
    EmptyVectorType operator*(Real) const { return *this; }
    EmptyVectorType operator/(Real) const { return *this; }
    EmptyVectorType operator-() const { return *this; }
};

namespace _DirectSum
{
// The components by value, in template order, with no padding beyond what the components need.
template <typename... Vectors> struct Storage;

template <typename V> struct Storage<V>
{
    V head{};

    Storage() = default;
    Storage(const V &v) : head(v) {}

    template <unsigned int I> static size_t Offset()
    {
        static_assert(I == 0, "DirectSum component index out of range");
        return 0;
    }
    template <unsigned int I> V &get()
    {
        static_assert(I == 0, "DirectSum component index out of range");
        return head;
    }
    template <unsigned int I> const V &get() const
    {
        static_assert(I == 0, "DirectSum component index out of range");
        return head;
    }
};

template <typename V, typename W, typename... Rest> struct Storage<V, W, Rest...>
{
    V head{};
    Storage<W, Rest...> tail;

    Storage() = default;
    Storage(const V &v, const W &w, const Rest &...rest) : head(v), tail(w, rest...) {}

    template <unsigned int I> static size_t Offset()
    {
        static_assert(std::is_standard_layout<Storage>::value, "DirectSum components must have standard layout");
        if constexpr (I == 0)
            return 0;
        else
            return offsetof(Storage, tail) + Storage<W, Rest...>::template Offset<I - 1>();
    }
    template <unsigned int I> auto &get()
    {
        if constexpr (I == 0)
            return head;
        else
            return tail.template get<I - 1>();
    }
    template <unsigned int I> const auto &get() const
    {
        if constexpr (I == 0)
            return head;
        else
            return tail.template get<I - 1>();
    }
};
} // namespace _DirectSum

// The record of the components Vectors..., stored by value in this order; a component may itself be a
// DirectSum. Default construction value-initialises every component (zero points and floats, empty
// run-time points); copying and destruction go component by component, so a `Point<float>` component
// owns its array with the record.
template <typename Real, typename... Vectors> struct DirectSum : public _DirectSum::Storage<Vectors...>
{
    static constexpr unsigned int Size = sizeof...(Vectors);
    template <unsigned int I> using Component = std::tuple_element_t<I, std::tuple<Vectors...>>;

    DirectSum() = default;
    DirectSum(const Vectors &...vectors) : _DirectSum::Storage<Vectors...>(vectors...) {}

    // Component I.
    template <unsigned int I> Component<I> &get() { return _DirectSum::Storage<Vectors...>::template get<I>(); }
    template <unsigned int I> const Component<I> &get() const
    {
        return _DirectSum::Storage<Vectors...>::template get<I>();
    }

    // The byte offset of component I inside the record.
    template <unsigned int I> static size_t ComponentOffset()
    {
        return _DirectSum::Storage<Vectors...>::template Offset<I>();
    }

    DirectSum &operator+=(const DirectSum &d)
    {
        _apply([&](auto &c, const auto &o) { c += o; }, d, std::make_index_sequence<Size>());
        return *this;
    }
    DirectSum &operator-=(const DirectSum &d)
    {
        _apply([&](auto &c, const auto &o) { c -= o; }, d, std::make_index_sequence<Size>());
        return *this;
    }
    DirectSum &operator*=(Real s)
    {
        _apply([&](auto &c, const auto &) { c *= s; }, *this, std::make_index_sequence<Size>());
        return *this;
    }
    DirectSum &operator/=(Real s)
    {
        _apply([&](auto &c, const auto &) { c /= s; }, *this, std::make_index_sequence<Size>());
        return *this;
    }
    DirectSum operator+(const DirectSum &d) const { return DirectSum(*this) += d; }
    DirectSum operator-(const DirectSum &d) const { return DirectSum(*this) -= d; }
    DirectSum operator*(Real s) const { return DirectSum(*this) *= s; }
    DirectSum operator/(Real s) const { return DirectSum(*this) /= s; }
    DirectSum operator-() const { return DirectSum(*this) *= Real(-1); }

  private:
    // Calls f(component I of this, component I of d) for every I in order.
    template <typename F, size_t... I> void _apply(F &&f, const DirectSum &d, std::index_sequence<I...>)
    {
        (f(get<I>(), d.template get<I>()), ...);
    }
};

// The record with no components.
template <typename Real> struct DirectSum<Real>
{
    static constexpr unsigned int Size = 0;

    DirectSum &operator+=(const DirectSum &) { return *this; }
    DirectSum &operator-=(const DirectSum &) { return *this; }
    DirectSum &operator*=(Real) { return *this; }
    DirectSum &operator/=(Real) { return *this; }
    DirectSum operator+(const DirectSum &) const { return *this; }
    DirectSum operator-(const DirectSum &) const { return *this; }
    DirectSum operator*(Real) const { return *this; }
    DirectSum operator/(Real) const { return *this; }
    DirectSum operator-() const { return *this; }
};

template <typename Real, typename... Vectors>
DirectSum<Real, Vectors...> operator*(Real s, const DirectSum<Real, Vectors...> &d)
{
    return d * s;
}
} // namespace Velmora
