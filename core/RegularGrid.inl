// Template bodies of core/RegularGrid.h.
#include "core/OutputFile.h"

#include <cstdio>
#include <limits>
#include <utility>

namespace Velmora
{
template <typename Data, unsigned int Dim> RegularGrid<Data, Dim>::~RegularGrid()
{
    delete[] _values;
    _values = nullptr;
    for (unsigned int d = 0; d < Dim; d++) _res[d] = 0;
}

template <typename Data, unsigned int Dim>
RegularGrid<Data, Dim>::RegularGrid(RegularGrid &&grid) noexcept : _values(grid._values)
{
    for (unsigned int d = 0; d < Dim; d++) _res[d] = grid._res[d], grid._res[d] = 0;
    grid._values = nullptr;
}

template <typename Data, unsigned int Dim>
RegularGrid<Data, Dim> &RegularGrid<Data, Dim>::operator=(RegularGrid &&grid) noexcept
{
    if (this != &grid)
    {
        delete[] _values;
        _values = grid._values;
        grid._values = nullptr;
        for (unsigned int d = 0; d < Dim; d++) _res[d] = grid._res[d], grid._res[d] = 0;
    }
    return *this;
}

template <typename Data, unsigned int Dim> size_t RegularGrid<Data, Dim>::size() const
{
    size_t count = 1;
    for (unsigned int d = 0; d < Dim; d++) count *= _res[d];
    return count;
}

template <typename Data, unsigned int Dim> void RegularGrid<Data, Dim>::resize(const unsigned int res[Dim])
{
    size_t count = 1;
    for (unsigned int d = 0; d < Dim; d++)
    {
        if (res[d] && count > std::numeric_limits<size_t>::max() / sizeof(Data) / res[d])
            VELMORA_THROW("Grid cell count overflows: ", res[d], " cells along axis ", d);
        count *= res[d];
    }
    delete[] _values;
    _values = nullptr;
    for (unsigned int d = 0; d < Dim; d++) _res[d] = 0;
    _values = count ? new Data[count]() : nullptr;
    for (unsigned int d = 0; d < Dim; d++) _res[d] = res[d];
}

template <typename Data, unsigned int Dim>
void RegularGrid<Data, Dim>::Write(const std::string &fileName, const unsigned int res[Dim], const Data *values,
                                   const XForm<float, Dim + 1> &gridToModel)
{
    OutputFile output(fileName);
    if (!output.created()) VELMORA_THROW("Failed to open grid file for writing: ", fileName);

    uint64_t count = 1;
    for (unsigned int d = 0; d < Dim; d++) count *= res[d];

    output.write(
        [&]
        {
            FILE *fp = output.file();
            bool ok = std::fprintf(fp, "G%d\n", static_cast<int>(Dim)) >= 0;
            ok = ok && std::fprintf(fp, "%d %s\n", 1, RegularGridDataType<Data>::Name) >= 0;
            for (unsigned int d = 0; d < Dim && ok; d++) ok = std::fprintf(fp, d ? " %u" : "%u", res[d]) >= 0;
            ok = ok && std::fprintf(fp, "\n") >= 0;
            // One line per row of the column-major transform.
            for (unsigned int r = 0; r <= Dim && ok; r++)
            {
                for (unsigned int c = 0; c <= Dim && ok; c++)
                    ok = std::fprintf(fp, c ? " %f" : "%f", static_cast<double>(gridToModel(c, r))) >= 0;
                ok = ok && std::fprintf(fp, "\n") >= 0;
            }
            if (count) ok = ok && std::fwrite(values, sizeof(Data), static_cast<size_t>(count), fp) == count;
            if (!ok) VELMORA_THROW("Failed to write grid file: ", fileName);
        });
}
} // namespace Velmora
