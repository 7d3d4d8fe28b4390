// The program Velmora: reconstructs a surface from oriented points and writes it as a PLY mesh, optionally with
// the sampled function on a regular grid and the tree with its coefficients.

#include "app/Execute.h"
#include "app/Platform.h"
#include "app/ProgramEntry.h"
#include "app/ProgramOptions.h"
#include "core/Exceptions.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace
{
using namespace Velmora;

// The body of main; `caller` is main's own signature, in whose name the input checks report.
int Run(int argc, char **argv, const char *caller)
{
    // First, before any other thread starts: every later thread inherits the blocked termination signals.
    if (!RemoveOutputsOnTerminationSignals())
        VELMORA_WARN("Cannot watch for termination signals: an interrupted output may leave its temporary file");
    const ProcessClock start = ProcessClock::Now();
    ReturnLargeBlocksWhenFreed();
    CmdLineParse(argc - 1, argv + 1, CommandLine.table);
    CheckOptionValues(CommandLine, caller);
    if (CommandLine.maxMemory.value > 0) SetPeakMemoryMB(static_cast<uint64_t>(CommandLine.maxMemory.value));
    ApplyThreadPoolOptions(CommandLine);
    if (!CommandLine.in.set)
    {
        ShowUsage(argv[0]);
        return 0;
    }
    ApplyPointWeightDefault(CommandLine);

    const SampleKindChoice choice =
        ChooseSampleKind(CommandLine.in.value ? CommandLine.in.value : "", CommandLine.colors.set, caller);
    DispatchSampleKind(choice, [](const auto &factory)
                       { Program::Execute(factory, CommandLine.bType.value, CommandLine.degree.value); });

    if (CommandLine.performance.set) std::fputs(PerformanceReport(start).c_str(), stdout);
    return 0;
}
} // namespace

// An error ends the run: its full text goes to the error stream and the status is non-zero. Outputs written
// before it stay on disk; an output that fails late does not stop the others (OutputFailures).
int main(int argc, char **argv)
{
    try
    {
        return Run(argc, argv, VELMORA_CALLER);
    }
    catch (const std::exception &)
    {
        std::cout.flush();
        std::cerr << Velmora::ErrorReportText(std::current_exception()) << std::endl;
    }
    return 1;
}
