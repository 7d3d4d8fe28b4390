// Mesh-level PLY operations on top of PlyFile, and the PLY type code of a scalar type.
#pragma once

#include "core/Exceptions.h"
#include "io/PlyFile.h"

#include <type_traits>
#include <typeinfo>

namespace Velmora
{
namespace PLY
{
// The PLY type code of a scalar type: char 1, unsigned char 5, int 3, unsigned int 7, float 9, double 10.
// Any other type (signed char, the 16- and 64-bit integers, ...) has no code here and is an error.
template <typename Scalar> int Type()
{
    if (std::is_same<Scalar, char>::value) return PlyTypeCode::Char;
    if (std::is_same<Scalar, unsigned char>::value) return PlyTypeCode::UChar;
    if (std::is_same<Scalar, int>::value) return PlyTypeCode::Int;
    if (std::is_same<Scalar, unsigned int>::value) return PlyTypeCode::UInt;
    if (std::is_same<Scalar, float>::value) return PlyTypeCode::Float;
    if (std::is_same<Scalar, double>::value) return PlyTypeCode::Double;
    VELMORA_THROW("Unrecognized scalar type: ", typeid(Scalar).name());
}
} // namespace PLY
} // namespace Velmora
