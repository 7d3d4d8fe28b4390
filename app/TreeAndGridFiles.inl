#include "core/Exceptions.h"
#include "core/OutputFile.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace Velmora
{
namespace _TreeFile
{
inline void Write(BinaryStream &stream, const void *data, size_t size)
{
    stream.byteCount += size;
    if (size && !stream.write(data, size)) VELMORA_THROW("Failed to write tree file");
}
} // namespace _TreeFile

template <unsigned int Dim, typename Real, unsigned int... Sigs>
void WriteTreeFileHeader(BinaryStream &stream, ParameterPack::Pack<Sigs...>)
{
    static_assert(sizeof...(Sigs) > 0, "The tree file names at least one FEM signature");
    FEMTree<Dim, Real>::WriteParameter(stream);
    const int32_t fields[] = {static_cast<int32_t>(Dim), static_cast<int32_t>(sizeof...(Sigs)),
                              static_cast<int32_t>(Sigs)...};
    _TreeFile::Write(stream, fields, sizeof(fields));
}

template <unsigned int Dim, typename Real>
void WriteTreeFileTrailer(BinaryStream &stream, const XForm<Real, Dim + 1> &unitCubeToModel, const Real *coefficients,
                          uint64_t count)
{
    const XForm<Real, Dim + 1> modelToUnitCube = unitCubeToModel.inverse();
    _TreeFile::Write(stream, modelToUnitCube.coords, sizeof(modelToUnitCube.coords));
    _TreeFile::Write(stream, &count, sizeof(count));
    if (count && !coefficients) VELMORA_THROW("Failed to write tree file: no coefficients for a count of ", count);
    for (uint64_t written = 0; written < count;)
    {
        // Chunks keep every byte count far below what a size_t holds.
        const uint64_t chunk = std::min<uint64_t>(count - written, uint64_t(1) << 24);
        _TreeFile::Write(stream, coefficients + written, static_cast<size_t>(chunk) * sizeof(Real));
        written += chunk;
    }
}

template <unsigned int Dim, typename Real, unsigned int... Sigs>
void WriteTreeFile(const std::string &fileName, const FEMTree<Dim, Real> &tree,
                   const XForm<Real, Dim + 1> &unitCubeToModel,
                   const DenseNodeData<Real, ParameterPack::Pack<Sigs...>> &solution, const char *caller)
{
    OutputFile output(fileName);
    if (!output.created()) VELMORA_THROW_FOR(caller, "Failed to open file for writing: ", fileName);
    output.write(
        [&]
        {
            FileStream stream(output.file());
            WriteTreeFileHeader<Dim, Real>(stream, ParameterPack::Pack<Sigs...>());
            tree.write(stream);
            WriteTreeFileTrailer<Dim, Real>(stream, unitCubeToModel, solution.data(), solution.size());
        });
}
} // namespace Velmora
