// The command line of the program: the 45 option objects with their defaults, the null-terminated table
// that the parser walks (its order is also the order of every listing), and the usage text.
#pragma once

#include "core/CmdLineParser.h"

#include <cstdint>
#include <string>

namespace Velmora
{
struct ProgramOptions
{
    static constexpr int Count = 45;

    // Members in table order. Text options hold no value until given.
    CmdLineParameter<int> degree;
    CmdLineParameter<int> bType;
    CmdLineParameter<char *> in;
    CmdLineParameter<int> depth;
    CmdLineParameter<char *> out;
    CmdLineParameter<char *> xForm;
    CmdLineParameter<int> solveDepth;
    CmdLineParameter<char *> envelope;
    CmdLineParameter<float> width;
    CmdLineParameter<float> scale;
    CmdLineReadable verbose;
    CmdLineParameter<float> cgAccuracy;
    CmdLineParameter<int> kernelDepth;
    CmdLineParameter<float> samplesPerNode;
    CmdLineReadable confidence;
    CmdLineReadable nonManifold;
    CmdLineReadable polygonMesh;
    CmdLineReadable ascii;
    CmdLineReadable showResidual;
    CmdLineParameter<int> envelopeDepth;
    CmdLineReadable noErode;
    CmdLineParameter<int> baseDepth;
    CmdLineParameter<int> baseVCycles;
    // 0 here; the program entry replaces it by twice "degree" when it is not given.
    CmdLineParameter<float> pointWeight;
    CmdLineParameter<char *> grid;
    CmdLineParameter<char *> tree;
    CmdLineReadable density;
    CmdLineParameter<int> fullDepth;
    CmdLineParameter<int> iters;
    CmdLineParameter<float> data;
    CmdLineReadable colors;
    CmdLineReadable gradients;
    CmdLineReadable linearFit;
    CmdLineReadable primalGrid;
    // Accepted and echoed; nothing reads its value.
    CmdLineParameter<char *> tempDir;
    CmdLineReadable exact;
    CmdLineReadable performance;
    CmdLineParameter<int> maxMemory;
    CmdLineReadable inCore;
    CmdLineParameter<int> parallel;
    // Start from the thread pool's process-wide defaults at construction.
    CmdLineParameter<int> schedule;
    CmdLineParameter<int> chunkSize;
    CmdLineParameter<float> lowDepthCutOff;
    CmdLineParameter<int> alignDir;
    CmdLineReadable gridCoordinates;

    // The 45 options in the order above, then a null pointer: what CmdLineParse is handed.
    CmdLineReadable *table[Count + 1];

    // Every option at its default, none set.
    ProgramOptions();
    ProgramOptions(const ProgramOptions &) = delete;
    ProgramOptions &operator=(const ProgramOptions &) = delete;
};

// The process-wide options: built before main, destroyed at exit; CmdLineParse is their only writer.
extern ProgramOptions CommandLine;

// Refuses option values that cannot steer anything, before any of them is used: a valued option named last,
// with nothing to read, and a numeric option whose argument is not a number (for a float, also one that is not
// finite), is not the number its value holds (an integer beyond 32 bits, a float too close to 0) or whose value
// lies outside what it can mean throws an Exception in the name of `caller`, naming the option, the argument as
// given and the values it takes. A
// "bType" or "degree" out of range gives the dispatch's own message; "depth" -1 needs a positive "width". The
// ranges of "parallel", "schedule" and "chunkSize" are left to ApplyThreadPoolOptions, which warns and keeps the
// pool's setting. Options not given hold their defaults and pass.
void CheckOptionValues(const ProgramOptions &options, const char *caller);

// The tree is complete down to the full depth: its nodes, (8^(depth+1) - 1) / 7, and the bytes the solve
// spends on each of them at least (measured: about 500 at degree 1, 1500 at degree 2).
double FullTreeNodes(unsigned int fullDepth);
double FullTreeBytesPerNode(int degree);

// Refuses, in the name of `caller`, a complete tree down to `fullDepth` (what --fullDepth, given as
// `fullDepthOption`, comes to after the depths are set) whose size cannot fit into `availableBytes` (0: not
// known, nothing is refused): the message names the option, the nodes, the size, the memory that bounds it
// (`boundBy`, with the machine's `machineBytes`) and the deepest full depth that fits.
void CheckFullTreeFits(int fullDepthOption, unsigned int fullDepth, int degree, uint64_t availableBytes,
                       const char *boundBy, uint64_t machineBytes, const char *caller);

// The usage text for the program path, with the options' current values where a line shows one.
std::string UsageText(const char *programPath, const ProgramOptions &options);

// Writes UsageText for the process-wide options to standard output.
void ShowUsage(const char *programPath);
} // namespace Velmora
