// Times one stretch of work and keeps the largest resident size seen during it, sampled every 20 ms
// by a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace Velmora
{
class Profiler
{
  public:
    Profiler();
    ~Profiler();
    Profiler(const Profiler &) = delete;
    Profiler &operator=(const Profiler &) = delete;

    // Restarts the clock and clears the sampled peak. Called from the owning thread.
    void reset();

    // "<seconds> (s), <sampled peak> (MB) / <process peak> (MB)", one digit after the point each.
    std::string toString() const;

  private:
    static constexpr int SampleIntervalMilliseconds = 20;
    static double WallTime();
    void sample(int intervalMilliseconds);

    std::thread _thread;
    std::mutex _mutex;
    double _startTime;
    std::atomic<bool> _threaded;
    std::atomic<uint64_t> _peak;
    std::atomic<bool> _stop;
};
} // namespace Velmora
