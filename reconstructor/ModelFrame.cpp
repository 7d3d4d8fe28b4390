#include "reconstructor/ModelFrame.h"

#include "core/Exceptions.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <iterator>
#include <limits>

namespace Velmora
{
namespace Reconstructor
{
PositionBox::PositionBox()
{
    for (unsigned int d = 0; d < 3; d++)
        min[d] = std::numeric_limits<double>::infinity(), max[d] = -std::numeric_limits<double>::infinity();
}

void PositionBox::add(const Point<double, 3> &p)
{
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return;
    for (unsigned int d = 0; d < 3; d++) min[d] = std::min(min[d], p[d]), max[d] = std::max(max[d], p[d]);
}

double PositionBox::longestSide() const
{
    if (empty()) return 0;
    double side = 0;
    // The difference of two finite doubles may overflow; the side is then +infinity.
    for (unsigned int d = 0; d < 3; d++) side = std::max(side, max[d] - min[d]);
    return side;
}

double PositionBox::largestCoordinate() const
{
    if (empty()) return 0;
    double largest = 0;
    for (unsigned int d = 0; d < 3; d++) largest = std::max({largest, std::fabs(min[d]), std::fabs(max[d])});
    return largest;
}

Point<double, 3> PositionBox::centre() const
{
    // Halved first, so that a box spanning the whole double range has a finite centre.
    Point<double, 3> c;
    for (unsigned int d = 0; d < 3; d++) c[d] = min[d] / 2 + max[d] / 2;
    return c;
}

XForm<double, 4> ModelFrame::modelToFrame() const
{
    XForm<double, 4> m = XForm<double, 4>::Identity();
    for (unsigned int d = 0; d < 3; d++) m(d, d) = factor, m(3, d) = -offset[d] * factor;
    return m;
}

XForm<double, 4> ModelFrame::frameToModel() const
{
    XForm<double, 4> m = XForm<double, 4>::Identity();
    for (unsigned int d = 0; d < 3; d++) m(d, d) = 1 / factor, m(3, d) = offset[d];
    return m;
}

ModelFrame ModelFrame::For(const PositionBox &box, double cell)
{
    ModelFrame frame;
    if (box.empty()) return frame;
    const Point<double, 3> centre = box.centre();
    double side = box.longestSide();
    // The side of a box spanning more than the double range, measured in halves.
    const bool huge = !std::isfinite(side);
    if (huge)
    {
        side = 0;
        for (unsigned int d = 0; d < 3; d++) side = std::max(side, box.max[d] / 2 - box.min[d] / 2);
    }
    if (!(side > 0)) return frame;

    // Float positions where the box lies: too coarse for the finest cells, the samples move to the origin.
    if (ValueSpacing(box.largestCoordinate(), 24) > std::ldexp(cell, -CellBits)) frame.offset = centre;
    const int exponent = std::ilogb(side) + (huge ? 1 : 0);
    // At most 2^1023 either way, so that both the factor and the way back stay finite: a box near the double
    // range lands in [-2, 2], a box of subnormal side scaled by 2^1023 stays below 1/2.
    const int largest = std::numeric_limits<double>::max_exponent - 1;
    if (exponent < -SizeExponent || exponent > SizeExponent)
        frame.factor = std::ldexp(1.0, std::clamp(-exponent - 1, -largest, largest));
    return frame;
}

double ValueSpacing(double x, int mantissaBits)
{
    // Below the smallest normal value, zero among them, values lie as far apart as the subnormal ones; this also
    // keeps the exponent of zero (the least int) out of the subtraction.
    const int smallest = mantissaBits <= std::numeric_limits<float>::digits ? std::numeric_limits<float>::min_exponent - 1
                                                                            : std::numeric_limits<double>::min_exponent - 1;
    return std::ldexp(1.0, std::max(std::ilogb(x), smallest) - (mantissaBits - 1));
}

double FinestCell(double cubeSide, unsigned int depth, double width)
{
    return width > 0 ? width : std::ldexp(cubeSide, -static_cast<int>(std::min(depth, 1000u)));
}

void PositionSpacing::add(const Point<double, 3> &p)
{
    for (unsigned int d = 0; d < 3; d++)
    {
        const double x = p[d];
        if (!std::isfinite(x)) continue;
        _floatValues = _floatValues && static_cast<double>(static_cast<float>(x)) == x;
        if (_many[d]) continue;
        _added[d]++;
        std::set<double> &values = _distinct[d];
        if (values.insert(x).second && values.size() > MaxDistinct)
        {
            _many[d] = true;
            values = std::set<double>();
        }
    }
}

double PositionSpacing::latticeStep(const PositionBox &box) const
{
    if (box.empty()) return 0;
    unsigned int axis = 0;
    for (unsigned int d = 1; d < 3; d++)
        if (box.max[d] - box.min[d] > box.max[axis] - box.min[axis]) axis = d;
    const std::set<double> &values = _distinct[axis];
    // Values that repeat, on average at least twice: few values among many samples.
    if (_many[axis] || values.size() < 2 || _added[axis] < 2 * values.size()) return 0;
    double step = HUGE_VAL;
    for (auto at = std::next(values.begin()); at != values.end(); ++at) step = std::min(step, *at - *std::prev(at));
    const double side = *values.rbegin() - *values.begin();
    return static_cast<double>(values.size() - 1) * step >= side / 2 ? step : 0;
}

bool CheckPositionPrecision(const PositionBox &box, double spacing, const char *how, const char *remedy,
                            double cubeSide, unsigned int depth, double width, const char *caller)
{
    const double side = box.longestSide(), largest = box.largestCoordinate();
    if (!(side > 0) || !std::isfinite(side) || !(largest > 0) || !(cubeSide > 0) || !std::isfinite(cubeSide))
        return false;
    const double cell = FinestCell(cubeSide, depth, width);
    if (!(spacing > cell)) return false;

    const double positions = std::floor(side / spacing) + 1;
    const double levels = std::floor(std::log2(cubeSide / spacing));
    const int resolved = levels > 0 ? static_cast<int>(levels) : 0;
    const Point<double, 3> centre = box.centre();
    std::ostringstream asked;
    if (width > 0)
        asked << "cells of width " << width;
    else
        asked << "depth " << depth;
    // A lattice of a few positions across the box holds no surface: the solve would only end in a misleading
    // reason about clusters of samples.
    if (resolved < MinResolvedDepth)
        VELMORA_THROW_FOR(caller, "The sample positions ", how, ": near (", centre[0], ", ", centre[1], ", ",
                          centre[2], ") neighbouring values lie ", spacing,
                          " apart, so the bounding box's longest side of ", side, " holds only ", positions,
                          " distinct positions, which resolve depth ", resolved, " at most, not ", asked.str(),
                          ": too few for a surface; ", remedy);
    VELMORA_WARN_FOR(caller, "The sample positions ", how, ": near (", centre[0], ", ", centre[1],
                     ", ", centre[2], ") neighbouring values lie ", spacing,
                     " apart, so the bounding box's longest side of ", side, " holds only ", positions,
                     " distinct positions, which resolve depth ", resolved, " at most, not ", asked.str(),
                     ": the mesh shows no finer detail than that depth");
    return true;
}
} // namespace Reconstructor
} // namespace Velmora
