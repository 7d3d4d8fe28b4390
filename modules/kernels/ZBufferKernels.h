// A coarse depth buffer over the image of one view: accumulation of the nearest depth per cell and the
// visibility test of samples against it. Samples come as three parallel 2-D arrays of pixel column u,
// pixel row v and depth; sample (r, c) lies in cell (u / cell, v / cell) truncated toward zero, and the cell
// in column x and row y is zbuf[y * width + x]. Depths are compared in float32.
#pragma once

#include "modules/kernels/KernelTypes.h"

namespace Velmora
{
namespace Kernels
{
// Stores in each cell the smallest float32 depth of the valid samples that fall into it; a NaN depth wins
// and stays. Columns are clamped into 0..width-1 (a non-finite quotient gives 0); rows are not clamped, and
// a negative flat index counts from the end of zbuf. A valid sample whose flat index lies outside
// -zbuf.size..zbuf.size-1, or whose row quotient is not finite, stops with INDEX_OUT_OF_RANGE.
// A zero cell size stops with DIVISION_BY_ZERO at the first row holding a valid sample, before that row is
// touched. width >= 1; u, v and valid have at least depth's rows and columns.
KernelStatus ZBufferAccumulateFloat64(Vector<float> zbuf, Matrix<const double> u, Matrix<const double> v,
                                      Matrix<const double> depth, Matrix<const uint8_t> valid, int64_t width,
                                      int64_t cell);

// visible(r, c) = zbuf[cell of the sample] * float(1 + tol) >= float(depth(r, c)), in float32, for every
// sample; columns and rows are clamped into the grid, a non-finite quotient giving 0. An empty depth returns
// at once; otherwise a zero cell size stops with DIVISION_BY_ZERO before anything is written.
// width >= 1, height >= 1, zbuf.size >= width * height; u, v and visible have at least depth's shape.
KernelStatus ZBufferTestFloat64(Matrix<uint8_t> visible, Vector<const float> zbuf, Matrix<const double> u,
                                Matrix<const double> v, Matrix<const double> depth, int64_t width, int64_t height,
                                int64_t cell, double tol);

// As ZBufferTestFloat64 with u, v and depth of any strides.
KernelStatus ZBufferTestStridedFloat64(Matrix<uint8_t> visible, Vector<const float> zbuf, StridedMatrix<const double> u,
                                       StridedMatrix<const double> v, StridedMatrix<const double> depth, int64_t width,
                                       int64_t height, int64_t cell, double tol);
} // namespace Kernels
} // namespace Velmora
