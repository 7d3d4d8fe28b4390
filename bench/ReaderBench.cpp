// Reading oriented samples from the four input forms: binary PLY, ".bnpts", ASCII PLY and the text sample
// file, each holding the same points (position and normal as floats). For the two text forms the figure is
// compared with a plain strtod loop over the numbers of the same file, held in memory.
//
// Then the binary PLY read as the program reads it into the tree: the pass that fits the samples into the unit
// cube, then the second pass that puts them into the tree of depth 10 (nodes, merged per-node records), on one
// thread and on all threads of the pool.
//
// Usage: bench_readers [points] [folder]   (1000000 points by default; folder for the four files, the
// system's temporary folder by default). Prints, per form, the file size, the best of three reads in
// seconds, the baseline and the ratio for the text forms, and whether every form read the same values; then the
// best of three seconds into the tree on one thread and on all threads.
#include "core/ThreadPool.h"
#include "io/PlyFile.h"
#include "io/SampleStreams.h"
#include "io/VertexFactory.h"
#include "reconstructor/SampleAccumulator.h"
#include "reconstructor/TransformedStreams.h"
#include "reconstructor/UnitCubeTransform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Velmora;

namespace
{
using Position = VertexFactory::PositionFactory<float, 3>;
using Normal = VertexFactory::NormalFactory<float, 3>;
using SampleFactory = VertexFactory::Factory<float, Position, Normal>;
using Sample = SampleFactory::VertexType;

SampleFactory MakeFactory()
{
    return SampleFactory(Position(VertexFactory::DiskType::Float, true), Normal(VertexFactory::DiskType::Float, true));
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Points on a unit sphere with their normals, from a fixed sequence; six floats per point.
std::vector<float> MakePoints(size_t count)
{
    std::vector<float> values;
    values.reserve(6 * count);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto uniform = [&]
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (size_t i = 0; i < count; i++)
    {
        const double z = 2 * uniform() - 1, phi = 2 * M_PI * uniform(), r = std::sqrt(1 - z * z);
        const float p[3] = {static_cast<float>(r * std::cos(phi)), static_cast<float>(r * std::sin(phi)),
                            static_cast<float>(z)};
        for (float c : p) values.push_back(c);
        for (float c : p) values.push_back(c);
    }
    return values;
}

const char *const plyHeader = "element vertex %zu\nproperty float x\nproperty float y\nproperty float z\n"
                              "property float nx\nproperty float ny\nproperty float nz\nend_header\n";

void WriteFiles(const std::string &folder, const std::vector<float> &values)
{
    const size_t count = values.size() / 6;
    FILE *ply = std::fopen((folder + "/points_binary.ply").c_str(), "wb");
    std::fprintf(ply, "ply\nformat binary_little_endian 1.0\n");
    std::fprintf(ply, plyHeader, count);
    std::fwrite(values.data(), sizeof(float), values.size(), ply);
    std::fclose(ply);

    FILE *bnpts = std::fopen((folder + "/points.bnpts").c_str(), "wb");
    std::fwrite(values.data(), sizeof(float), values.size(), bnpts);
    std::fclose(bnpts);

    // Nine significant digits: every float comes back exactly from its text.
    FILE *text = std::fopen((folder + "/points_ascii.ply").c_str(), "wb");
    FILE *samples = std::fopen((folder + "/points.txt").c_str(), "wb");
    std::fprintf(text, "ply\nformat ascii 1.0\n");
    std::fprintf(text, plyHeader, count);
    for (size_t i = 0; i < count; i++)
    {
        char line[256];
        const float *v = &values[6 * i];
        std::snprintf(line, sizeof(line), "%.9g %.9g %.9g %.9g %.9g %.9g\n", v[0], v[1], v[2], v[3], v[4], v[5]);
        std::fputs(line, text);
        std::fputs(line, samples);
    }
    std::fclose(text);
    std::fclose(samples);
}

// Every value of a stream, in record order.
template <typename Stream> std::vector<float> ReadAll(Stream &stream, const SampleFactory &factory, size_t count)
{
    std::vector<float> values;
    values.reserve(6 * count);
    Sample sample = factory();
    while (stream.read(sample))
    {
        for (unsigned int d = 0; d < 3; d++) values.push_back(sample.get<0>()[d]);
        for (unsigned int d = 0; d < 3; d++) values.push_back(sample.get<1>()[d]);
    }
    return values;
}

// Best of three: seconds to open the stream and read every record; values receives what was read.
template <typename Stream>
double TimeStream(const std::string &path, const SampleFactory &factory, size_t count, std::vector<float> &values)
{
    double best = 1e30;
    for (int trial = 0; trial < 3; trial++)
    {
        const auto start = std::chrono::steady_clock::now();
        Stream stream(path.c_str(), factory);
        values = ReadAll(stream, factory, count);
        best = std::min(best, Seconds(start));
    }
    return best;
}

// Best of three: seconds of a strtod loop over the numbers of the file after its header (if any), the file
// read into memory first; values receives the numbers as floats.
double TimeStrtod(const std::string &path, std::vector<float> &values)
{
    double best = 1e30;
    for (int trial = 0; trial < 3; trial++)
    {
        const auto start = std::chrono::steady_clock::now();
        FILE *fp = std::fopen(path.c_str(), "rb");
        std::fseek(fp, 0, SEEK_END);
        const long size = std::ftell(fp);
        std::rewind(fp);
        std::unique_ptr<char[]> bytes(new char[size + 1]);
        const size_t got = std::fread(bytes.get(), 1, size, fp);
        std::fclose(fp);
        bytes[got] = '\0';
        const char *at = bytes.get();
        if (const char *end = std::strstr(at, "end_header\n")) at = end + std::strlen("end_header\n");
        values.clear();
        for (char *next;; at = next)
        {
            const double value = std::strtod(at, &next);
            if (next == at) break;
            values.push_back(static_cast<float>(value));
        }
        best = std::min(best, Seconds(start));
    }
    return best;
}

// The position and normal of a stream of whole sample records, as the program hands them to the tree.
struct OrientedSamples : public InputDataStream<Point<float, 3>, Point<float, 3>>
{
    OrientedSamples(InputDataStream<Sample> &stream, const Sample &zero) : _stream(stream), _sample(zero) {}
    void reset() override { _stream.reset(); }
    bool read(unsigned int thread, Point<float, 3> &position, Point<float, 3> &normal) override
    {
        if (!_stream.read(thread, _sample)) return false;
        position = _sample.get<0>(), normal = _sample.get<1>();
        return true;
    }
    bool read(Point<float, 3> &position, Point<float, 3> &normal) override
    {
        if (!_stream.read(_sample)) return false;
        position = _sample.get<0>(), normal = _sample.get<1>();
        return true;
    }

  private:
    InputDataStream<Sample> &_stream;
    Sample _sample;
};

// Best of three: seconds from opening the binary PLY to the samples in a new tree of depth 10 (the unit-cube
// pass, then the reading into the tree) on `threads` threads; records receives the number of per-node records.
double TimeIntoTree(const std::string &path, const SampleFactory &factory, unsigned int threads, size_t &records)
{
    const unsigned int savedCount = ThreadPool::ThreadCount;
    const ThreadPool::ParallelType savedType = ThreadPool::CurrentParallelType;
    ThreadPool::ThreadCount = threads;
    ThreadPool::CurrentParallelType = threads > 1 ? ThreadPool::OPEN_MP : ThreadPool::NONE;
    double best = 1e30;
    for (int trial = 0; trial < 3; trial++)
    {
        FEMTree<3, float> tree;
        std::vector<NodeAndPointSample<3, float>> samples;
        std::vector<NodeSampleData<3, float>> sampleData;
        const auto start = std::chrono::steady_clock::now();
        PLYInputDataStream<SampleFactory> ply(path.c_str(), factory);
        OrientedSamples stream(ply, factory());
        const XForm<float, 4> toCube = Reconstructor::ModelToUnitCube<float>(stream, 1.1f, 9);
        stream.reset();
        Reconstructor::TransformedInputOrientedSampleStream<float, 3> transformed(toCube, stream);
        Reconstructor::Poisson::ReadSamplesIntoTree<3, float>(tree, transformed, 10, false, samples, sampleData);
        best = std::min(best, Seconds(start));
        records = samples.size();
    }
    ThreadPool::ThreadCount = savedCount;
    ThreadPool::CurrentParallelType = savedType;
    return best;
}

long FileSize(const std::string &path)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) return -1;
    std::fseek(fp, 0, SEEK_END);
    const long size = std::ftell(fp);
    std::fclose(fp);
    return size;
}
} // namespace

int main(int argc, char **argv)
{
    const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder = argc > 2 ? argv[2] : tmp ? tmp : "/tmp";
    const std::string dir = folder + "/velmora_bench_readers_" + std::to_string(::getpid());
    if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) return 1;

    const std::vector<float> points = MakePoints(count);
    WriteFiles(dir, points);
    const SampleFactory factory = MakeFactory();

    std::printf("%zu points\n", count);
    std::printf("%-16s %10s %10s %14s %8s %s\n", "form", "MB", "seconds", "strtod seconds", "ratio", "values");
    struct Form
    {
        const char *name;
        const char *file;
        bool text;
        double (*time)(const std::string &, const SampleFactory &, size_t, std::vector<float> &);
    };
    const Form forms[] = {
        {"binary PLY", "points_binary.ply", false, TimeStream<PLYInputDataStream<SampleFactory>>},
        {".bnpts", "points.bnpts", false, TimeStream<BinaryInputDataStream<SampleFactory>>},
        {"ASCII PLY", "points_ascii.ply", true, TimeStream<PLYInputDataStream<SampleFactory>>},
        {"text samples", "points.txt", true, TimeStream<ASCIIInputDataStream<SampleFactory>>},
    };
    bool allSame = true;
    for (const Form &form : forms)
    {
        const std::string path = dir + "/" + form.file;
        std::vector<float> values;
        const double seconds = form.time(path, factory, count, values);
        const bool same = values == points;
        allSame = allSame && same;
        std::printf("%-16s %10.1f %10.3f", form.name, FileSize(path) / 1048576.0, seconds);
        if (form.text)
        {
            std::vector<float> baseline;
            const double strtodSeconds = TimeStrtod(path, baseline);
            std::printf(" %14.3f %8.2f", strtodSeconds, seconds / strtodSeconds);
        }
        else
            std::printf(" %14s %8s", "", "");
        std::printf(" %s\n", same ? "same" : "DIFFERENT");
    }
    size_t records = 0;
    const double oneThread = TimeIntoTree(dir + "/points_binary.ply", factory, 1, records);
    const double allThreads = TimeIntoTree(dir + "/points_binary.ply", factory, ThreadPool::ThreadCount, records);
    std::printf("binary PLY into the tree of depth 10 (%zu node records): %.3f s on 1 thread, %.3f s on %u threads\n",
                records, oneThread, allThreads, ThreadPool::ThreadCount);
    for (const Form &form : forms) std::remove((dir + "/" + form.file).c_str());
    std::remove(dir.c_str());
    return allSame ? 0 : 1;
}
