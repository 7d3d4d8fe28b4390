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
// that follow each other closely, but burns processor time that a loaded host's other processes could use.
constexpr std::chrono::microseconds SpinTime = 50us;
// A gap in a spinner's clock this long means it was preempted: far longer than 64 pauses on a processor of one's
// own; shorter would take a quiet host's interrupts for load.
constexpr std::chrono::microseconds PreemptedGap = 200us;
// How long nobody spins after a spinner was preempted: longer leaves a loaded host's processors to its work for
// longer, but keeps loops waiting for wake-ups after the load has gone.
constexpr std::chrono::milliseconds QuietTime = 50ms;
// While spinners are being preempted, sleeping helpers are woken only once a loop has lasted this long: shorter
// lets shorter loops gain from helpers, but more of them wait for a helper preempted in the middle of a chunk.
constexpr std::chrono::microseconds LoadedWakeDelay = 2000us;
// A loop that has lasted this long takes its share of processors that other processes keep busy: the same trade
// as LoadedWakeDelay, for the helpers beyond the free processors.
constexpr std::chrono::microseconds SharedDelay = 2000us;
// A loop takes helpers on the processors that look free before SharedDelay only while helpers have lately got at
// least this share of the time they were runnable (out of 1024): lower trusts processors that look free because
// our helpers displaced other work (a host whose system shares processors between sessions rather than threads),
// and short loops then wait for helpers that run one time slice in many; higher gives up processors that are free.
constexpr int ShareFloor = 300;
// A helper's share is sampled over at least this much of its runnable time: shorter samples follow the host
// sooner, but one time slice more or less swings them.
constexpr std::chrono::microseconds ShareSample = 2000us;
// How long a low share counts after its last sample: longer keeps short loops from such helpers for longer once
// long loops stop sampling them, shorter trusts processors that look free again sooner.
constexpr std::chrono::milliseconds ShareMemory = 1000ms;
// How often a caller looks again at how many helpers its loop may take: more often reacts sooner to processors
// coming free, at one clock read and one load look-up each time.
constexpr std::chrono::milliseconds ReviewTime = 1ms;
// A preempted helper that waited this long for a processor lowers the helper limit: longer ignores more of a
// quiet host's own short tasks, shorter reacts to more of a busy host's time slices.
constexpr std::chrono::microseconds HeldUp = 500us;
// How often the load of the process's processors is sampled: longer averages over more clock ticks of
// /proc/stat (a tick is 10 ms), shorter follows changes of the load sooner.
constexpr std::chrono::milliseconds SampleTime = 50ms;
// A helper limit that has seen no held-up helper for this long grows by one: shorter gives processors back
// sooner after the load has gone, longer keeps a loaded host from being tried again and again.
constexpr std::chrono::milliseconds GrowTime = 10ms;

// Step graph: how long a thread works before it gives its pool index back, so that the pool may bring in the
// helpers its load policy held back. Longer saves re-posting the loop; shorter lets helpers join sooner.
constexpr std::chrono::microseconds StepTurn = 2000us;
// Step graph: how long a thread that finds no chunk to take spins before it sleeps. Longer catches the next step
// of a run of wide steps without a wake-up; shorter burns less processor time that other threads could use.
constexpr std::chrono::microseconds StepSpinBeforeSleep = 20us;
} // namespace tuning
} // namespace parallel
} // namespace Velmora
