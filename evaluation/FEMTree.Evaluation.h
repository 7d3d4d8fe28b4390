// Function evaluation: the solved function of an FEM tree at points (the multi-threaded evaluator, over the coarse
// coefficients), at the corners of leaf cells with its gradient (for the level-set extraction), on a regular grid
// (the grid output), and the extra-data field at a point.
#pragma once

#include "evaluation/CornerValues.h"
#include "evaluation/DataField.h"
#include "evaluation/Evaluator.h"
#include "evaluation/PointEvaluation.h"
#include "evaluation/RegularGridEvaluation.h"
