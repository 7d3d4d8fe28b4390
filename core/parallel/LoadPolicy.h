// The load policy of the "open mp" back end: how many helpers a loop may take, from what `LoadSource` reports of
// the process's processors. It decides only how many workers join a loop and when, never which indices run.
#pragma once

#include <chrono>

namespace Velmora
{
namespace parallel
{
struct Admission
{
    unsigned int helpers;                     // workers that may join the loop now
    std::chrono::steady_clock::duration more; // the loop's age from which it may take more; max() for never
};

// How many of `wanted` helpers a loop that has run for `age` may have. Before tuning::JoinDelay, as many as the
// process's processors have free of other processes' work, less the caller's; from then on one per processor of
// the process besides the caller's. The load is sampled every tuning::SampleTime, or at once after the source
// was replaced; where the source throws, no processor counts as free. Never throws; called from any thread.
Admission HelpersFor(unsigned int wanted, std::chrono::steady_clock::duration age) noexcept;
} // namespace parallel
} // namespace Velmora
