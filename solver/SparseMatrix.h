// Row-wise sparse matrices of the linear solvers.
//
// `SparseMatrix<T,IndexType,0>` lets every row have any length and allocates each row on its own;
// `SparseMatrix<T,IndexType,N>` caps the row length at N and keeps all rows in one block that is reused
// when the matrix is resized; `PackedSparseMatrix<T,IndexType,N>` caps it too but stores the rows without
// gaps. All derive from `SparseMatrixInterface`, which reaches rows only through `begin`, `end`, `rows` and
// `rowSize` and implements on top of them the parallel operations of the solvers: the product `multiply`,
// the reciprocal diagonal `setDiagonalR` and the multi-colour Gauss-Seidel sweep `gsIteration`. Their base
// `SparseMatrixKind` gives the concrete kinds the three operations over their own rows, so that a call on a
// concrete matrix reads its rows without a virtual call per row; both forms give the same values.
//
// A row is the plain list of the entries written into it, in the order they were written: nothing sorts
// them, drops zeros or merges equal columns. The diagonal entry of row r is any entry whose column is r.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <vector>

namespace Velmora
{
// One stored coefficient: the index of the variable it multiplies and its value.
template <class T, class IndexType> struct MatrixEntry
{
    IndexType column;
    T value;
};

// The reciprocal of a diagonal value, formed in double precision and rounded back; 0 for a zero diagonal,
// so that a variable without a usable diagonal is left unchanged by the relaxation that multiplies by it.
// Every builder of reciprocal diagonals goes through this, never through a bare 1 / d.
template <class T> T ReciprocalDiagonal(T diagonal)
{
    return diagonal != T(0) ? static_cast<T>(1. / static_cast<double>(diagonal)) : T(0);
}

// The operations of the matrices over any type with `begin`, `end` and `rows` (SparseMatrix.inl). Every row is
// formed by one task of the thread pool, in row order, so the result does not depend on the thread count.
namespace SparseMatrixOps
{
template <class Matrix, class T> void Multiply(const Matrix &matrix, const T *in, T *out, char multiplyFlag);
template <class Matrix, class T> void SetDiagonalR(const Matrix &matrix, T *R);
template <class Matrix, class T>
void GSIteration(const Matrix &matrix, const std::vector<std::vector<size_t>> &multiColorIndices, const T *R,
                 const T *b, T *x, bool forward);
// x[i] += R[i] * (b[i] - row_i . x) for the rows rows[0 .. count-1] in that order, on the calling thread.
template <class Matrix, class T, class Row>
void RelaxRows(const Matrix &matrix, const Row *rows, size_t count, const T *R, const T *b, T *x);
} // namespace SparseMatrixOps

// --- Interface shared by all kinds ---

template <class T, class const_iterator> class SparseMatrixInterface
{
  public:
    // First entry of a row, read-only. `row` must be below `rows()`.
    virtual const_iterator begin(size_t row) const = 0;
    // One past the last entry of a row: `begin(row)` advanced by `rowSize(row)`.
    virtual const_iterator end(size_t row) const = 0;
    // Number of rows.
    virtual size_t rows() const = 0;
    // Number of entries of a row. `row` must be below `rows()`.
    virtual size_t rowSize(size_t row) const = 0;

    // Number of entries over all rows.
    size_t entries() const;

    // out[i] = sum of value * in[column] over row i (added to out[i] when bit 0 of `multiplyFlag` is set).
    // `in` must cover every column in use, `out` one value per row. Multi-threaded; the result does not
    // depend on the thread count.
    void multiply(const T *in, T *out, char multiplyFlag = 0) const;

    // R[i] = 1 / (sum of the diagonal entries of row i), or 0 when that sum is 0 or the row has no
    // diagonal entry. `R` holds one value per row. Multi-threaded.
    void setDiagonalR(T *R) const;

    // One Gauss-Seidel sweep: for each colour block in turn (first to last when `forward`, else last to
    // first), every row i of the block gets x[i] += R[i] * (b[i] - row_i . x). Rows of one block run in
    // parallel and must not reference each other's variables. R, b and x hold one value per row.
    void gsIteration(const std::vector<std::vector<size_t>> &multiColorIndices, const T *R, const T *b, T *x,
                     bool forward) const;

  protected:
    SparseMatrixInterface() = default;
    SparseMatrixInterface(const SparseMatrixInterface &) = default;
    SparseMatrixInterface &operator=(const SparseMatrixInterface &) = default;
    // Matrices are destroyed through their concrete type only.
    ~SparseMatrixInterface() = default;
};

// The base of the concrete kinds: the interface's operations over the kind's own rows, so that a call on a concrete
// matrix reads its rows without a virtual call per row.
template <class Kind, class T, class const_iterator>
class SparseMatrixKind : public SparseMatrixInterface<T, const_iterator>
{
  public:
    void multiply(const T *in, T *out, char multiplyFlag = 0) const
    {
        SparseMatrixOps::Multiply(static_cast<const Kind &>(*this), in, out, multiplyFlag);
    }
    void setDiagonalR(T *R) const { SparseMatrixOps::SetDiagonalR(static_cast<const Kind &>(*this), R); }
    void gsIteration(const std::vector<std::vector<size_t>> &multiColorIndices, const T *R, const T *b, T *x,
                     bool forward) const
    {
        SparseMatrixOps::GSIteration(static_cast<const Kind &>(*this), multiColorIndices, R, b, x, forward);
    }

  protected:
    SparseMatrixKind() = default;
    SparseMatrixKind(const SparseMatrixKind &) = default;
    SparseMatrixKind &operator=(const SparseMatrixKind &) = default;
    ~SparseMatrixKind() = default;
};

namespace SparseMatrixInternal
{
// A row length never exceeds MaxRowSize, so the narrowest type that holds it is enough.
template <size_t MaxRowSize>
using RowSize = std::conditional_t<(MaxRowSize <= 0xff), uint8_t,
                                   std::conditional_t<(MaxRowSize <= 0xffff), uint16_t, uint32_t>>;

// The entry block of the bounded kinds, taken zeroed from calloc: a large block comes as fresh pages, resident only
// once rows are written to them.
template <class Entry> struct FreeEntries
{
    static_assert(std::is_trivially_default_constructible<Entry>::value && std::is_trivially_destructible<Entry>::value,
                  "entries live in calloc'd memory");
    void operator()(Entry *entries) const { std::free(entries); }
};
template <class Entry> using CallocEntries = std::unique_ptr<Entry, FreeEntries<Entry>>;
} // namespace SparseMatrixInternal

// --- Bounded rows: at most MaxRowSize entries each, all rows in one reusable block ---

template <class T, class IndexType, size_t MaxRowSize>
class SparseMatrix final
    : public SparseMatrixKind<SparseMatrix<T, IndexType, MaxRowSize>, T, const MatrixEntry<T, IndexType> *>
{
  public:
    using Entry = MatrixEntry<T, IndexType>;
    static constexpr size_t MaxRowEntries = MaxRowSize;

    SparseMatrix() = default;
    SparseMatrix(SparseMatrix &&other) noexcept;
    // Takes over the storage of `other`, which is left without rows.
    SparseMatrix &operator=(SparseMatrix &&other) noexcept;
    SparseMatrix(const SparseMatrix &) = delete;
    SparseMatrix &operator=(const SparseMatrix &) = delete;
    ~SparseMatrix() = default;

    // Sets the number of rows, all of size 0. Storage grows only when `rows` exceeds the capacity (the old block
    // is freed before the new one is allocated; a failed allocation leaves no rows); the entries of earlier rows
    // are not cleared but stay out of reach.
    void resize(size_t rows);
    // Records the length of a row; its slots already exist. Throws when `row` >= `rows()` or
    // `count` > MaxRowSize; the matrix is then unchanged.
    void setRowSize(size_t row, size_t count);
    // Writable first entry of a row; callers write `rowSize(row)` entries through it.
    Entry *operator[](size_t row) { return _entries.get() + row * MaxRowSize; }

    const Entry *begin(size_t row) const override { return _entries.get() + row * MaxRowSize; }
    const Entry *end(size_t row) const override { return begin(row) + _rowSizes[row]; }
    size_t rows() const override { return _rowCount; }
    size_t rowSize(size_t row) const override { return _rowSizes[row]; }


  private:
    using RowSize = SparseMatrixInternal::RowSize<MaxRowSize>;
    static_assert(MaxRowSize <= 0xffffffffu, "row lengths are stored in 32 bits at most");
    SparseMatrixInternal::CallocEntries<Entry> _entries;
    size_t _rowCount = 0;
    std::unique_ptr<RowSize[]> _rowSizes;
    size_t _capacity = 0;
};

// --- Bounded rows packed one after another ---

// Rows of at most MaxRowSize entries, stored without gaps: a builder reserves room for one or more finished rows
// at the end of what is filled (from any number of threads at once) and then records where each row starts. A row
// therefore takes only the entries it has, where the bounded kind above keeps MaxRowSize slots for every row. The
// place of a row in storage depends on the order in which builders reserve; its entries and their order do not.
template <class T, class IndexType, size_t MaxRowSize>
class PackedSparseMatrix final
    : public SparseMatrixKind<PackedSparseMatrix<T, IndexType, MaxRowSize>, T, const MatrixEntry<T, IndexType> *>
{
  public:
    using Entry = MatrixEntry<T, IndexType>;
    static constexpr size_t MaxRowEntries = MaxRowSize;

    PackedSparseMatrix() = default;
    PackedSparseMatrix(const PackedSparseMatrix &) = delete;
    PackedSparseMatrix &operator=(const PackedSparseMatrix &) = delete;
    ~PackedSparseMatrix() = default;

    // Sets the number of rows, all of size 0, and empties the storage. Storage grows only when `rows` exceeds the
    // capacity (the old block is freed first; a failed allocation leaves no rows); pages beyond what `rows` rows
    // can fill are given back when the matrix shrinks.
    void resize(size_t rows);
    // Room for `count` entries after those already reserved; thread-safe. Throws when the storage cannot hold
    // them (more than MaxRowSize entries per row on average).
    Entry *reserve(size_t count);
    // Records that row `row` holds the `count` entries from `first`, which reserve gave out. Rows may be recorded
    // from several threads at once, each row by one. Throws when `row` >= `rows()`, `count` > MaxRowSize or the
    // entries lie outside the storage; the matrix is then unchanged.
    void setRow(size_t row, const Entry *first, size_t count);

    const Entry *begin(size_t row) const override { return _entries.get() + _rowStarts[row]; }
    const Entry *end(size_t row) const override { return begin(row) + _rowSizes[row]; }
    size_t rows() const override { return _rowCount; }
    size_t rowSize(size_t row) const override { return _rowSizes[row]; }


  private:
    using RowSize = SparseMatrixInternal::RowSize<MaxRowSize>;
    static_assert(MaxRowSize <= 0xffffffffu, "row lengths are stored in 32 bits at most");
    // Rows start at entry indices below 2^32; resize refuses larger storage.
    using RowStart = uint32_t;
    SparseMatrixInternal::CallocEntries<Entry> _entries;
    size_t _rowCount = 0;
    std::unique_ptr<RowSize[]> _rowSizes;
    std::unique_ptr<RowStart[]> _rowStarts;
    size_t _capacity = 0; // rows
    std::atomic<size_t> _filled{0};
};

// --- Unbounded rows: each row allocated on its own ---

template <class T, class IndexType>
class SparseMatrix<T, IndexType, 0> final
    : public SparseMatrixKind<SparseMatrix<T, IndexType, 0>, T, const MatrixEntry<T, IndexType> *>
{
  public:
    using Entry = MatrixEntry<T, IndexType>;
    static constexpr size_t MaxRowEntries = 0;

    SparseMatrix() = default;
    SparseMatrix(SparseMatrix &&other) noexcept;
    // Takes over the storage of `other`, which is left without rows.
    SparseMatrix &operator=(SparseMatrix &&other) noexcept;
    SparseMatrix(const SparseMatrix &) = delete;
    SparseMatrix &operator=(const SparseMatrix &) = delete;
    ~SparseMatrix() = default;

    // Frees every row and sets the number of rows, all empty.
    void resize(size_t rows);
    // Replaces a row by `count` zeroed entries (none for 0). Throws when `row` >= `rows()`; the matrix is
    // then unchanged.
    void setRowSize(size_t row, size_t count);
    // Writable first entry of a row (null for an empty row); callers write `rowSize(row)` entries.
    Entry *operator[](size_t row) { return _rowEntries[row].get(); }

    const Entry *begin(size_t row) const override { return _rowEntries[row].get(); }
    const Entry *end(size_t row) const override { return begin(row) + _rowSizes[row]; }
    size_t rows() const override { return _rowCount; }
    size_t rowSize(size_t row) const override { return _rowSizes[row]; }


    // Largest column of any entry plus one; 0 for a matrix without entries.
    size_t columnsInUse() const;

    // The transpose with `outputRows` rows; each of its rows lists its entries by increasing column.
    // Throws when `outputRows` is below `columnsInUse()`. Multi-threaded.
    SparseMatrix transpose(size_t outputRows) const;

    // The product this * B, with as many rows as this matrix. Throws when B has fewer rows than this
    // matrix has columns in use. Columns whose products cancel stay in the row with value 0; the
    // entries of a row follow by increasing column. Multi-threaded.
    SparseMatrix operator*(const SparseMatrix &B) const;

  private:
    std::unique_ptr<std::unique_ptr<Entry[]>[]> _rowEntries;
    size_t _rowCount = 0;
    std::unique_ptr<size_t[]> _rowSizes;
};
} // namespace Velmora

#include "solver/SparseMatrix.inl"

// The kinds the solvers use are instantiated once, in SparseMatrix.cpp.
namespace Velmora
{
extern template class SparseMatrixInterface<float, const MatrixEntry<float, int> *>;
extern template class SparseMatrix<float, int, 0>;
extern template class SparseMatrix<float, int, 27>;
extern template class SparseMatrix<float, int, 125>;
extern template class PackedSparseMatrix<float, int, 27>;
extern template class PackedSparseMatrix<float, int, 125>;
} // namespace Velmora
