// Process memory counters: the resident (working-set) size now and the largest it has been; and the release of
// memory that stays allocated but whose content is no longer needed.
#pragma once

#include <cstddef>

namespace Velmora
{
namespace MemoryUsage
{
// Current resident size of the process in bytes; 0 if the platform cannot tell.
size_t CurrentResidentBytes();

// Largest resident size of the process since it started, in bytes; 0 if the platform cannot tell.
size_t PeakResidentBytes();

// Gives the whole pages that lie within [begin, end) back to the system while the memory stays allocated: they no
// longer count as resident, and reading them afterwards gives zero bytes (for memory from new or malloc). Does nothing
// where the platform offers no such release, or for a range without a whole page.
void ReleasePages(void *begin, void *end);
} // namespace MemoryUsage
} // namespace Velmora
