// Regular grids: a resolution per axis and one owned value per cell, the first axis varying fastest
// (cell (x, y, z) at x + r0 (y + r1 z)); and the grid file, a short text header followed by the raw
// values.
#pragma once

#include "core/Exceptions.h"
#include "core/XForm.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora
{
// The element type names of the grid file's second line.
template <typename Data> struct RegularGridDataType;
template <> struct RegularGridDataType<char>
{
    static constexpr const char *Name = "CHAR";
};
template <> struct RegularGridDataType<signed char>
{
    static constexpr const char *Name = "CHAR";
};
template <> struct RegularGridDataType<unsigned char>
{
    static constexpr const char *Name = "UNSIGNED_CHAR";
};
template <> struct RegularGridDataType<int>
{
    static constexpr const char *Name = "INT";
};
template <> struct RegularGridDataType<unsigned int>
{
    static constexpr const char *Name = "UNSIGNED_INT";
};
template <> struct RegularGridDataType<float>
{
    static constexpr const char *Name = "FLOAT";
};
template <> struct RegularGridDataType<double>
{
    static constexpr const char *Name = "DOUBLE";
};

template <typename Data, unsigned int Dim> class RegularGrid
{
  public:
    // No cells.
    RegularGrid() : _res{}, _values(nullptr) {}
    ~RegularGrid();
    RegularGrid(const RegularGrid &) = delete;
    RegularGrid &operator=(const RegularGrid &) = delete;
    RegularGrid(RegularGrid &&grid) noexcept;
    RegularGrid &operator=(RegularGrid &&grid) noexcept;

    // Discards the old cells and makes res[0] x ... x res[Dim-1] default-constructed ones. Throws when the
    // cell count overflows.
    void resize(const unsigned int res[Dim]);
    template <typename... Res, typename = std::enable_if_t<sizeof...(Res) == Dim>> void resize(Res... res)
    {
        const unsigned int r[] = {static_cast<unsigned int>(res)...};
        resize(r);
    }

    const unsigned int *res() const { return _res; }
    unsigned int res(unsigned int d) const { return _res[d]; }
    // The number of cells.
    size_t size() const;

    // The cell array, null without cells.
    Data *values() { return _values; }
    const Data *values() const { return _values; }
    Data &operator[](size_t i) { return _values[i]; }
    const Data &operator[](size_t i) const { return _values[i]; }

    // The cell at per-axis indices idx[0..Dim-1], each below its resolution (not checked).
    Data &operator()(const unsigned int idx[Dim]) { return _values[_index(idx)]; }
    const Data &operator()(const unsigned int idx[Dim]) const { return _values[_index(idx)]; }
    template <typename... Idx, typename = std::enable_if_t<sizeof...(Idx) == Dim && (Dim > 1)>>
    Data &operator()(Idx... idx)
    {
        const unsigned int i[] = {static_cast<unsigned int>(idx)...};
        return _values[_index(i)];
    }
    template <typename... Idx, typename = std::enable_if_t<sizeof...(Idx) == Dim && (Dim > 1)>>
    const Data &operator()(Idx... idx) const
    {
        const unsigned int i[] = {static_cast<unsigned int>(idx)...};
        return _values[_index(i)];
    }

    // Writes the grid file: "G<Dim>", "1 <type name>", the resolutions, one line per row of gridToModel
    // (each element "%f"), then res[0] x ... x res[Dim-1] raw values in array order, in the machine's byte
    // order. Lines end in a single line feed. The file is written beside its target and replaces it only when
    // complete (OutputFile): "Failed to open grid file for writing: " with the name when the temporary cannot
    // be created, "Failed to write grid file: " or "Failed to write <name>: <reason>" when a write, the
    // closing or the renaming fails; an earlier file of the name is then kept.
    static void Write(const std::string &fileName, const unsigned int res[Dim], const Data *values,
                      const XForm<float, Dim + 1> &gridToModel);

  private:
    unsigned int _res[Dim];
    Data *_values;

    size_t _index(const unsigned int idx[Dim]) const
    {
        size_t index = 0;
        for (unsigned int d = Dim; d-- > 0;) index = index * _res[d] + idx[d];
        return index;
    }
};
} // namespace Velmora

#include "core/RegularGrid.inl"
