#include "io/DataStream.imp.h"

#include <cstdint>
#include <limits>

namespace Velmora
{
size_t FileBackedOutputDataStream<std::vector<int>>::write(const std::vector<int> &polygon)
{
    if (polygon.size() > std::numeric_limits<uint32_t>::max())
        VELMORA_THROW("Polygon has too many vertices: ", polygon.size());
    const uint32_t count = static_cast<uint32_t>(polygon.size());
    if (WriteFileItems(&count, sizeof(count), 1, _fp) != 1 ||
        (count > 0 && WriteFileItems(polygon.data(), sizeof(int), count, _fp) != count))
        VELMORA_THROW("Failed to write polygon to file");
    return static_cast<size_t>(_count++);
}

void FileBackedInputDataStream<std::vector<int>>::reset()
{
    if (std::fseek(_fp, 0, SEEK_SET) != 0) VELMORA_THROW("Failed to rewind file");
}

bool FileBackedInputDataStream<std::vector<int>>::read(std::vector<int> &polygon)
{
    static_assert(sizeof(int) == 4, "polygon files hold 32-bit indices");
    uint32_t count;
    if (ReadFileItems(&count, sizeof(count), 1, _fp) != 1) return false;
    polygon.resize(count);
    if (count > 0 && ReadFileItems(polygon.data(), sizeof(int), count, _fp) != count)
        VELMORA_THROW("Failed to read polygon from file");
    return true;
}
} // namespace Velmora
