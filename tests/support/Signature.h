// A finite-element signature as a test type, for the typed tests that run over signatures.
#pragma once

#include "bspline/FEMSignature.h"

namespace Velmora
{
namespace TestSupport
{
template <unsigned int K> struct Signature
{
    static constexpr unsigned int Value = K;
    static constexpr unsigned int Degree = FEMSignature<K>::Degree;
};
} // namespace TestSupport
} // namespace Velmora
