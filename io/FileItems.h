// Item reads and writes of a FILE that one thread uses at a time (a temporary file of one sub-stream, a PLY file
// being written): without the stream lock where the C library offers that, since records of a few bytes each
// cost a call.
#pragma once

#include <cstddef>
#include <cstdio>

namespace Velmora
{
inline size_t ReadFileItems(void *data, size_t size, size_t count, FILE *fp)
{
#if defined(__GLIBC__)
    return fread_unlocked(data, size, count, fp);
#else
    return std::fread(data, size, count, fp);
#endif
}

inline size_t WriteFileItems(const void *data, size_t size, size_t count, FILE *fp)
{
#if defined(__GLIBC__)
    return fwrite_unlocked(data, size, count, fp);
#else
    return std::fwrite(data, size, count, fp);
#endif
}
} // namespace Velmora
