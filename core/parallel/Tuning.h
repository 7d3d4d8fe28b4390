// The tuned constants of the pool and the step graph, in one table. None of them decides what a loop computes:
// every index runs once whatever they are; they decide only when idle threads spin or sleep and when helpers join.
#pragma once

#include <chrono>
#include <cstddef>

namespace Velmora
{
namespace parallel
{
namespace tuning
{
using namespace std::chrono_literals;
// How long an idle worker (or a caller waiting for its helpers) spins before it sleeps: longer catches more loops
// that follow each other closely without a wake-up, but burns processor time that other processes could use.
constexpr std::chrono::microseconds SpinTime = 50us;

// Step graph: how far past the first step with chunks left a thread looks for a ready one. Further finds more
// work side by side in a window of short steps; each look costs a scan of that many steps.
constexpr size_t StepLookahead = 256;
// Step graph: how long a thread works before it gives its pool index back, so that the pool may bring in the
// helpers its load policy held back. Longer saves re-posting the loop; shorter lets helpers join sooner.
constexpr std::chrono::microseconds StepTurn = 2000us;
// Step graph: how long a thread that finds nothing to take waits before it gives its index back. Longer keeps it
// at hand for the next ready step; shorter frees it for the pool when a stretch has less work than threads.
constexpr std::chrono::microseconds StepIdleTurn = 500us;
// Step graph: how long an idle thread spins for the next ready step before it sleeps. Longer catches the short
// gaps of a chain of steps without a wake-up; shorter burns less processor time that other threads could use.
constexpr std::chrono::microseconds StepSpinBeforeSleep = 20us;
} // namespace tuning
} // namespace parallel
} // namespace Velmora
