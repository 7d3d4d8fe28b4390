// The frame in which the samples reach the solve. The solve works in single precision, and a float holds a
// position only to about 1 part in 2^24 of its magnitude: a scan whose coordinates are large for its size
// (survey coordinates in the millions, centimetre detail) loses its detail when its positions are rounded to
// float where they lie, and a model larger than the float range does not fit at all. The driver reads the
// positions in double, and when they lie far from the origin for their size, or their size is far from 1, it
// maps them by q = (p - offset) * factor in double and rounds q to float, so that the solve sees the data as it
// would see them at the origin. The way back, p = q / factor + offset, is applied in double to the mesh.
#pragma once

#include "core/Point.h"
#include "core/XForm.h"

#include <cstddef>
#include <set>

namespace Velmora
{
namespace Reconstructor
{
// The bounding box of positions, in double. A position with a coordinate that is not finite is left out.
struct PositionBox
{
    // +infinity and -infinity while no position was added.
    Point<double, 3> min, max;

    PositionBox();
    void add(const Point<double, 3> &p);
    bool empty() const { return !(min[0] <= max[0]); }
    // The longest of the three extents; 0 for an empty box.
    double longestSide() const;
    // The largest magnitude of a coordinate in the box; 0 for an empty box.
    double largestCoordinate() const;
    Point<double, 3> centre() const;
};

// q = (p - offset) * factor, factor a power of two so that the scaling itself rounds nothing.
struct ModelFrame
{
    Point<double, 3> offset;
    double factor = 1;

    bool isIdentity() const { return factor == 1 && offset == Point<double, 3>(); }
    XForm<double, 4> modelToFrame() const;
    XForm<double, 4> frameToModel() const;

    // The frame for positions of the box whose finest cells are `cell` wide. The identity (the samples reach
    // the solve as float rounds them) unless float values near the box lie more than 2^-CellBits cells apart,
    // which moves the box's centre to the origin, or its longest side lies outside [2^-SizeExponent,
    // 2^SizeExponent], which scales it to [1/2, 1) (a side beyond 2^1023 to less than 4, a subnormal side by
    // 2^1023). An empty box, or one of a single point, gets the identity.
    static ModelFrame For(const PositionBox &box, double cell);
    // A sixteenth of a cell: quantization finer than that vanishes in the splatting of many samples per cell,
    // and the mesh of such samples keeps the input's float vertices.
    static constexpr int CellBits = 4;
    static constexpr int SizeExponent = 40;
};

// The spacing of neighbouring values of a binary floating-point type with `mantissaBits` bits (24 for
// float, 53 for double) at magnitude x: the unit in the last place; below the smallest normal value (0 among
// them) the spacing of the subnormal values.
double ValueSpacing(double x, int mantissaBits);

// The width of the finest cells: `width` when it is positive, else cubeSide / 2^depth.
double FinestCell(double cubeSide, unsigned int depth, double width);

// What the position values read tell of their precision, whatever type stored them: whether every coordinate
// is a float value, and the step of a lattice the values lie on (text with few digits). Per axis it keeps the
// distinct values while there are at most MaxDistinct of them; more resolve any depth that a check asks for.
class PositionSpacing
{
  public:
    void add(const Point<double, 3> &p);
    bool floatValues() const { return _floatValues; }
    // The step of the lattice on which the values along the box's longest side lie: the smallest gap between
    // distinct values, taken only when the values repeat (on average each at least twice) and fill at least
    // half of the lattice (a few scattered values are far apart without being coarse); 0 when there is none.
    double latticeStep(const PositionBox &box) const;
    static constexpr size_t MaxDistinct = size_t(1) << 16;

  private:
    bool _floatValues = true;
    std::set<double> _distinct[3];
    bool _many[3] = {false, false, false};
    size_t _added[3] = {0, 0, 0};
};

// When the positions are spaced `spacing` apart near the box, more widely than the finest cells asked for,
// warns (in the name of `caller`) "The sample positions <how>:", how far apart they are there, how many
// distinct positions remain along the box's longest side and which depth they resolve; when they resolve less
// than depth MinResolvedDepth it throws that instead, ending with `remedy`. `cubeSide` is the model length of
// the unit cube's side (longest side times the scale factor); the finest cells are FinestCell. Returns
// whether it warned.
constexpr int MinResolvedDepth = 4;
bool CheckPositionPrecision(const PositionBox &box, double spacing, const char *how, const char *remedy,
                            double cubeSide, unsigned int depth, double width, const char *caller);
} // namespace Reconstructor
} // namespace Velmora
