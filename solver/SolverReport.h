// The console report of the multigrid solve: one line per relaxed depth with its timings, the process's
// peak memory and its node count, and on request a residual line with the norms the depth's solver
// measured.
#pragma once

#include "solver/SolverInfo.h"

#include <cstdio>
#include <functional>
#include <string>

namespace Velmora
{
// "Cycle[c] Depth[d/D]:\t"; the cycle takes a field of width 2 when `cycles` is 10 or more, the depth
// when the maximum solve depth D is 10 or more.
std::string SolverReportHeader(int cycle, int depth, int maxSolveDepth, int cycles);

// The header followed by "Updated constraints / Got system / Solved in: ..." with the three times, the
// memory in MB and the node count, ending with a line end.
std::string SolverReportLine(int cycle, int depth, int maxSolveDepth, int cycles, const FEMTreeSolverStats &stats,
                             int megabytes, unsigned long long nodes);

// The residual line: two blanks per depth above the base depth, the solver ("MG x <baseVCycles>" at the
// base depth, "    GS" above `cgDepth`, "    CG" otherwise), then the norms of the right-hand side and
// of the residual before and after, their ratio and the iteration figure, ending with a line end.
std::string SolverResidualLine(const FEMTreeSolverInfo &info, int baseDepth, int depth, const FEMTreeSolverStats &stats,
                               int iterations);

// The time a long run of solver cycles will take, measured on the first ones: reported once, as a warning,
// when all of them would take more than MinSeconds, so that a user can stop a run that would not end in
// reasonable time. `option` names the option that set the count ("--iters", "--baseVCycles").
class CycleClock
{
  public:
    static constexpr double MinSeconds = 60;
    CycleClock(const char *option, long long cycles, int depth);
    // After the first `done` of the cycles have run.
    void ran(double done);
    // The report's text for cycles that took `seconds` each; empty when all of them would end within MinSeconds.
    static std::string Text(const char *option, long long cycles, int depth, double seconds);

  private:
    const char *_option;
    long long _cycles;
    int _depth;
    double _start;
    bool _told = false;
};

// The report of one relaxed depth, written to `out`: the report line when `info.verbose` (only then is
// `countNodes` called, giving the depth's solved coefficients), the residual line when
// `info.showResidual` and `residualLine`. The memory figure is the process's peak resident size in MB.
void PrintSolverReport(const FEMTreeSolverInfo &info, int maxSolveDepth, int baseDepth, int cycle, int depth,
                       const FEMTreeSolverStats &stats, bool residualLine, int iterations,
                       const std::function<unsigned long long()> &countNodes, std::FILE *out = stdout);
} // namespace Velmora
