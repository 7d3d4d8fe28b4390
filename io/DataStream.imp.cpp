/*
 * Stores polygons in a buffer file as a 32-bit count followed by that many 32-bit indices, and
 * reads them back. The output stream appends records; once the input stream's reset has rewound
 * the handle, reads return them in the same order until no count is left. A failed write is first
 * reported through the warning helper, then thrown.
 */
#include "io/DataStream.imp.h"

#include "core/OutputFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace Velmora
{
void WarnFailedBufferWrite(const char *caller, const char *record, uint64_t number, int error)
{
    const std::string folder = OutputFile::TemporaryFolder();
    VELMORA_WARN_FOR(caller, "Cannot write ", record, " ", number, " to a temporary buffer file (unnamed, in ", folder,
                     "): ", error != 0 ? std::strerror(error) : "the write was cut short");
}

size_t FileBackedOutputDataStream<std::vector<int>>::write(const std::vector<int> &polygon)
{
    if (polygon.size() > std::numeric_limits<uint32_t>::max())
        VELMORA_THROW("Polygon has too many vertices: ", polygon.size());
    static_assert(sizeof(int) == sizeof(uint32_t), "polygon files hold 32-bit indices");
    const uint32_t count = static_cast<uint32_t>(polygon.size());
    // Cleared so that a short write that sets no error is reported as cut short, not with a stale
    // reason.
    errno = 0;
    // A triangle or a small polygon goes out with its count in one call.
    constexpr uint32_t Small = 15;
    bool written;
    if (count <= Small)
    {
        // A triangle fills four of the sixteen slots: 3, then its indices, 16 bytes in all.
        uint32_t record[Small + 1];
        record[0] = count;
        // An empty vector may hand out a null pointer, which memcpy must not receive.
        if (count > 0) std::memcpy(record + 1, polygon.data(), count * sizeof(int));
        written = WriteFileItems(record, sizeof(uint32_t), count + 1, _fp) == count + 1;
    }
    else
        written = WriteFileItems(&count, sizeof(count), 1, _fp) == 1 &&
                  WriteFileItems(polygon.data(), sizeof(int), count, _fp) == count;
    if (!written)
    {
        WarnFailedBufferWrite(VELMORA_CALLER, "polygon", _count + 1, errno);
        VELMORA_THROW("Failed to write polygon to file");
    }
    // Counts only complete records, so the first polygon returns 0.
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
    // A zero count yields an empty polygon and true, distinct from the end of data.
    if (count > 0 && ReadFileItems(polygon.data(), sizeof(int), count, _fp) != count)
        VELMORA_THROW("Failed to read polygon from file");
    return true;
}
} // namespace Velmora
