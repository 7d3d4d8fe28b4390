// The Poisson reconstructor: the settings of a reconstruction and their consistency rules, the transform that
// lays the unit cube of the octree over the samples, the streams that move samples and mesh vertices between
// model and unit-cube coordinates, the steps that the solve hands to the tree and the thread pool, the solve
// itself with the implicit function it returns, and the extraction of that function's iso-surface. The vertex
// and face buffers of the extracted mesh are in Reconstructors.streams.h.
#pragma once

#include "reconstructor/AlignmentTables.h"
#include "reconstructor/Implicit.h"
#include "reconstructor/ImplicitExtraction.h"
#include "reconstructor/PoissonSolver.h"
#include "reconstructor/SampleAccumulator.h"
#include "reconstructor/SolutionParameters.h"
#include "reconstructor/SolverSteps.h"
#include "reconstructor/TransformedStreams.h"
#include "reconstructor/UnitCubeTransform.h"
