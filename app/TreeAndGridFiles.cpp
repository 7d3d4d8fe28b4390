/*
 * Places a cubic grid of samples in the unit cube, carries it on to model space and writes the
 * values with that transform.
 */
#include "app/TreeAndGridFiles.h"

#include "core/RegularGrid.h"

namespace Velmora
{
XForm<float, 4> GridToModel(const XForm<float, 4> &unitCubeToModel, int res, bool primal)
{
    if (res < (primal ? 2 : 1)) VELMORA_THROW("Grid resolution too small: ", res);
    XForm<float, 4> g;
    // With res 4, centres run from 0.125 to 0.875 in steps of 0.25; primal with res 5 has the same
    // step but runs from 0 to 1, and primal with res 1 would divide by zero.
    const double step = primal ? 1.0 / (res - 1) : 1.0 / res;
    for (unsigned int d = 0; d < 3; d++)
    {
        g(d, d) = static_cast<float>(step);
        if (!primal) g(3, d) = static_cast<float>(0.5 / res);
    }
    g(3, 3) = 1.f;
    return unitCubeToModel * g;
}

void WriteGridFile(const std::string &fileName, const XForm<float, 4> &unitCubeToModel, int res, bool primal,
                   const float *values)
{
    const XForm<float, 4> gridToModel = GridToModel(unitCubeToModel, res, primal);
    const unsigned int resolution[3] = {static_cast<unsigned int>(res), static_cast<unsigned int>(res),
                                        static_cast<unsigned int>(res)};
    RegularGrid<float, 3>::Write(fileName, resolution, values, gridToModel);
}
} // namespace Velmora
