// Chief header of the core utilities: errors and warnings, the parallel loop, the profiler, the
// process memory counters and the ownership helpers.
#pragma once

#include "core/Exceptions.h"
#include "core/MemoryUsage.h"
#include "core/Ownership.h"
#include "core/Profiler.h"
#include "core/ThreadPool.h"
