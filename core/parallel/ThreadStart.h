// Every thread that the pool starts (the hosts of the worker team, the async back end's tasks) is started here,
// so that it runs on the process's processors, and so that tests can make a start fail as the system does when it
// is out of threads.
// Guarantee: a start either returns a running thread (or task) or throws std::system_error. The started thread
// runs its body on ProcessProcessors(), not on the mask of the thread that started it (it keeps that mask only
// where the system refuses the set).
#pragma once

#include "core/parallel/ProcessorCount.h"

#include <atomic>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace Velmora
{
namespace parallel
{
// Called before every start; throws to make that start fail. Null in the program; tests set it.
inline std::atomic<void (*)()> StartHook{nullptr};

template <typename Body> std::thread StartThread(Body &&body)
{
    if (void (*hook)() = StartHook.load()) hook();
    return std::thread(
        [body = std::decay_t<Body>(std::forward<Body>(body))]() mutable
        {
            RunOnProcessProcessors();
            body();
        });
}

template <typename Body> std::future<void> StartTask(Body &&body)
{
    if (void (*hook)() = StartHook.load()) hook();
    return std::async(std::launch::async,
                      [body = std::decay_t<Body>(std::forward<Body>(body))]() mutable
                      {
                          RunOnProcessProcessors();
                          body();
                      });
}
} // namespace parallel
} // namespace Velmora
