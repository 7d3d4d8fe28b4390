// FEM system assembly: the FEM integrators and their stencils, the point evaluator, the point-interpolation
// (screening) infos, the right-hand side of the normal field and of the screening samples, the system matrix of a
// depth, and the transfer of per-node values between consecutive depths of the FEM tree.
#pragma once

#include "system/BaseFEMIntegrator.h"
#include "system/FEMIntegrator.h"
#include "system/FEMTree.Constraints.h"
#include "system/FEMTree.SystemMatrix.h"
#include "system/FEMTree.UpDownSample.h"
#include "system/PointEvaluator.h"
#include "system/PointInterpolationInfo.h"
#include "system/ScreeningDuals.h"
