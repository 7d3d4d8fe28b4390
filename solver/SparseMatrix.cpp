/*
 * Emits the code of the matrix kinds that the header declares extern; each kind declared there
 * needs its definition here.
 */
#include "solver/SparseMatrix.h"

namespace Velmora
{
template class SparseMatrixInterface<float, const MatrixEntry<float, int> *>;
template class SparseMatrix<float, int, 0>;
template class SparseMatrix<float, int, 27>;
template class SparseMatrix<float, int, 125>;
template class PackedSparseMatrix<float, int, 27>;
template class PackedSparseMatrix<float, int, 125>;
} // namespace Velmora
