#include "core/parallel/LoadPolicy.h"

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>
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
std::atomic<std::chrono::steady_clock::rep> HelperLimit::_changed{0}, HelperLimit::_sampled{0};
std::atomic<int> HelperLimit::_processors{1 << 20}, HelperLimit::_free{1 << 20};
std::atomic<parallel::Load (*)()> HelperLimit::_source{nullptr};

unsigned int HelperLimit::Get(unsigned int wanted, bool lasted)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto sampled = _sampled.load(std::memory_order_relaxed);
    parallel::Load (*source)() = parallel::LoadSource.load(std::memory_order_relaxed);
    if ((now - sampled > std::chrono::steady_clock::duration(SampleTime).count() ||
         source != _source.load(std::memory_order_relaxed)) &&
        _sampled.compare_exchange_strong(sampled, now, std::memory_order_relaxed))
    {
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
    const unsigned int helpers = std::min({limit, wanted, static_cast<unsigned int>(std::max(0, free - 1))});
    if (!lasted) return helpers;
    return std::max(helpers, std::min(wanted, static_cast<unsigned int>(std::max(0, processors - 1))));
}

bool HelperLimit::SharedMore(unsigned int helpers, unsigned int wanted)
{
    return helpers <
           std::min(wanted, static_cast<unsigned int>(std::max(0, _processors.load(std::memory_order_relaxed) - 1)));
}

void HelperLimit::Check(unsigned int helpers)
{
    const long switches = Preemptions();
    if (switches == _seen) return;
    _seen = switches;
    const long long waited = RunQueueWait();
    if (waited < 0) return;
    const bool heldUp = waited - _waited >= std::chrono::nanoseconds(HeldUp).count();
    _waited = waited;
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
    _waited = RunQueueWait();
}

long HelperLimit::Preemptions()
{
    rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
}

long long HelperLimit::RunQueueWait()
{
    static thread_local const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[96];
    const ssize_t length = pread(fd, text, sizeof(text) - 1, 0);
    if (length <= 0) return -1;
    text[length] = 0;
    unsigned long long running = 0, waiting = 0;
    return sscanf(text, "%llu %llu", &running, &waiting) == 2 ? static_cast<long long>(waiting) : -1;
}
} // namespace parallel
} // namespace Velmora
