/*
 * Turns the latest load sample into the number of helpers a loop gets. HelpersFor first lets
 * Sample refresh the shared counts, then caps the wanted number by them. A thread that finds
 * another one sampling goes on with the counts already there.
 */
#include "core/parallel/LoadPolicy.h"

#include "core/parallel/LoadSource.h"
#include "core/parallel/Tuning.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace Velmora
{
namespace parallel
{
namespace
{
using Clock = std::chrono::steady_clock;

std::mutex SampleMutex; // held by the one thread that samples; the others use the last sample meanwhile
std::atomic<Clock::rep> SampledAt{0};
std::atomic<Load (*)()> SampledSource{nullptr};
// The large start values hold nobody back while the first sample is still being taken.
std::atomic<int> Processors{1 << 20}, FreeProcessors{1 << 20};

void Sample(Clock::time_point now) noexcept
{
    Load (*source)() = LoadSource.load(std::memory_order_relaxed);
    if (source == SampledSource.load(std::memory_order_acquire) &&
        now.time_since_epoch().count() - SampledAt.load(std::memory_order_relaxed) <
            Clock::duration(tuning::SampleTime).count())
        return;
    std::unique_lock<std::mutex> lock(SampleMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    SampledAt.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    try
    {
        const Load load = source();
        const int processors = static_cast<int>(std::max(1u, load.processors));
        Processors.store(processors, std::memory_order_relaxed);
        FreeProcessors.store(processors - static_cast<int>(load.othersBusy + 0.5), std::memory_order_relaxed);
    }
    catch (...)
    {
        FreeProcessors.store(0, std::memory_order_relaxed);
    }
    // Stored last, with release order, so that a thread that sees the new source also sees the
    // counts it gave.
    SampledSource.store(source, std::memory_order_release);
}
} // namespace

Admission HelpersFor(unsigned int wanted, Clock::duration age) noexcept
{
    Sample(Clock::now());
    const auto beside = [](int processors) { return static_cast<unsigned int>(std::max(0, processors - 1)); };
    const unsigned int all = std::min(wanted, beside(Processors.load(std::memory_order_relaxed)));
    if (age >= tuning::JoinDelay) return {all, Clock::duration::max()};
    // With 8 processors, 3.4 of them busy and 7 helpers wanted, 8 - 3 = 5 are free: 4 may join
    // now, the other 3 from JoinDelay on.
    const unsigned int early = std::min(all, beside(FreeProcessors.load(std::memory_order_relaxed)));
    return {early, early < all ? Clock::duration(tuning::JoinDelay) : Clock::duration::max()};
}
} // namespace parallel
} // namespace Velmora
