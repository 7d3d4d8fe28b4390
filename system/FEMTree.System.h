// FEM system assembly: the FEM integrators and their stencils, the point evaluator, and the transfer of per-node
// values between consecutive depths of the FEM tree.
#pragma once

#include "system/BaseFEMIntegrator.h"
#include "system/FEMIntegrator.h"
#include "system/FEMTree.UpDownSample.h"
#include "system/PointEvaluator.h"
