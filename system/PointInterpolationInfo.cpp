// The exact and approximate point-interpolation infos of the program.
#include "system/PointInterpolationInfo.h"

namespace Velmora
{
// Emits both kinds of screening info for the 3-D float tree, together with the functions that
// create them. The header declares the same four as extern template, so files that include it link
// to the code generated here, and the type arguments must agree on both sides.
template struct FEMTree<3, float>::ExactPointInterpolationInfo<
    float, 0, Reconstructor::Poisson::ConstraintDual<3, float>, Reconstructor::Poisson::SystemDual<3, float>>;
template struct FEMTree<3, float>::ApproximatePointInterpolationInfo<
    float, 0, Reconstructor::Poisson::ConstraintDual<3, float>, Reconstructor::Poisson::SystemDual<3, float>>;
// Instantiating a struct does not instantiate free functions that return it, so each creator needs
// its own definition. ExactInfo supplies float and 0, which names the exact struct above.
template FEMTreeSystem::ExactInfo<3, float, Reconstructor::Poisson::ConstraintDual<3, float>,
                                  Reconstructor::Poisson::SystemDual<3, float>> *
FEMTreeSystem::newExactPointInterpolationInfo(const FEMTree<3, float> &,
                                              const std::vector<NodeAndPointSample<3, float>> &,
                                              Reconstructor::Poisson::ConstraintDual<3, float>,
                                              Reconstructor::Poisson::SystemDual<3, float>);
template FEMTreeSystem::ApproximateInfo<3, float, Reconstructor::Poisson::ConstraintDual<3, float>,
                                        Reconstructor::Poisson::SystemDual<3, float>> *
FEMTreeSystem::newApproximatePointInterpolationInfo(const FEMTree<3, float> &,
                                                    const std::vector<NodeAndPointSample<3, float>> &,
                                                    Reconstructor::Poisson::ConstraintDual<3, float>,
                                                    Reconstructor::Poisson::SystemDual<3, float>, int);
} // namespace Velmora
