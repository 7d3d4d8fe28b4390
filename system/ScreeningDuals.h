// The screening weights of the point samples: the constraint side (the value the implicit function should take
// at the samples, and the weight of that pull) and the system side (the weight of the screening term in the
// matrix). The reconstruction passes target 0.5 and, for both weights, the point weight times the mean sample
// weight.
#pragma once

namespace Velmora
{
namespace Reconstructor
{
namespace Poisson
{
template <unsigned int Dim, typename Real> struct ConstraintDual
{
    // The value the function should take at the samples.
    Real target;
    // The screening weight.
    Real weight;

    ConstraintDual(Real target_ = Real(0), Real weight_ = Real(0)) : target(target_), weight(weight_) {}
};

template <unsigned int Dim, typename Real> struct SystemDual
{
    // The screening weight.
    Real weight;

    explicit SystemDual(Real weight_ = Real(0)) : weight(weight_) {}
};
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora
