// The box-function point evaluator and the data-field accumulation of the two data kinds.
#include "evaluation/DataField.h"

#include <cassert>
#include <limits>

namespace Velmora
{
using BoxPointEvaluator = FEMIntegrator::PointEvaluator<ParameterPack::Pack<0, 0, 0>, ParameterPack::Pack<0, 0, 0>>;

void BoxPointEvaluator::AxisTable::set(unsigned int newMaxDepth)
{
    // Runs before the old records are released, so a rejected depth leaves the table unchanged.
    CheckBSplineDepth(newMaxDepth, MaxBSplineDepth);
    records.reset();
    maxDepth = newMaxDepth;
    records.reset(new DepthRecord[maxDepth + 1]);
    for (unsigned int j = 0; j <= maxDepth; j++)
    {
        DepthRecord &record = records[j];
        const int count = 1 << j;
        record.firstCell = 0;
        record.firstInteriorCell = 1;
        record.lastCell = count - 1;
        record.cellCount = count;
        // For j = 3 this is cell 3 of 0 .. 7; for j = 0 and j = 1 it is 0, the first cell itself.
        record.interiorCell = (count - 1) / 2;
        record.depth = static_cast<int>(j);
        record.width = 1. / count;
        // A box function is 1 throughout its own cell.
        record.firstValue = record.lastValue = record.interiorValue = 1.;
    }
}

double BoxPointEvaluator::AxisTable::value(int depth, int cell) const
{
    const DepthRecord &record = records[depth];
    // Negative cells end here too, as does the single cell of depth 0, which is both first and
    // last.
    if (cell < record.firstInteriorCell) return record.firstValue;
    if (cell < record.lastCell) return record.interiorValue;
    if (cell == record.lastCell) return record.lastValue;
    return record.interiorValue;
}

BoxPointEvaluator::PointEvaluator(int depth) : maxDepth(depth)
{
    // Checked while still signed: the cast below would turn a negative depth into a huge unsigned
    // one.
    CheckBSplineDepth(depth, MaxBSplineDepth);
    for (AxisTable &table : axisTables) table.set(static_cast<unsigned int>(depth));
}

void BoxPointEvaluator::setEvaluationState(const Point<double, Dim> &p, int depth, State &state) const
{
    // The tables are indexed by depth without a further check.
    assert(depth >= 0 && depth <= maxDepth);
    const double res = static_cast<double>(1 << depth);
    for (unsigned int a = 0; a < Dim; a++)
    {
        // At depth 3, p[a] = 0.3 gives 2.4 and so cell 2.
        const double v = res * p[a];
        // The truncation toward zero of the product; values no int can hold (and NaN) get the index -1.
        const bool representable = v > static_cast<double>(std::numeric_limits<int>::min()) &&
                                   v < static_cast<double>(std::numeric_limits<int>::max());
        // Converting a double that int cannot hold is undefined behaviour, so the range test must
        // come first.
        const int cell = representable ? static_cast<int>(v) : -1;
        state.pointOffset[a] = cell;
        // This is 1 for every cell, even -1, so only pointOffset tells whether the point lies in a
        // given node's cell.
        state.values[a][0][0] = axisTables[a].value(depth, cell);
    }
}

// These match the extern template declarations of the header; a data kind declared there but not
// instantiated would fail to link.
VELMORA_EVALUATION_DATA(template, DirectSum<float, Point<float, 3>>)
VELMORA_EVALUATION_DATA(template, DirectSum<float, Point<float>>)
} // namespace Velmora
