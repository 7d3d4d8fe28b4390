// The level-set extraction alone: one reconstruction of a generated shape, then the extraction of its mesh
// several times, alternately on one thread and on all threads of the pool.
//
// Usage: bench_levelset [--shape torus|sphere|plane] [--count 1000000] [--depth 10] [--noise 0.001] [--seed 3]
//                       [--degree 1|2] [--scale 1.1] [--repeats 2] [--threads N] [--solve-threads N] [--digest]
//                       [--no-one-thread] [--buffers none|memory|file]
//
// Shapes: the torus of radii 1 and 0.35, the unit sphere, and the plane z = 0 over [-1, 1]^2 with normals +z (an
// open, axis-aligned patch like a scanned floor). Samples are uniform over the surface and moved along the normal
// by Gaussian noise of the given deviation. The reconstruction uses the program's default settings (Neumann
// boundary, the given degree) on --solve-threads threads (all by default; the solve's result depends on the thread
// count, so builds are compared with one); --scale is the enlargement of the samples' box in the unit cube.
//
// Prints the tree's size, then per run the thread count, the five extraction sub-steps, the wall time of the whole
// extraction, the processor time of the process during it and the growth of the resident size; then the best of
// each for one thread and for all threads, and their ratio (--no-one-thread leaves the one-thread runs out, for
// profiling). --digest adds a digest of the mesh that does not depend on the order of vertices and faces (two
// builds that extract the same mesh print the same digest); it is taken on --threads threads, so builds compare
// exactly with --threads 1. --buffers memory or file has the timing runs write the mesh into the program's vertex
// and face buffers (in memory, or in temporary files as by default in the program) instead of only counting it, so
// that the figures include what the extraction's writes cost.
#include "core/MemoryUsage.h"
#include "core/parallel/ProcessorCount.h"
#include "core/ThreadPool.h"
#include "levelset/FEMTree.LevelSet.h"
#include "io/VertexFactory.h"
#include "reconstructor/PoissonSolver.h"
#include "reconstructor/Reconstructors.streams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace Velmora;

namespace
{
using P3 = Point<float, 3>;

struct Options
{
    std::string shape = "torus";
    size_t count = 1000000;
    unsigned int depth = 10;
    double noise = 0.001;
    unsigned int seed = 3;
    unsigned int degree = 1;
    float scale = 1.1f;
    int repeats = 2;
    unsigned int threads = AvailableProcessors();
    unsigned int solveThreads = AvailableProcessors();
    bool digest = false;
    bool oneThread = true;
    std::string buffers = "none";
};

[[noreturn]] void Usage(const char *message)
{
    std::fprintf(stderr,
                 "%s\nusage: bench_levelset [--shape torus|sphere|plane] [--count N] [--depth D] [--noise s] "
                 "[--seed k] [--degree 1|2] [--scale f] [--repeats R] [--threads N] [--solve-threads N] "
                 "[--digest] [--no-one-thread] [--buffers none|memory|file]\n",
                 message);
    std::exit(2);
}

Options Parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++)
    {
        const std::string name = argv[i];
        if (name == "--digest" || name == "--no-one-thread")
        {
            (name == "--digest" ? o.digest : o.oneThread) = name == "--digest";
            continue;
        }
        if (i + 1 >= argc) Usage(("missing value of " + name).c_str());
        const char *value = argv[++i];
        if (name == "--shape")
            o.shape = value;
        else if (name == "--count")
            o.count = std::strtoull(value, nullptr, 10);
        else if (name == "--depth")
            o.depth = static_cast<unsigned int>(std::atoi(value));
        else if (name == "--noise")
            o.noise = std::atof(value);
        else if (name == "--seed")
            o.seed = static_cast<unsigned int>(std::atoi(value));
        else if (name == "--degree")
            o.degree = static_cast<unsigned int>(std::atoi(value));
        else if (name == "--scale")
            o.scale = static_cast<float>(std::atof(value));
        else if (name == "--repeats")
            o.repeats = std::atoi(value);
        else if (name == "--threads")
            o.threads = static_cast<unsigned int>(std::atoi(value));
        else if (name == "--solve-threads")
            o.solveThreads = static_cast<unsigned int>(std::atoi(value));
        else if (name == "--buffers")
            o.buffers = value;
        else
            Usage(("unknown option " + name).c_str());
    }
    if (o.shape != "torus" && o.shape != "sphere" && o.shape != "plane") Usage("unknown shape");
    if (o.degree != 1 && o.degree != 2) Usage("degree 1 or 2");
    if (o.buffers != "none" && o.buffers != "memory" && o.buffers != "file") Usage("buffers none, memory or file");
    if (o.count == 0 || o.depth < 2 || o.depth > 12 || o.repeats < 1 || o.threads < 1 || o.solveThreads < 1)
        Usage("bad value");
    return o;
}

// --- Samples ---

struct Samples : public InputDataStream<P3, P3>
{
    std::vector<P3> positions, normals;
    size_t cursor = 0;

    void reset() override { cursor = 0; }
    bool read(P3 &position, P3 &normal) override
    {
        if (cursor >= positions.size()) return false;
        position = positions[cursor], normal = normals[cursor];
        cursor++;
        return true;
    }
};

void MakeSamples(const Options &o, Samples &samples)
{
    std::mt19937_64 rng(o.seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::normal_distribution<double> gauss(0, 1);
    const double pi = 3.14159265358979323846, R = 1.0, r = 0.35;
    while (samples.positions.size() < o.count)
    {
        double p[3], n[3];
        if (o.shape == "sphere")
        {
            double x = gauss(rng), y = gauss(rng), z = gauss(rng);
            const double l = std::sqrt(x * x + y * y + z * z);
            if (l == 0) continue;
            n[0] = x / l, n[1] = y / l, n[2] = z / l;
            for (int k = 0; k < 3; k++) p[k] = n[k];
        }
        else if (o.shape == "torus")
        {
            // Uniform over the area: the tube angle v is taken with density proportional to R + r cos v.
            const double u = 2 * pi * uniform(rng), v = 2 * pi * uniform(rng);
            if (uniform(rng) * (R + r) > R + r * std::cos(v)) continue;
            n[0] = std::cos(v) * std::cos(u), n[1] = std::cos(v) * std::sin(u), n[2] = std::sin(v);
            p[0] = (R + r * std::cos(v)) * std::cos(u), p[1] = (R + r * std::cos(v)) * std::sin(u);
            p[2] = r * std::sin(v);
        }
        else
        {
            p[0] = 2 * uniform(rng) - 1, p[1] = 2 * uniform(rng) - 1, p[2] = 0;
            n[0] = 0, n[1] = 0, n[2] = 1;
        }
        const double offset = o.noise * gauss(rng);
        P3 position, normal;
        for (int k = 0; k < 3; k++)
            position[k] = static_cast<float>(p[k] + offset * n[k]), normal[k] = static_cast<float>(n[k]);
        samples.positions.push_back(position);
        samples.normals.push_back(normal);
    }
}

// --- Streams ---

// Counts the records; the timing runs keep nothing.
template <typename... Data> struct CountingStream : public OutputDataStream<Data...>
{
    std::atomic<size_t> count{0};
    size_t size() const override { return count.load(); }
    size_t write(unsigned int, const Data &...) override { return count.fetch_add(1); }
    size_t write(const Data &...) override { return count.fetch_add(1); }
};

// Keeps the records, for the digest.
template <typename... Data> struct KeepingStream : public OutputDataStream<Data...>
{
    std::vector<std::tuple<Data...>> records;
    size_t size() const override { return records.size(); }
    size_t write(const Data &...data) override
    {
        records.emplace_back(data...);
        return records.size() - 1;
    }
    using OutputDataStream<Data...>::write;
};

// The program's mesh buffers, with the positions as the vertex records.
using PositionFactory = VertexFactory::PositionFactory<float, 3>;
template <bool InCore> struct MeshBuffers
{
    Reconstructor::OutputInputFactoryTypeStream<float, 3, PositionFactory, InCore, true> vertices;
    Reconstructor::OutputInputFaceStream<2, InCore, true> faces;
    MeshBuffers()
        : vertices(PositionFactory(VertexFactory::DiskType::Float, false),
                   [](const P3 &position, const P3 &, const float &) { return position; })
    {
    }
};

using VertexRecord = std::tuple<P3, P3, float>;

uint64_t Mix(uint64_t x)
{
    x ^= x >> 33, x *= 0xff51afd7ed558ccdULL, x ^= x >> 33, x *= 0xc4ceb9fe1a85ec53ULL, x ^= x >> 33;
    return x;
}

uint64_t HashOf(const P3 &p)
{
    uint64_t h = 0;
    for (int k = 0; k < 3; k++)
    {
        uint32_t bits;
        std::memcpy(&bits, &p[k], sizeof(bits));
        h = Mix(h ^ bits);
    }
    return h;
}

// Sums of hashes of every vertex and of every face as the cycle of its corner positions, rotated to start at its
// smallest corner hash: the same for the same mesh in any order.
std::string Digest(const KeepingStream<P3, P3, float> &vertices, const KeepingStream<std::vector<int>> &faces)
{
    uint64_t vertexSum = 0, faceSum = 0;
    for (const VertexRecord &v : vertices.records) vertexSum += HashOf(std::get<0>(v));
    for (const auto &record : faces.records)
    {
        const std::vector<int> &face = std::get<0>(record);
        std::vector<uint64_t> corners;
        for (int i : face) corners.push_back(HashOf(std::get<0>(vertices.records[static_cast<size_t>(i)])));
        const size_t first = static_cast<size_t>(std::min_element(corners.begin(), corners.end()) - corners.begin());
        uint64_t h = corners.size();
        for (size_t k = 0; k < corners.size(); k++) h = Mix(h ^ corners[(first + k) % corners.size()]);
        faceSum += h;
    }
    char text[96];
    std::snprintf(text, sizeof(text), "%016llx %016llx", static_cast<unsigned long long>(vertexSum),
                  static_cast<unsigned long long>(faceSum));
    return text;
}

// --- Runs ---

struct Figures
{
    double steps[5] = {0, 0, 0, 0, 0};
    double wall = 0;
    double cpu = 0;
    double growthMB = 0;
};
const char *const StepNames[5] = {"corners", "vertices", "edges", "surface", "set table"};

// Processor seconds of the whole process so far (all threads).
double ProcessorSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void SetThreads(unsigned int threads)
{
    ThreadPool::ThreadCount = threads;
    ThreadPool::CurrentParallelType = threads > 1 ? ThreadPool::OPEN_MP : ThreadPool::NONE;
}

template <unsigned int S> int Run(const Options &o)
{
    using Solver = Reconstructor::Poisson::Solver<float, 3, ParameterPack::Pack<S, S, S>>;
    using Extractor = _LevelSetExtractor<false, float, 3, unsigned char>;

    Samples samples;
    MakeSamples(o, samples);
    Reconstructor::Poisson::SolutionParameters<float> params;
    params.depth = o.depth;
    params.fullDepth = 5;
    params.scale = o.scale;
    params.samplesPerNode = 1.5f;
    params.cgAccuracy = 1e-3f;
    params.pullFactor = 32.f;
    params.baseVCycles = 1;
    params.iters = 8;
    params.alignDir = 2;
    params.pointWeight = 2.f * static_cast<float>(o.degree);
    params.dirichletErode = true;

    SetThreads(o.solveThreads);
    const auto solveStart = std::chrono::steady_clock::now();
    std::unique_ptr<typename Solver::Implicit> implicit(Solver::Solve(samples, params, nullptr));
    const double solveTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - solveStart).count();
    std::printf("%s: %zu samples, depth %u, signature %u; solved in %.1f s; %d sorted nodes, %d at depth %u\n",
                o.shape.c_str(), o.count, o.depth, S, solveTime, implicit->tree.sortedNodes.size(),
                implicit->tree._sNodesSize(static_cast<int>(o.depth)), o.depth);

    auto extract = [&](auto &vertices, auto &faces)
    {
        const unsigned char zero = 0;
        return Extractor::Extract(ParameterPack::Pack<S, S, S>(), ParameterPack::Pack<2>(), ParameterPack::Pack<0>(),
                                  implicit->tree, implicit->tree.maxDepth, nullptr, nullptr, implicit->solution,
                                  implicit->isoValue, vertices, faces, zero, true, false, true, false);
    };

    std::map<unsigned int, Figures> best;
    const unsigned int counts[2] = {1, o.threads};
    size_t vertexCount = 0, faceCount = 0;
    std::printf("threads  corners vertices    edges  surface set table |  extract      cpu  growth(MB)\n");
    for (int r = 0; r < o.repeats; r++)
        for (unsigned int threads : counts)
        {
            if (threads == 1 && !o.oneThread && o.threads != 1) continue;
            SetThreads(threads);
            CountingStream<P3, P3, float> counted;
            CountingStream<std::vector<int>> countedFaces;
            std::unique_ptr<MeshBuffers<true>> inMemory(o.buffers == "memory" ? new MeshBuffers<true> : nullptr);
            std::unique_ptr<MeshBuffers<false>> inFiles(o.buffers == "file" ? new MeshBuffers<false> : nullptr);
            using VertexStream = OutputDataStream<P3, P3, float>;
            using FaceStream = OutputDataStream<std::vector<int>>;
            VertexStream &vertices = inMemory  ? static_cast<VertexStream &>(inMemory->vertices)
                                     : inFiles ? static_cast<VertexStream &>(inFiles->vertices)
                                               : static_cast<VertexStream &>(counted);
            FaceStream &faces = inMemory  ? static_cast<FaceStream &>(inMemory->faces)
                                : inFiles ? static_cast<FaceStream &>(inFiles->faces)
                                          : static_cast<FaceStream &>(countedFaces);
            const size_t before = MemoryUsage::CurrentResidentBytes();
            const double cpuStart = ProcessorSeconds();
            const auto start = std::chrono::steady_clock::now();
            const auto stats = extract(vertices, faces);
            Figures f;
            f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            f.cpu = ProcessorSeconds() - cpuStart;
            f.growthMB = (static_cast<double>(MemoryUsage::PeakResidentBytes()) - static_cast<double>(before)) / 1e6;
            const double steps[5] = {stats.cornersTime, stats.verticesTime, stats.edgesTime, stats.surfaceTime,
                                     stats.setTableTime};
            std::printf("%7u", threads);
            for (int k = 0; k < 5; k++) f.steps[k] = steps[k], std::printf(" %8.2f", steps[k]);
            std::printf(" | %8.2f %8.2f %10.1f\n", f.wall, f.cpu, f.growthMB);
            vertexCount = vertices.size(), faceCount = faces.size();
            auto found = best.find(threads);
            if (found == best.end())
                best[threads] = f;
            else
            {
                for (int k = 0; k < 5; k++) found->second.steps[k] = std::min(found->second.steps[k], f.steps[k]);
                found->second.wall = std::min(found->second.wall, f.wall);
                found->second.cpu = std::min(found->second.cpu, f.cpu);
            }
        }
    std::printf("vertices / faces: %zu / %zu\n", vertexCount, faceCount);
    if (!best.count(1)) best[1] = Figures();
    const Figures &one = best[1], &all = best[o.threads];
    std::printf("best of %d    %-10s %-10s %s\n", o.repeats, "1 thread", (std::to_string(o.threads) + " thr").c_str(),
                "speed-up");
    for (int k = 0; k < 5; k++)
        std::printf("%-12s %10.2f %10.2f %8.1fx\n", StepNames[k], one.steps[k], all.steps[k],
                    all.steps[k] > 0 ? one.steps[k] / all.steps[k] : 0.);
    std::printf("%-12s %10.2f %10.2f %8.1fx\n", "extract", one.wall, all.wall, one.wall / all.wall);
    std::printf("%-12s %10.2f %10.2f\n", "processor", one.cpu, all.cpu);

    if (o.digest)
    {
        SetThreads(o.threads);
        KeepingStream<P3, P3, float> vertices;
        KeepingStream<std::vector<int>> faces;
        extract(vertices, faces);
        std::printf("digest: %zu vertices, %zu faces, %s\n", vertices.size(), faces.size(),
                    Digest(vertices, faces).c_str());
    }
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    const Options o = Parse(argc, argv);
    // Line by line, so that a script or a profiler attached to the run sees each figure as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try
    {
        return o.degree == 1 ? Run<5>(o) : Run<8>(o);
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
