// A finite-element signature as a test type, and the list of them, for the typed tests that run over signatures.
#pragma once

#include "bspline/FEMSignature.h"

#include <gtest/gtest.h>

namespace Velmora
{
namespace TestSupport
{
template <unsigned int K> struct Signature
{
    static constexpr unsigned int Value = K;
    static constexpr unsigned int Degree = FEMSignature<K>::Degree;
};

// Every solution signature (3 .. 8) as the test type `Wrap<K>`, for the typed tests that run over all of them.
template <template <unsigned int> class Wrap>
using EverySignature = ::testing::Types<Wrap<3>, Wrap<4>, Wrap<5>, Wrap<6>, Wrap<7>, Wrap<8>>;
} // namespace TestSupport
} // namespace Velmora
