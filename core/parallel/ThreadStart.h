// Every thread that the pool starts (the hosts of the worker team, the async back end's tasks) is started here,
// so that tests can make a start fail as the system does when it is out of threads.
// Guarantee: a start either returns a running thread (or task) or throws std::system_error, and a caller that
// catches it goes on with the threads it already has.
#pragma once

#include <atomic>
#include <future>
#include <thread>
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
    return std::thread(std::forward<Body>(body));
}

template <typename Body> std::future<void> StartTask(Body &&body)
{
    if (void (*hook)() = StartHook.load()) hook();
    return std::async(std::launch::async, std::forward<Body>(body));
}
} // namespace parallel
} // namespace Velmora
