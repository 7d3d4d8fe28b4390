// Process memory counters: the resident (working-set) size now and the largest it has been.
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
} // namespace MemoryUsage
} // namespace Velmora
