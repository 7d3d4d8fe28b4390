// The tuned constants of the parallel mechanisms, with what each trades. Changing one changes how fast a run is,
// never what it computes.
#pragma once

#include <chrono>
#include <cstddef>

namespace Velmora
{
namespace ParallelTuning
{
// Step graph: how far past the first step with chunks left a thread looks for a ready one. Further finds more
// work side by side in a window of short steps; each look costs a scan of that many steps.
constexpr size_t StepLookahead = 256;
// Step graph: how long a thread works before it gives its pool index back, so that the pool may bring in the
// helpers its load policy held back. Longer saves re-posting the loop; shorter lets helpers join sooner.
constexpr std::chrono::microseconds StepTurn{2000};
// Step graph: how long a thread that finds nothing to take waits before it gives its index back. Longer keeps it
// at hand for the next ready step; shorter frees it for the pool when a stretch has less work than threads.
constexpr std::chrono::microseconds StepIdleTurn{500};
// Step graph: how long an idle thread spins for the next ready step before it sleeps. Longer catches the short
// gaps of a chain of steps without a wake-up; shorter burns less processor time that other threads could use.
constexpr std::chrono::microseconds StepSpinBeforeSleep{20};
} // namespace ParallelTuning
} // namespace Velmora
