// Chief header of the core utilities: errors and warnings, the parallel loop, the profiler and the
// process memory counters.
#pragma once

#include "core/Exceptions.h"
#include "core/MemoryUsage.h"
#include "core/Profiler.h"
#include "core/ThreadPool.h"
