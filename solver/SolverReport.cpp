/*
 * Turns the solver's timings and squared norms into console text, and warns early about runs that
 * would last too long. PrintSolverReport writes up to two lines per relaxed depth, each built as a
 * whole string by a function that does no output itself. CycleClock works apart from it:
 * construction starts the clock, and the first usable call of ran extrapolates the mean cycle time
 * to the full count.
 */
#include "solver/SolverReport.h"

#include "core/Exceptions.h"
#include "core/MemoryUsage.h"
#include <chrono>

#include <cmath>
#include <vector>

namespace Velmora
{
namespace
{
// printf into a string of any length.
template <typename... Args> std::string Format(const char *format, Args... args)
{
    // The first call only measures; the buffer then needs one more char for the terminator. An
    // encoding error gives a negative length and so an empty string.
    const int length = std::snprintf(nullptr, 0, format, args...);
    if (length <= 0) return std::string();
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::snprintf(buffer.data(), buffer.size(), format, args...);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

double Seconds()
{
    // Only differences of these values mean anything; the steady clock keeps them immune to system
    // time changes.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

// Only the pointer to the option text is kept, so the text must outlive the clock.
CycleClock::CycleClock(const char *option, long long cycles, int depth)
    : _option(option), _cycles(cycles), _depth(depth), _start(Seconds())
{
}

void CycleClock::ran(double done)
{
    // The negated test also turns away NaN, and a zero that would divide below.
    if (_told || !(done > 0) || _cycles <= 1) return;
    _told = true;
    // The first measurement settles the matter: even when it yields no text, later calls stay
    // silent.
    const std::string text = Text(_option, _cycles, _depth, (Seconds() - _start) / done);
    if (!text.empty()) VELMORA_WARN(text);
}

std::string CycleClock::Text(const char *option, long long cycles, int depth, double seconds)
{
    const double total = seconds * static_cast<double>(cycles);
    if (!(total > MinSeconds)) return std::string();
    const double hours = total / 3600;
    // For example, 2 s for each of 100000 cycles is 200000 s, or 55.6 hours, and is shown as 2.31
    // days.
    return Format("At depth %d one of the %lld cycles of %s takes %.3g s: all of them take about %.3g s (%s)", depth,
                  cycles, option, seconds, total,
                  (hours < 48 ? Format("%.3g hours", hours) : Format("%.3g days", hours / 24)).c_str());
}

std::string SolverReportHeader(int cycle, int depth, int maxSolveDepth, int cycles)
{
    // Widths follow the limits, not the current values, so columns line up: with 12 cycles, cycle
    // 3 prints as "Cycle[ 3]".
    const bool wideDepth = maxSolveDepth >= 10, wideCycle = cycles >= 10;
    const char *format = wideDepth ? (wideCycle ? "Cycle[%2d] Depth[%2d/%d]:\t" : "Cycle[%d] Depth[%2d/%d]:\t")
                                   : (wideCycle ? "Cycle[%2d] Depth[%d/%d]:\t" : "Cycle[%d] Depth[%d/%d]:\t");
    return Format(format, cycle, depth, maxSolveDepth);
}

std::string SolverReportLine(int cycle, int depth, int maxSolveDepth, int cycles, const FEMTreeSolverStats &stats,
                             int megabytes, unsigned long long nodes)
{
    return SolverReportHeader(cycle, depth, maxSolveDepth, cycles) +
           Format("Updated constraints / Got system / Solved in: %6.3f / %6.3f / %6.3f\t(%d MB)\tNodes: %llu\n",
                  stats.constraintUpdateTime, stats.systemTime, stats.solveTime, megabytes, nodes);
}

std::string SolverResidualLine(const FEMTreeSolverInfo &info, int baseDepth, int depth, const FEMTreeSolverStats &stats,
                               int iterations)
{
    std::string line;
    for (int d = baseDepth; d < depth; d++) line += "  ";
    // Tested first, so the base depth reads MG whatever cgDepth is.
    if (depth == baseDepth)
        line += Format("MG x %d", info.baseVCycles);
    else
        line += depth > info.cgDepth ? "    GS" : "    CG";
    // The stored norms are squared: 4 before and 0.04 after print as 2 and 0.2, with ratio 0.1.
    line += Format(": %.4e -> %.4e -> %.4e (%.1e) [%d]\n", std::sqrt(stats.constraintNorm2),
                   std::sqrt(stats.inResidualNorm2), std::sqrt(stats.outResidualNorm2),
                   std::sqrt(stats.outResidualNorm2 / stats.inResidualNorm2), iterations);
    return line;
}

void PrintSolverReport(const FEMTreeSolverInfo &info, int maxSolveDepth, int baseDepth, int cycle, int depth,
                       const FEMTreeSolverStats &stats, bool residualLine, int iterations,
                       const std::function<unsigned long long()> &countNodes, std::FILE *out)
{
    if (info.verbose)
    {
        const unsigned long long nodes = countNodes ? countNodes() : 0;
        // Shifting by 20 bits divides the bytes by 2^20.
        const int megabytes = static_cast<int>(MemoryUsage::PeakResidentBytes() >> 20);
        std::fputs(SolverReportLine(cycle, depth, maxSolveDepth, info.cycles, stats, megabytes, nodes).c_str(), out);
    }
    if (info.showResidual && residualLine)
        std::fputs(SolverResidualLine(info, baseDepth, depth, stats, iterations).c_str(), out);
}
} // namespace Velmora
