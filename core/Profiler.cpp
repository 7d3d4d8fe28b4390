/*
 * A background thread samples the resident size while the owner works, and toString() reports the
 * time and sampled peak since construction or the last reset(). The peak is atomic, so toString()
 * reads it without the mutex.
 */
#include "core/Profiler.h"

#include <chrono>
#include <iomanip>
#include <sstream>

#include "core/MemoryUsage.h"

namespace Velmora
{
double Profiler::WallTime()
{
    // Seconds since the epoch with millisecond resolution.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return static_cast<double>(milliseconds / 1000) + static_cast<double>(milliseconds % 1000) / 1000.;
}

Profiler::Profiler() : _startTime(WallTime()), _threaded(false), _peak(0), _stop(false)
{
    // Started in the body, after the initializer list has set the flags and peak that sample()
    // uses; _thread is declared before them.
    _thread = std::thread(&Profiler::sample, this, SampleIntervalMilliseconds);
    _threaded = true;
}

Profiler::~Profiler()
{
    if (_threaded)
    {
        // Must precede join(), which would otherwise never return; sample() tests the flag after
        // its sleep, so destruction can take about one interval.
        _stop = true;
        _thread.join();
    }
}

void Profiler::sample(int intervalMilliseconds)
{
    do
    {
        // The sleep comes first, so work shorter than one interval can report a sampled peak of 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMilliseconds));
        const uint64_t resident = MemoryUsage::CurrentResidentBytes();
        if (_threaded)
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (resident > _peak) _peak = resident;
        }
        else if (resident > _peak)
            _peak = resident;
    } while (!_stop);
}

void Profiler::reset()
{
    _startTime = WallTime();
    if (_threaded)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _peak = 0;
    }
    else
        _peak = 0;
}

std::string Profiler::toString() const
{
    const double elapsed = WallTime() - _startTime;
    const uint64_t peak = _peak;
    const uint64_t processPeak = MemoryUsage::PeakResidentBytes();
    const double toMB = 1. / (1 << 20);
    std::stringstream stream;
    stream << std::fixed << std::setprecision(1) << elapsed << " (s), " << static_cast<double>(peak) * toMB
           << " (MB) / " << static_cast<double>(processPeak) * toMB << " (MB)";
    return stream.str();
}
} // namespace Velmora
