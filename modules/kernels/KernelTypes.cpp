/*
 * Implements the pairwise overlap test on byte ranges and the formatted record of an index
 * failure.
 */
#include "modules/kernels/KernelTypes.h"

#include <cstdarg>
#include <cstdio>

namespace Velmora
{
namespace Kernels
{
bool Disjoint(std::initializer_list<ByteRange> written, std::initializer_list<ByteRange> read)
{
    for (const ByteRange *w = written.begin(); w != written.end(); w++)
    {
        // Starting after w tests each pair of written ranges once and never a range against
        // itself.
        for (const ByteRange *other = w + 1; other != written.end(); other++)
            if (w->overlaps(*other)) return false;
        for (const ByteRange &r : read)
            if (w->overlaps(r)) return false;
    }
    return true;
}

KernelStatus KernelStatus::IndexOutOfRange(const char *format, ...)
{
    KernelStatus status;
    status.code = INDEX_OUT_OF_RANGE;
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to 199 characters and still ends in a zero.
    std::vsnprintf(status.message, sizeof(status.message), format, arguments);
    va_end(arguments);
    return status;
}
} // namespace Kernels
} // namespace Velmora
