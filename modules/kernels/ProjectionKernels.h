// Projection of the points of a height grid into the image of one view.
#pragma once

#include "modules/kernels/KernelTypes.h"

namespace Velmora
{
namespace Kernels
{
// Projects cell (i, j), the point (xs[j], ys[i], zs(i, j)), by the 3x4 matrix P (row by row) and writes its
// pixel column u = X fx / Z + cx, pixel row v = Y fy / Z + cy and projective depth Z. Cells run in
// row-major order; a Z of exactly zero stops with DIVISION_BY_ZERO, earlier cells staying written.
// xs.size >= zs.cols, ys.size >= zs.rows, P.size >= 12, and u, v, depth have at least zs's rows and columns.
KernelStatus ProjectFloat64(Vector<const double> xs, Vector<const double> ys, Matrix<const double> zs,
                            Vector<const double> P, double fx, double fy, double cx, double cy, Matrix<double> u,
                            Matrix<double> v, Matrix<double> depth);

// As ProjectFloat64, and also marks the cells that land in front of the view (Z > 1e-9) at a finite pixel
// inside 0..width-1 x 0..height-1, and writes into colRange the first visible grid column and the last one
// plus one, (zs.cols, 0) when none is visible. colRange is left alone when the projection fails.
// visible has at least zs's rows and columns, colRange.size >= 2.
KernelStatus ProjectVisibleFloat64(Vector<const double> xs, Vector<const double> ys, Matrix<const double> zs,
                                   Vector<const double> P, double fx, double fy, double cx, double cy, int64_t width,
                                   int64_t height, Matrix<double> u, Matrix<double> v, Matrix<double> depth,
                                   Matrix<uint8_t> visible, Vector<int64_t> colRange);
} // namespace Kernels
} // namespace Velmora
