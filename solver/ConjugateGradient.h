// Conjugate gradients over float vectors, the sparse operator that the solvers hand to it, and the rules
// by which the solvers choose the operator's mean term and the iteration limit.
#pragma once

#include "solver/SparseMatrix.h"

#include <cstddef>

namespace Velmora
{
// Solves M x = b for a symmetric positive definite operator M by conjugate gradients, starting from the
// values in x. `M(in, out)` writes the operator image of `in` into `out` (dim values each); `dot(a, b)`
// is the product used inside the inner products. Stops when the squared residual has fallen to eps^2
// times its initial value, after `iters` iterations, or when a search direction meets d.(M d) = 0;
// returns 0 without touching x when the initial squared residual is at most eps^2. The true residual
// is recomputed every 50th iteration. Multi-threaded: every vector pass runs on the thread pool, the
// inner products by fixed pieces added in piece order, so the result does not depend on the threads.
template <class SPDOperator, class Real, class TDotT>
size_t SolveCG(const SPDOperator &M, size_t dim, const Real *b, size_t iters, Real *x, double eps, TDotT dot);

// The operator matrix * in, plus, when `addMean` is set, the mean of `in` added to every output value
// (the matrix plus the all-ones matrix divided by the dimension). Mean and sum run over the rows with
// entries only, so that rows of nodes outside the system stay decoupled. `in` and `out` hold
// `matrix.rows()` values; the matrix must be square in the columns it uses.
template <class T, class const_iterator> struct SPDFunctor
{
    const SparseMatrixInterface<T, const_iterator> &matrix;
    bool addMean;

    SPDFunctor(const SparseMatrixInterface<T, const_iterator> &m, bool mean) : matrix(m), addMean(mean) {}
    void operator()(const T *in, T *out) const;
};

// Number of B-splines per axis of FEM signature `femSignature` (3 to 8) at local depth `depth`: the
// length of the signature's function index range; 0 for other signatures or a negative depth.
size_t FEMFunctionsPerAxis(unsigned int femSignature, int depth);

// Whether the conjugate-gradient solve of one depth adds the mean term: only when every function of the
// depth takes part (`nonEmptyRows` is the cube of the functions per axis), no interpolation data fixes
// the constant, and the system has no zero-order term. Never for the Dirichlet signatures 4 and 7.
bool CGAddsMeanTerm(unsigned int femSignature, int depth, size_t nonEmptyRows, bool interpolationFixesConstant,
                    bool noZeroOrderTerm);

// The iteration limit of one solve: the requested count capped by `cap` (the non-empty rows). A
// negative request gives 0 iterations.
inline size_t CGIterationLimit(int requested, size_t cap)
{
    if (requested <= 0) return 0;
    return static_cast<size_t>(requested) < cap ? static_cast<size_t>(requested) : cap;
}
} // namespace Velmora

#include "solver/ConjugateGradient.inl"
