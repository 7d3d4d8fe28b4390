// Round trip of a mesh through the vertex and face buffers and the PLY writer, from all threads of the
// pool: one million vertices and two million triangles by default. Each task writes the five corners of
// its own piece and the ten triangles over them, so the file read back can be checked record by record.
//
// Usage: bench_mesh_buffers [tasks] [folder]   (200000 tasks of 5 vertices and 10 triangles; folder for the
// output file, the system's temporary folder by default). Prints the thread count and, for each buffer
// form and file type, records per second of the buffer writes, of PLY::Write and of reading the file back,
// and whether every record came back.
#include "core/ThreadPool.h"
#include "io/Ply.h"
#include "io/VertexFactory.h"
#include "reconstructor/Reconstructors.streams.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Velmora;

namespace
{
using P3 = Point<float, 3>;
using Position = VertexFactory::PositionFactory<float, 3>;
using Normal = VertexFactory::NormalFactory<float, 3>;
using Value = VertexFactory::ValueFactory<float>;
using MeshFactory = VertexFactory::Factory<float, Position, Normal, Value>;
using Vertex = MeshFactory::VertexType;

constexpr int corners = 5;
constexpr int trianglesPerTask = 10;

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every triangle has corners of one task, the ten of each task are the ten triples of its five corners,
// and every vertex holds what its task wrote.
bool Check(const std::vector<Vertex> &vertices, const std::vector<std::vector<int>> &triangles, size_t tasks)
{
    if (vertices.size() != tasks * corners || triangles.size() != tasks * trianglesPerTask) return false;
    std::vector<unsigned int> seen(tasks, 0);
    for (const std::vector<int> &triangle : triangles)
    {
        if (triangle.size() != 3) return false;
        const size_t task = static_cast<size_t>(vertices[triangle[0]].get<0>()[0]);
        if (task >= tasks) return false;
        unsigned int mask = 0;
        for (int index : triangle)
        {
            const Vertex &v = vertices[index];
            if (v.get<0>()[0] != float(task) || v.get<1>()[0] != 1.f || v.get<2>() != float(task % 100)) return false;
            mask |= 1u << static_cast<unsigned int>(v.get<0>()[1]);
        }
        if (__builtin_popcount(mask) != 3 || (seen[task] & (1u << mask))) return false;
        seen[task] |= 1u << mask;
    }
    for (unsigned int s : seen)
        if (__builtin_popcount(s) != trianglesPerTask) return false;
    return true;
}

template <bool InCore> void Run(size_t tasks, const std::string &folder, int fileType)
{
    const MeshFactory factory(Position(VertexFactory::DiskType::Float, false),
                              Normal(VertexFactory::DiskType::Float, false),
                              Value(VertexFactory::DiskType::Float, false));
    const size_t records = tasks * (corners + trianglesPerTask);

    auto start = std::chrono::steady_clock::now();
    double writeSeconds, plySeconds, readSeconds;
    bool kept;
    const std::string path = folder + "/velmora_mesh_buffers_" + std::to_string(::getpid()) + ".ply";
    {
        Reconstructor::OutputInputFactoryTypeStream<float, 3, MeshFactory, InCore, true> vertices(
            factory, [](const P3 &p, const P3 &g, const float &d) { return Vertex(p, g, d); });
        Reconstructor::OutputInputFaceStream<2, InCore, true> faces;
        ThreadPool::ParallelFor(0, tasks,
                                [&](unsigned int t, size_t task)
                                {
                                    int index[corners];
                                    for (int c = 0; c < corners; c++)
                                        index[c] = static_cast<int>(vertices.write(
                                            t, P3(float(task), float(c), 0.f), P3(1.f, 0.f, 0.f), float(task % 100)));
                                    std::vector<int> triangle(3);
                                    for (int a = 0; a < corners; a++)
                                        for (int b = a + 1; b < corners; b++)
                                            for (int c = b + 1; c < corners; c++)
                                            {
                                                triangle[0] = index[a];
                                                triangle[1] = index[b];
                                                triangle[2] = index[c];
                                                faces.write(t, triangle);
                                            }
                                });
        writeSeconds = Seconds(start);

        start = std::chrono::steady_clock::now();
        vertices.reset();
        PLY::Write(path, factory, vertices.size(), faces.size(), vertices, faces, fileType, {});
        plySeconds = Seconds(start);
    }

    start = std::chrono::steady_clock::now();
    std::vector<Vertex> readVertices;
    std::vector<std::vector<int>> readTriangles;
    std::vector<std::string> comments;
    int type = 0;
    PLY::ReadPolygons(path, factory, readVertices, readTriangles, type, comments);
    readSeconds = Seconds(start);
    kept = Check(readVertices, readTriangles, tasks);
    std::remove(path.c_str());

    std::printf("%-12s %-7s %10.3g rec/s buffer writes %10.3g rec/s PLY::Write %10.3g rec/s read back   %s\n",
                InCore ? "in core" : "out of core", fileType == PlyFileType::Ascii ? "ascii" : "binary",
                records / writeSeconds, records / plySeconds, records / readSeconds,
                kept ? "every record kept" : "RECORDS LOST");
}
} // namespace

int main(int argc, char **argv)
{
    const size_t tasks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder = argc > 2 ? argv[2] : tmp ? tmp : "/tmp";
    ThreadPool::CurrentParallelType = ThreadPool::OPEN_MP;
    std::printf("%u threads, %zu vertices, %zu triangles\n", ThreadPool::ThreadCount, tasks * corners,
                tasks * trianglesPerTask);
    try
    {
        Run<true>(tasks, folder, PlyFileType::Native);
        Run<false>(tasks, folder, PlyFileType::Native);
        Run<false>(tasks, folder, PlyFileType::Ascii);
    }
    catch (const Exception &e)
    {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
