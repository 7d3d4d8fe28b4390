#include "core/parallel/LoadPolicy.h"

#include <algorithm>

#include <sys/resource.h>

namespace Velmora
{
namespace parallel
{
using namespace tuning;

std::atomic<std::chrono::steady_clock::rep> Spinning::_quietUntil{0};

bool Spinning::Loaded()
{
    return std::chrono::steady_clock::now().time_since_epoch().count() < _quietUntil.load(std::memory_order_relaxed);
}

std::atomic<unsigned int> HelperLimit::_limit{~0u};
thread_local long HelperLimit::_seen = 0;
thread_local long long HelperLimit::_waited = 0;
thread_local ThreadTimes HelperLimit::_shareFrom;
std::atomic<std::chrono::steady_clock::rep> HelperLimit::_changed{0}, HelperLimit::_sampled{0},
    HelperLimit::_shareSampled{0};
std::atomic<int> HelperLimit::_processors{1 << 20}, HelperLimit::_free{1 << 20};
std::atomic<int> HelperLimit::_share{1024};
std::atomic<parallel::Load (*)()> HelperLimit::_source{nullptr};
std::atomic<ThreadTimes (*)()> HelperLimit::_timesSource{nullptr};

unsigned int HelperLimit::Get(unsigned int wanted, bool lasted)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto sampled = _sampled.load(std::memory_order_relaxed);
    parallel::Load (*source)() = parallel::LoadSource.load(std::memory_order_relaxed);
    ThreadTimes (*timesSource)() = ThreadTimesSource.load(std::memory_order_relaxed);
    if ((now - sampled > std::chrono::steady_clock::duration(SampleTime).count() ||
         source != _source.load(std::memory_order_relaxed) ||
         timesSource != _timesSource.load(std::memory_order_relaxed)) &&
        _sampled.compare_exchange_strong(sampled, now, std::memory_order_relaxed))
    {
        if (timesSource != _timesSource.exchange(timesSource, std::memory_order_relaxed))
            _share.store(1024, std::memory_order_relaxed);
        _source.store(source, std::memory_order_relaxed);
        const parallel::Load load = source();
        _processors.store(static_cast<int>(load.processors), std::memory_order_relaxed);
        _free.store(static_cast<int>(load.processors) - static_cast<int>(load.othersBusy + 0.5),
                    std::memory_order_relaxed);
    }
    const int processors = _processors.load(std::memory_order_relaxed);
    const int free = _free.load(std::memory_order_relaxed);

    unsigned int limit = _limit.load(std::memory_order_relaxed);
    if (limit < wanted)
    {
        auto changed = _changed.load(std::memory_order_relaxed);
        if (now - changed > std::chrono::steady_clock::duration(GrowTime).count() &&
            _changed.compare_exchange_strong(changed, now, std::memory_order_relaxed))
            limit = _limit.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    // Processors that /proc/stat shows free may only be ones whose other work our helpers displace, as where the
    // system shares processors between sessions: helpers that run for little of their runnable time say so.
    const unsigned int helpers =
        LowShare(now) ? 0u : std::min({limit, wanted, static_cast<unsigned int>(std::max(0, free - 1))});
    if (!lasted) return helpers;
    return std::max(helpers, std::min(wanted, static_cast<unsigned int>(std::max(0, processors - 1))));
}

bool HelperLimit::SharedMore(unsigned int helpers, unsigned int wanted)
{
    return helpers <
           std::min(wanted, static_cast<unsigned int>(std::max(0, _processors.load(std::memory_order_relaxed) - 1)));
}

bool HelperLimit::LowShare(std::chrono::steady_clock::rep now)
{
    return _share.load(std::memory_order_relaxed) < ShareFloor &&
           now - _shareSampled.load(std::memory_order_relaxed) <
               std::chrono::steady_clock::duration(ShareMemory).count();
}

void HelperLimit::SampleShare(const ThreadTimes &times)
{
    if (_shareFrom.ran < 0 || times.ran < _shareFrom.ran || times.waited < _shareFrom.waited)
    {
        _shareFrom = times;
        return;
    }
    const long long ran = times.ran - _shareFrom.ran, runnable = ran + times.waited - _shareFrom.waited;
    if (runnable < std::chrono::nanoseconds(ShareSample).count()) return;
    _shareFrom = times;
    // A running average over the last few samples of any helper; a lost update between helpers only drops one.
    const int sample = static_cast<int>(ran * 1024 / runnable);
    const int share = _share.load(std::memory_order_relaxed);
    _share.store(share + (sample - share) / 4, std::memory_order_relaxed);
    _shareSampled.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void HelperLimit::Check(unsigned int helpers)
{
    const long switches = Preemptions();
    const bool preempted = switches != _seen;
    _seen = switches;
    // A quiet host's helpers run whenever they are runnable: their share needs no samples there.
    const bool contended = _free.load(std::memory_order_relaxed) < _processors.load(std::memory_order_relaxed);
    if (!preempted && !contended) return;
    const ThreadTimes times = ThreadTimesSource.load(std::memory_order_relaxed)();
    if (times.waited < 0) return;
    if (contended) SampleShare(times);
    if (!preempted) return;
    const bool heldUp = times.waited - _waited >= std::chrono::nanoseconds(HeldUp).count();
    _waited = times.waited;
    if (!heldUp) return;
    unsigned int limit = _limit.load(std::memory_order_relaxed);
    unsigned int lower;
    do lower = std::min(limit, helpers) > 0 ? std::min(limit, helpers) - 1 : 0;
    while (lower < limit && !_limit.compare_exchange_weak(limit, lower, std::memory_order_relaxed));
    _changed.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void HelperLimit::Start()
{
    _seen = Preemptions();
    _shareFrom = ThreadTimesSource.load(std::memory_order_relaxed)();
    _waited = _shareFrom.waited;
}

long HelperLimit::Preemptions()
{
    rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
}
} // namespace parallel
} // namespace Velmora
