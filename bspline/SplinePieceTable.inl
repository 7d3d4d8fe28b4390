// Template bodies of SplinePieceTable.
#pragma once

namespace Velmora
{
template <unsigned int Sig, unsigned int D> void SplinePieceTable<Sig, D>::set(unsigned int newMaxDepth)
{
    CheckBSplineDepth(newMaxDepth, MaxBSplineDepth);
    levels.reset();
    maxDepth = newMaxDepth;
    levels.reset(new Level[maxDepth + 1]);
    for (unsigned int j = 0; j <= maxDepth; j++)
    {
        Level &level = levels[j];
        const int res = 1 << j;
        level.depth = static_cast<int>(j);
        level.width = 1. / res;
        if constexpr (Degree == 1)
            level.leftBegin = 0, level.leftEnd = 2, level.rightBegin = res - 1, level.rightEnd = res + 1,
            level.centerOffset = res / 2;
        else
            level.leftBegin = -1, level.leftEnd = 2, level.rightBegin = res - 2, level.rightEnd = res + 1,
            level.centerOffset = (res - 1) / 2;
        level.center = Block(j, level.centerOffset);
        for (unsigned int i = 0; i <= Degree; i++)
        {
            level.left[i] = Block(j, level.leftBegin + static_cast<int>(i));
            level.right[i] = Block(j, level.rightBegin + static_cast<int>(i));
        }
    }
}
} // namespace Velmora
