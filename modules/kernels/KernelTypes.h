// Array views and the outcome record shared by the texturing kernels.
//
// The kernels are plain C++ over pointers, counts and strides: they know nothing of Python or NumPy.
// The module layer builds these views from validated arrays, so every view here is at least as large as
// the kernel that receives it reads or writes. Boolean arrays are one byte per element, true when not zero;
// they are views of uint8_t so that any byte value is well defined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace Velmora
{
namespace Kernels
{
// A contiguous vector of `size` elements.
template <typename T> struct Vector
{
    T *data = nullptr;
    int64_t size = 0;

    T &operator[](int64_t i) const { return data[i]; }
};

// A 2-D array contiguous by rows: element (i, j) is data[i * cols + j].
template <typename T> struct Matrix
{
    T *data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;

    T *row(int64_t i) const { return data + i * cols; }
    T &operator()(int64_t i, int64_t j) const { return data[i * cols + j]; }
};

// One row of a StridedMatrix, and one row whose elements follow each other; kernels written over a row
// type run through the second when the columns are contiguous, which lets the compiler vectorise them.
template <typename T> struct StridedRow
{
    using Byte = typename std::conditional<std::is_const<T>::value, const char, char>::type;

    Byte *data;
    int64_t step;

    T &operator[](int64_t j) const { return *reinterpret_cast<T *>(data + j * step); }
};

template <typename T> struct DenseRow
{
    T *data;

    T &operator[](int64_t j) const { return data[j]; }
};

// A 2-D array of any strides: element (i, j) lies i * rowStride + j * colStride bytes after `data`.
template <typename T> struct StridedMatrix
{
    using Byte = typename std::conditional<std::is_const<T>::value, const char, char>::type;

    Byte *data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t rowStride = 0;
    int64_t colStride = 0;

    T &operator()(int64_t i, int64_t j) const { return *reinterpret_cast<T *>(data + i * rowStride + j * colStride); }
    bool denseRows() const { return colStride == static_cast<int64_t>(sizeof(T)); }
    StridedRow<T> stridedRow(int64_t i) const { return {data + i * rowStride, colStride}; }
    DenseRow<T> denseRow(int64_t i) const { return {reinterpret_cast<T *>(data + i * rowStride)}; }
};

// The bytes an array spans, for telling whether two arrays may share memory.
struct ByteRange
{
    uintptr_t begin = 0;
    uintptr_t end = 0;

    bool overlaps(const ByteRange &other) const { return begin < other.end && other.begin < end; }
};

template <typename T> ByteRange Extent(const Vector<T> &v)
{
    const uintptr_t begin = reinterpret_cast<uintptr_t>(v.data);
    return {begin, begin + static_cast<uintptr_t>(v.size * sizeof(T))};
}

// The bytes of the first rows x cols elements.
template <typename T> ByteRange Extent(const Matrix<T> &m, int64_t rows, int64_t cols)
{
    if (rows <= 0 || cols <= 0) return {};
    const uintptr_t begin = reinterpret_cast<uintptr_t>(m.data);
    return {begin, begin + static_cast<uintptr_t>(((rows - 1) * m.cols + cols) * sizeof(T))};
}

template <typename T> ByteRange Extent(const StridedMatrix<T> &m, int64_t rows, int64_t cols)
{
    if (rows <= 0 || cols <= 0) return {};
    int64_t low = 0, high = 0;
    for (const int64_t span : {(rows - 1) * m.rowStride, (cols - 1) * m.colStride}) (span < 0 ? low : high) += span;
    const uintptr_t origin = reinterpret_cast<uintptr_t>(m.data);
    return {origin + static_cast<uintptr_t>(low), origin + static_cast<uintptr_t>(high) + sizeof(T)};
}

// True when no range of `written` overlaps another range of `written` or one of `read`.
bool Disjoint(std::initializer_list<ByteRange> written, std::initializer_list<ByteRange> read);

// Calls body(i, begin, end) over segments of the rows that cover rows x cols once: whole rows in row-major
// order, or, with byColumnBlocks, blocks of a few columns one after another, each down all rows. The second
// order keeps inputs stored by columns (transposed views) in cache; callers use it only where the order of
// the elements cannot change a result.
template <typename Body> void ForRowSegments(int64_t rows, int64_t cols, bool byColumnBlocks, Body &&body)
{
    constexpr int64_t ColumnBlock = 64;
    if (!byColumnBlocks)
    {
        for (int64_t i = 0; i < rows; i++) body(i, int64_t(0), cols);
        return;
    }
    for (int64_t begin = 0; begin < cols; begin += ColumnBlock)
    {
        const int64_t end = cols - begin < ColumnBlock ? cols : begin + ColumnBlock;
        for (int64_t i = 0; i < rows; i++) body(i, begin, end);
    }
}

// Whether a strided input is laid out by columns, so that walking its rows jumps through memory.
template <typename T> bool StoredByColumns(const StridedMatrix<T> &m)
{
    const int64_t row = m.rowStride < 0 ? -m.rowStride : m.rowStride;
    const int64_t col = m.colStride < 0 ? -m.colStride : m.colStride;
    return m.rows > 1 && m.cols > 1 && col > row;
}

// A 3-D array contiguous by rows: element (i, j, k) is data[(i * cols + j) * depth + k].
template <typename T> struct Tensor3
{
    T *data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t depth = 0;

    T *at(int64_t i, int64_t j) const { return data + (i * cols + j) * depth; }
};

// The outcome of one kernel run.
//   code 0 (or -2): success, with `result` for the kernels that return a count;
//   code 1: the kernel's division by zero;
//   code 2: an index read from data lies outside its array, described in `message`;
//   any other code: an unknown failure.
struct KernelStatus
{
    enum Code : int
    {
        SUCCESS = 0,
        DIVISION_BY_ZERO = 1,
        INDEX_OUT_OF_RANGE = 2
    };

    int code = SUCCESS;
    int64_t result = 0;
    char message[200] = {};

    static KernelStatus Success(int64_t result = 0)
    {
        KernelStatus status;
        status.result = result;
        return status;
    }
    static KernelStatus DivisionByZero()
    {
        KernelStatus status;
        status.code = DIVISION_BY_ZERO;
        return status;
    }
    // Formats the description of the offending index printf-style.
    static KernelStatus IndexOutOfRange(const char *format, ...) __attribute__((format(printf, 1, 2)));

    bool succeeded() const { return code == SUCCESS || code == -2; }
};
} // namespace Kernels
} // namespace Velmora
