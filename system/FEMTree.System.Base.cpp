// The degree-level integrator bases with their stencil functions, the box signature's restriction-prolongation
// and the degree-0 point state.
#include "system/FEMTree.System.h"

namespace Velmora
{
// Emits the integrator parts that depend on the degree alone, so signatures 3 to 5 (degree 1) and
// 6 to 8 (degree 2) share one copy per degree.
template struct BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<1, 1, 1>>;
template struct BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<2, 2, 2>>;
template struct BaseFEMIntegrator::System<ParameterPack::Pack<1, 1, 1>>;
template struct BaseFEMIntegrator::System<ParameterPack::Pack<2, 2, 2>>;
template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<1, 1, 1>, ParameterPack::Pack<1, 1, 1>, 1>;
template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<2, 2, 2>, ParameterPack::Pack<2, 2, 2>, 1>;
template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<1, 1, 1>, ParameterPack::Pack<2, 2, 2>, 3>;
template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<2, 2, 2>, ParameterPack::Pack<2, 2, 2>, 3>;
template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<1, 1, 1>, ParameterPack::Pack<0, 0, 0>, 1>;
template struct BaseFEMIntegrator::Constraint<ParameterPack::Pack<2, 2, 2>, ParameterPack::Pack<0, 0, 0>, 1>;
// From here the first pack holds signatures, not degrees as in the lines above.
template struct FEMIntegrator::RestrictionProlongation<ParameterPack::Pack<0, 0, 0>>;
// Pairs with the extern template declaration in PointEvaluator.h; without this definition the
// vtable of the state, which overrides virtual functions, could be undefined at link time.
template struct FEMIntegrator::PointEvaluatorState<ParameterPack::Pack<0, 0, 0>, ParameterPack::Pack<0, 0, 0>>;
} // namespace Velmora
