// The framing of the tree file around the tree body, and the grid file of the sampled function with its
// grid-to-model transform.
//
// Tree file, every number in the machine's byte order:
//   int32 real type (0 float, 1 double), int32 dimension, int32 signature count n, n x int32 FEM signatures,
//   the tree body (FEMTree::write), (Dim+1)^2 Real of the model-to-unit-cube transform column by column,
//   uint64 coefficient count N, N x Real coefficients in node-index order.
#pragma once

#include "core/ParameterPack.h"
#include "core/XForm.h"
#include "io/BinaryStream.h"
#include "tree/FEMTree.h"
#include "tree/NodeData.h"

#include <cstdint>
#include <string>

namespace Velmora
{
// --- Tree file ---

// Writes the header: the real type (FEMTree::WriteParameter), the dimension, the number of signatures and
// the signatures Sigs in order. Throws "Failed to write tree file" when a write fails.
template <unsigned int Dim, typename Real, unsigned int... Sigs>
void WriteTreeFileHeader(BinaryStream &stream, ParameterPack::Pack<Sigs...>);

// Writes the trailer: the inverse of `unitCubeToModel` (the transform into the unit cube), the coefficient
// count and the `count` values of `coefficients`. Throws "Failed to write tree file" when a write fails.
template <unsigned int Dim, typename Real>
void WriteTreeFileTrailer(BinaryStream &stream, const XForm<Real, Dim + 1> &unitCubeToModel, const Real *coefficients,
                          uint64_t count);

// Writes the whole tree file: header, the tree body, trailer with the solution's coefficients. The file is
// written beside its target and replaces it only when complete (OutputFile). Throws "Failed to open file for
// writing: " with the name (in the name of `caller`, the driver's VELMORA_CALLER) when the temporary cannot be
// created, the writers' errors when a write fails, and "Failed to write <name>: <reason>" when the closing or
// the renaming fails; an earlier file is then kept.
template <unsigned int Dim, typename Real, unsigned int... Sigs>
void WriteTreeFile(const std::string &fileName, const FEMTree<Dim, Real> &tree,
                   const XForm<Real, Dim + 1> &unitCubeToModel,
                   const DenseNodeData<Real, ParameterPack::Pack<Sigs...>> &solution, const char *caller);

// --- Grid file ---

// The transform from grid indices to model coordinates: unitCubeToModel x G, where G scales by 1/res and
// moves by 0.5/res (samples at cell centres) or, when primal, scales by 1/(res - 1) (samples at corners).
// The fractions are computed in double precision. Throws "Grid resolution too small: " unless res >= 1
// (res >= 2 when primal).
XForm<float, 4> GridToModel(const XForm<float, 4> &unitCubeToModel, int res, bool primal);

// Writes the res^3 values (x fastest, then y, then z) as a grid file with GridToModel as its transform;
// failures are those of RegularGrid::Write and GridToModel.
void WriteGridFile(const std::string &fileName, const XForm<float, 4> &unitCubeToModel, int res, bool primal,
                   const float *values);
} // namespace Velmora

#include "app/TreeAndGridFiles.inl"
