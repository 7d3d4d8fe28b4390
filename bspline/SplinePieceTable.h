// Per-depth tables of B-spline pieces for point evaluation. A level holds the pieces of the B-splines next to the
// low end of [0, 1], next to the high end and of one interior B-spline; every other interior B-spline is the interior
// one moved by whole cells, so a table of maximum depth m costs m + 1 levels of 5 or 7 blocks whatever the depth.
//
// Look-up rule for the B-spline of offset o at the depth of a level and a position x:
//   o < leftEnd:        left[o - leftBegin], x unchanged;
//   o < rightBegin:     center, with x replaced by x + (centerOffset - o) * width;
//   otherwise:          right[o - rightBegin], x unchanged.
// Tested in this order, so at shallow depths, where the ranges overlap, the left blocks win. A block's piece p is
// the polynomial of the B-spline on cell o - 1 + p; for a point in cell s the users read offsets s, s + 1 with
// pieces 1, 0 (degree 1) or s - 1, s, s + 1 with pieces 2, 1, 0 (degree 2).
//
// set() is set-up only (one thread, O(2^depth) per block); afterwards the levels are read without locks.
#pragma once

#include "bspline/SplinePieces.h"

#include <memory>

namespace Velmora
{
template <unsigned int Sig, unsigned int D> struct SplinePieceTable
{
    static constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
    using Block = SplinePieces<Sig, D>;

    struct Level
    {
        Block left[Degree + 1];
        Block right[Degree + 1];
        Block center;
        int leftBegin = 0, leftEnd = 0, rightBegin = 0, rightEnd = 0, centerOffset = 0, depth = 0;
        // Cell width 1 / 2^depth.
        double width = 0;

        // The block serving offset o by the look-up rule; x is moved in place for the centre block.
        // o must lie in [leftBegin, rightEnd).
        const Block &block(int o, double &x) const
        {
            if (o < leftEnd) return left[o - leftBegin];
            if (o < rightBegin)
            {
                x += (centerOffset - o) * width;
                return center;
            }
            return right[o - rightBegin];
        }
    };

    // Deepest level held.
    unsigned int maxDepth = 0;
    // maxDepth + 1 levels indexed by depth, one block; null before the first set.
    std::unique_ptr<Level[]> levels;

    // Replaces the levels by those of depths 0 .. maxDepth. Set-up only. Raises an Exception when maxDepth exceeds
    // MaxBSplineDepth.
    void set(unsigned int maxDepth);
};

// Instantiated in BSplineEvaluationData.Sig<k>.cpp.
extern template struct SplinePieceTable<3, 0>;
extern template struct SplinePieceTable<3, 1>;
extern template struct SplinePieceTable<4, 0>;
extern template struct SplinePieceTable<4, 1>;
extern template struct SplinePieceTable<5, 0>;
extern template struct SplinePieceTable<5, 1>;
extern template struct SplinePieceTable<6, 0>;
extern template struct SplinePieceTable<6, 1>;
extern template struct SplinePieceTable<6, 2>;
extern template struct SplinePieceTable<7, 0>;
extern template struct SplinePieceTable<7, 1>;
extern template struct SplinePieceTable<7, 2>;
extern template struct SplinePieceTable<8, 0>;
extern template struct SplinePieceTable<8, 1>;
extern template struct SplinePieceTable<8, 2>;
} // namespace Velmora

#include "bspline/SplinePieceTable.inl"
