// Release of owned objects through the owning pointer, which is cleared so that a second release is
// harmless.
#pragma once

namespace Velmora
{
// Destroys and frees the object `p` owns and sets `p` to null; a null `p` is left alone.
template <typename T> void DeletePointer(T *&p)
{
    if (p)
    {
        delete p;
        p = nullptr;
    }
}

// Destroys every element of the array `p` owns (made with new[]), frees it and sets `p` to null; a null
// `p` is left alone.
template <typename T> void DeletePointerArray(T *&p)
{
    if (p)
    {
        delete[] p;
        p = nullptr;
    }
}
} // namespace Velmora
