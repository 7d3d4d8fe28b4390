// The Poisson reconstructor: the settings of a reconstruction and their consistency rules, the transform that
// lays the unit cube of the octree over the samples, the streams that move samples and mesh vertices between
// model and unit-cube coordinates, and the steps that the solve hands to the tree and the thread pool. The
// vertex and face buffers of the extracted mesh are in Reconstructors.streams.h.
#pragma once

#include "reconstructor/AlignmentTables.h"
#include "reconstructor/SampleAccumulator.h"
#include "reconstructor/SolutionParameters.h"
#include "reconstructor/SolverSteps.h"
#include "reconstructor/TransformedStreams.h"
#include "reconstructor/UnitCubeTransform.h"
