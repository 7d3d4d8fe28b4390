// Bodies of the sparse matrices; included at the end of SparseMatrix.h.
#pragma once

#include "core/Exceptions.h"
#include "core/MemoryUsage.h"
#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <new>
#include <unordered_map>
#include <utility>

namespace Velmora
{
// --- Interface operations ---

template <class T, class const_iterator> size_t SparseMatrixInterface<T, const_iterator>::entries() const
{
    size_t count = 0;
    for (size_t i = 0; i < rows(); i++) count += rowSize(i);
    return count;
}

namespace SparseMatrixOps
{
template <class Matrix, class T> void Multiply(const Matrix &matrix, const T *in, T *out, char multiplyFlag)
{
    const bool accumulate = (multiplyFlag & 1) != 0;
    ParallelRanges::For(0, matrix.rows(),
                        [&](unsigned int, size_t first, size_t last)
                        {
                            for (size_t i = first; i < last; i++)
                            {
                                T sum = T(0);
                                for (auto e = matrix.begin(i), end = matrix.end(i); e != end; ++e)
                                    sum += in[e->column] * e->value;
                                if (accumulate)
                                    out[i] += sum;
                                else
                                    out[i] = sum;
                            }
                        });
}

template <class Matrix, class T> void SetDiagonalR(const Matrix &matrix, T *R)
{
    ParallelRanges::For(0, matrix.rows(),
                        [&](unsigned int, size_t first, size_t last)
                        {
                            for (size_t i = first; i < last; i++)
                            {
                                T diagonal = T(0);
                                for (auto e = matrix.begin(i), end = matrix.end(i); e != end; ++e)
                                    if (e->column >= 0 && static_cast<size_t>(e->column) == i) diagonal += e->value;
                                R[i] = ReciprocalDiagonal(diagonal);
                            }
                        });
}

template <class Matrix, class T, class Row>
void RelaxRows(const Matrix &matrix, const Row *rows, size_t count, const T *R, const T *b, T *x)
{
    // The rows of a colour set lie apart in memory, too irregularly for the hardware to fetch them ahead: each row
    // asks for the one a few places further on.
    constexpr size_t Ahead = 8;
    for (size_t j = 0; j < count; j++)
    {
        if (j + Ahead < count)
        {
            const char *next = reinterpret_cast<const char *>(matrix.begin(rows[j + Ahead]));
            const char *last = reinterpret_cast<const char *>(matrix.end(rows[j + Ahead]));
            for (; next < last; next += 64) __builtin_prefetch(next);
        }
        const size_t i = rows[j];
        T residual = b[i];
        for (auto e = matrix.begin(i), end = matrix.end(i); e != end; ++e) residual -= x[e->column] * e->value;
        x[i] += residual * R[i];
    }
}

template <class Matrix, class T>
void GSIteration(const Matrix &matrix, const std::vector<std::vector<size_t>> &multiColorIndices, const T *R,
                 const T *b, T *x, bool forward)
{
    const size_t blocks = multiColorIndices.size();
    for (size_t k = 0; k < blocks; k++)
    {
        const std::vector<size_t> &block = multiColorIndices[forward ? k : blocks - 1 - k];
        ParallelRanges::For(0, block.size(),
                            [&](unsigned int, size_t first, size_t last)
                            { RelaxRows(matrix, block.data() + first, last - first, R, b, x); });
    }
}
} // namespace SparseMatrixOps

template <class T, class const_iterator>
void SparseMatrixInterface<T, const_iterator>::multiply(const T *in, T *out, char multiplyFlag) const
{
    SparseMatrixOps::Multiply(*this, in, out, multiplyFlag);
}

template <class T, class const_iterator> void SparseMatrixInterface<T, const_iterator>::setDiagonalR(T *R) const
{
    SparseMatrixOps::SetDiagonalR(*this, R);
}

template <class T, class const_iterator>
void SparseMatrixInterface<T, const_iterator>::gsIteration(const std::vector<std::vector<size_t>> &multiColorIndices,
                                                           const T *R, const T *b, T *x, bool forward) const
{
    SparseMatrixOps::GSIteration(*this, multiColorIndices, R, b, x, forward);
}

// --- Bounded rows ---

template <class T, class IndexType, size_t MaxRowSize>
SparseMatrix<T, IndexType, MaxRowSize>::SparseMatrix(SparseMatrix &&other) noexcept
{
    *this = std::move(other);
}

template <class T, class IndexType, size_t MaxRowSize>
SparseMatrix<T, IndexType, MaxRowSize> &SparseMatrix<T, IndexType, MaxRowSize>::operator=(SparseMatrix &&other) noexcept
{
    if (this == &other) return *this;
    std::swap(_entries, other._entries);
    std::swap(_rowCount, other._rowCount);
    std::swap(_rowSizes, other._rowSizes);
    std::swap(_capacity, other._capacity);
    // The source gives up what this matrix held before.
    other._entries.reset();
    other._rowSizes.reset();
    other._rowCount = 0;
    other._capacity = 0;
    return *this;
}

template <class T, class IndexType, size_t MaxRowSize> void SparseMatrix<T, IndexType, MaxRowSize>::resize(size_t rows)
{
    if (rows > _capacity)
    {
        // The old block is freed first, so that the two never take memory at the same time: a failed
        // allocation leaves the matrix without rows. The block comes zeroed, so that no slot is ever read
        // uninitialised, without touching its pages.
        if (rows > static_cast<size_t>(-1) / MaxRowSize) throw std::bad_array_new_length();
        _entries.reset();
        _rowSizes.reset();
        _rowCount = _capacity = 0;
        _rowSizes.reset(new RowSize[rows]);
        Entry *entries = static_cast<Entry *>(std::calloc(rows * MaxRowSize, sizeof(Entry)));
        if (!entries) throw std::bad_alloc();
        _entries.reset(entries);
        _capacity = rows;
    }
    // The slots of the rows given up may hold entries; their pages need not stay resident until the matrix grows
    // again, when they come back zeroed.
    else if (rows < _rowCount)
        MemoryUsage::ReleasePages(_entries.get() + rows * MaxRowSize, _entries.get() + _rowCount * MaxRowSize);
    _rowCount = rows;
    std::fill(_rowSizes.get(), _rowSizes.get() + rows, RowSize(0));
}

template <class T, class IndexType, size_t MaxRowSize>
void SparseMatrix<T, IndexType, MaxRowSize>::setRowSize(size_t row, size_t count)
{
    if (row >= _rowCount) VELMORA_THROW("Row is out of bounds: 0 <= ", row, " < ", _rowCount);
    if (count > MaxRowSize) VELMORA_THROW("Row size larger than max row size: ", count, " < ", MaxRowSize);
    _rowSizes[row] = static_cast<RowSize>(count);
}

// --- Packed bounded rows ---

template <class T, class IndexType, size_t MaxRowSize>
void PackedSparseMatrix<T, IndexType, MaxRowSize>::resize(size_t rows)
{
    if (rows > _capacity)
    {
        if (rows > static_cast<size_t>(std::numeric_limits<RowStart>::max()) / MaxRowSize)
            throw std::bad_array_new_length();
        _entries.reset();
        _rowSizes.reset();
        _rowStarts.reset();
        _rowCount = _capacity = 0;
        _filled.store(0, std::memory_order_relaxed);
        _rowSizes.reset(new RowSize[rows]);
        _rowStarts.reset(new RowStart[rows]);
        Entry *entries = static_cast<Entry *>(std::calloc(rows * MaxRowSize, sizeof(Entry)));
        if (!entries) throw std::bad_alloc();
        _entries.reset(entries);
        _capacity = rows;
    }
    // Entries beyond what the new rows can fill need not stay resident until the matrix grows again.
    else if (rows < _rowCount)
        MemoryUsage::ReleasePages(_entries.get() + rows * MaxRowSize, _entries.get() + _rowCount * MaxRowSize);
    _rowCount = rows;
    _filled.store(0, std::memory_order_relaxed);
    std::fill(_rowSizes.get(), _rowSizes.get() + rows, RowSize(0));
    std::fill(_rowStarts.get(), _rowStarts.get() + rows, RowStart(0));
}

template <class T, class IndexType, size_t MaxRowSize>
typename PackedSparseMatrix<T, IndexType, MaxRowSize>::Entry *
PackedSparseMatrix<T, IndexType, MaxRowSize>::reserve(size_t count)
{
    const size_t limit = _rowCount * MaxRowSize;
    const size_t first = _filled.fetch_add(count, std::memory_order_relaxed);
    if (first > limit || count > limit - first)
        VELMORA_THROW("Reserved entries exceed the matrix storage: ", first, " + ", count, " > ", limit);
    return _entries.get() + first;
}

template <class T, class IndexType, size_t MaxRowSize>
void PackedSparseMatrix<T, IndexType, MaxRowSize>::setRow(size_t row, const Entry *first, size_t count)
{
    if (row >= _rowCount) VELMORA_THROW("Row is out of bounds: 0 <= ", row, " < ", _rowCount);
    if (count > MaxRowSize) VELMORA_THROW("Row size larger than max row size: ", count, " < ", MaxRowSize);
    const Entry *base = _entries.get();
    if (count && (first < base || first > base + _rowCount * MaxRowSize ||
                  count > static_cast<size_t>(base + _rowCount * MaxRowSize - first)))
        VELMORA_THROW("Row entries outside the matrix storage: row ", row);
    _rowStarts[row] = count ? static_cast<RowStart>(first - base) : RowStart(0);
    _rowSizes[row] = static_cast<RowSize>(count);
}

// --- Unbounded rows ---

template <class T, class IndexType> SparseMatrix<T, IndexType, 0>::SparseMatrix(SparseMatrix &&other) noexcept
{
    *this = std::move(other);
}

template <class T, class IndexType>
SparseMatrix<T, IndexType, 0> &SparseMatrix<T, IndexType, 0>::operator=(SparseMatrix &&other) noexcept
{
    if (this == &other) return *this;
    std::swap(_rowEntries, other._rowEntries);
    std::swap(_rowCount, other._rowCount);
    std::swap(_rowSizes, other._rowSizes);
    // The source gives up what this matrix held before.
    other._rowEntries.reset();
    other._rowSizes.reset();
    other._rowCount = 0;
    return *this;
}

template <class T, class IndexType> void SparseMatrix<T, IndexType, 0>::resize(size_t rows)
{
    std::unique_ptr<std::unique_ptr<Entry[]>[]> rowEntries;
    std::unique_ptr<size_t[]> rowSizes;
    if (rows > 0)
    {
        // Allocate before freeing, so that a failed allocation leaves the matrix as it was.
        rowEntries.reset(new std::unique_ptr<Entry[]>[rows]);
        rowSizes.reset(new size_t[rows]());
    }
    _rowEntries = std::move(rowEntries);
    _rowSizes = std::move(rowSizes);
    _rowCount = rows;
}

template <class T, class IndexType> void SparseMatrix<T, IndexType, 0>::setRowSize(size_t row, size_t count)
{
    if (row >= _rowCount) VELMORA_THROW("Row is out of bounds: 0 <= ", row, " < ", _rowCount);
    std::unique_ptr<Entry[]> entries;
    if (count > 0) entries.reset(new Entry[count]());
    _rowEntries[row] = std::move(entries);
    _rowSizes[row] = count;
}

template <class T, class IndexType> size_t SparseMatrix<T, IndexType, 0>::columnsInUse() const
{
    size_t columns = 0;
    for (size_t i = 0; i < _rowCount; i++)
        for (const Entry *e = begin(i), *last = end(i); e != last; ++e)
        {
            assert(e->column >= 0);
            columns = std::max(columns, static_cast<size_t>(e->column) + 1);
        }
    return columns;
}

template <class T, class IndexType>
SparseMatrix<T, IndexType, 0> SparseMatrix<T, IndexType, 0>::transpose(size_t outputRows) const
{
    SparseMatrix result;
    const size_t columns = columnsInUse();
    if (columns > outputRows) VELMORA_THROW("Prescribed output dimension too low: ", outputRows, " < ", columns);
    result.resize(outputRows);

    // Count the entries of each result row; several source rows meet in one counter.
    std::vector<std::atomic<size_t>> counts(outputRows);
    for (std::atomic<size_t> &c : counts) c.store(0, std::memory_order_relaxed);
    ParallelRanges::ForEach(0, _rowCount,
                            [&](unsigned int, size_t i)
                            {
                                for (const Entry *e = begin(i), *last = end(i); e != last; ++e)
                                    counts[static_cast<size_t>(e->column)].fetch_add(1, std::memory_order_relaxed);
                            });

    // Size the result rows; the row size then serves as the fill position.
    ParallelRanges::ForEach(0, outputRows,
                            [&](unsigned int, size_t c)
                            {
                                result.setRowSize(c, counts[c].load(std::memory_order_relaxed));
                                result._rowSizes[c] = 0;
                            });

    // Fill in source-row order, so every result row lists its entries by increasing column.
    for (size_t r = 0; r < _rowCount; r++)
        for (const Entry *e = begin(r), *last = end(r); e != last; ++e)
        {
            const size_t c = static_cast<size_t>(e->column);
            Entry &target = result._rowEntries[c][result._rowSizes[c]++];
            target.column = static_cast<IndexType>(r);
            target.value = e->value;
        }
    return result;
}

template <class T, class IndexType>
SparseMatrix<T, IndexType, 0> SparseMatrix<T, IndexType, 0>::operator*(const SparseMatrix &B) const
{
    SparseMatrix result;
    const size_t aColumns = columnsInUse();
    const size_t bColumns = B.columnsInUse();
    if (B._rowCount < aColumns)
        VELMORA_THROW("Matrix sizes do not support multiplication ", _rowCount, " x ", aColumns, " * ", B._rowCount,
                      " x ", bColumns);
    result.resize(_rowCount);

    // One accumulator per thread, cleared for every row.
    std::vector<std::unordered_map<IndexType, T>> rowValues(std::max(1u, ThreadPool::ThreadCount));
    ParallelRanges::ForEach(0, _rowCount,
                            [&](unsigned int thread, size_t i)
                            {
                                std::unordered_map<IndexType, T> &values = rowValues[thread];
                                values.clear();
                                for (const Entry *a = begin(i), *aLast = end(i); a != aLast; ++a)
                                {
                                    const size_t k = static_cast<size_t>(a->column);
                                    for (const Entry *b = B.begin(k), *bLast = B.end(k); b != bLast; ++b)
                                    {
                                        auto found = values.find(b->column);
                                        if (found == values.end())
                                            values.emplace(b->column, a->value * b->value);
                                        else
                                            found->second += a->value * b->value;
                                    }
                                }
                                result.setRowSize(i, values.size());
                                Entry *row = result._rowEntries[i].get(), *last = row;
                                for (const auto &value : values) *last++ = Entry{value.first, value.second};
                                // The map's order follows the rows its thread held before: by column instead, so
                                // that products with the row add in an order fixed by the matrices.
                                std::sort(row, last,
                                          [](const Entry &a, const Entry &b) { return a.column < b.column; });
                            });
    return result;
}
} // namespace Velmora
