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

// Step graph: how long a thread that finds no chunk to take spins before it sleeps. Longer catches the next step
// of a run of wide steps without a wake-up; shorter burns less processor time that other threads could use.
constexpr std::chrono::microseconds StepSpinBeforeSleep = 20us;
} // namespace tuning
} // namespace parallel
} // namespace Velmora
