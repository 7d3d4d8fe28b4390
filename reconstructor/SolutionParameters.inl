// Bodies of the settings record; included at the end of SolutionParameters.h.

#include "core/Exceptions.h"
#include "core/Point.h"

#include <algorithm>
#include <cmath>

namespace Velmora
{
namespace Reconstructor
{
template <typename Real> void SolutionParameters<Real>::testAndSet(XForm<Real, 4> unitCubeToModel)
{
    if (width > 0)
    {
        // The model length of the longest edge of the unit cube.
        Real length = 0;
        for (unsigned int c = 0; c < 3; c++)
        {
            const Point<Real, 3> column(unitCubeToModel(c, 0), unitCubeToModel(c, 1), unitCubeToModel(c, 2));
            length = std::max(length, Point<Real, 3>::Length(column));
        }
        // The logarithm of the quotient in the real type, the division by ln 2 and the rounding up in double.
        double levels = static_cast<double>(std::log(length / width)) / std::log(2.0);
        // A cube smaller than one cell (or a transform that is not a number) needs no levels.
        if (!(levels > 0)) levels = 0;
        levels = std::ceil(levels);
        if (!(levels < static_cast<double>(UnsetDepth))) VELMORA_THROW("Finest cell width too small: ", width);
        depth = static_cast<unsigned int>(levels);
    }
    // Tree offsets are 16-bit at global depth depth + 2: a deeper tree cannot be represented. A depth of -1
    // from the command line arrives here as the unset depth.
    if (depth == UnsetDepth) VELMORA_THROW("System depth must be given: set a depth or a finest cell width");
    if (depth > MaxDepth)
    {
        VELMORA_WARN("System depth cannot exceed maximum depth: ", depth, " <= ", MaxDepth);
        depth = MaxDepth;
    }
    if (solveDepth > depth)
    {
        if (solveDepth != UnsetDepth)
            VELMORA_WARN("Solution depth cannot exceed system depth: ", solveDepth, " <= ", depth);
        solveDepth = depth;
    }
    if (fullDepth > solveDepth)
    {
        if (fullDepth != UnsetDepth)
            VELMORA_WARN("Full depth cannot exceed system depth: ", fullDepth, " <= ", solveDepth);
        fullDepth = solveDepth;
    }
    if (baseDepth > fullDepth)
    {
        if (baseDepth != UnsetDepth)
            VELMORA_WARN("Base depth must be smaller than full depth: ", baseDepth, " <= ", fullDepth);
        baseDepth = fullDepth;
    }
    if (kernelDepth == UnsetDepth) kernelDepth = depth > 2 ? depth - 2 : 0;
    if (kernelDepth > depth)
    {
        VELMORA_WARN("Kernel depth cannot exceed system depth: ", kernelDepth, " <= ", depth);
        kernelDepth = depth;
    }
}

namespace Poisson
{
template <typename Real> void SolutionParameters<Real>::testAndSet(XForm<Real, 4> unitCubeToModel)
{
    Reconstructor::SolutionParameters<Real>::testAndSet(unitCubeToModel);
    if (envelopeDepth == this->UnsetDepth) envelopeDepth = this->baseDepth;
    if (envelopeDepth > this->depth)
    {
        VELMORA_WARN("Envelope depth cannot exceed system depth:  ", envelopeDepth, " <= ", this->depth);
        envelopeDepth = this->depth;
    }
    if (envelopeDepth < this->baseDepth)
    {
        VELMORA_WARN("Envelope depth cannot be less than base depth: ", envelopeDepth, " >= ", this->baseDepth);
        envelopeDepth = this->baseDepth;
    }
}
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora
