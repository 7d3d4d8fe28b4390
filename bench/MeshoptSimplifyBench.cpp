// Times the reference quadric simplifier of the system's package on a mesh file written by simplify_bench.py, as
// a yardstick for dorvane.Simplify. Input: a binary file of int64 vertex count, int64 triangle count, the
// positions as float64 triples and the corners as int32 triples. Each repeat runs one call with a target error of
// 1e9, so that only the triangle count stops it; prints one line per repeat: "seconds <t> triangles <n>", in
// processor time.
#include <meshoptimizer.h>

#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: %s MESH_FILE TARGET_TRIANGLES [REPEAT]\n", argv[0]);
        return 2;
    }
    const long long target = std::atoll(argv[2]);
    const int repeat = argc > 3 ? std::atoi(argv[3]) : 1;
    std::FILE *file = std::fopen(argv[1], "rb");
    if (!file)
    {
        std::perror(argv[1]);
        return 1;
    }
    int64_t counts[2] = {0, 0};
    bool ok = std::fread(counts, sizeof(int64_t), 2, file) == 2 && counts[0] >= 0 && counts[1] >= 0;
    std::vector<double> positions(ok ? static_cast<size_t>(counts[0]) * 3 : 0);
    std::vector<int32_t> corners(ok ? static_cast<size_t>(counts[1]) * 3 : 0);
    ok = ok && std::fread(positions.data(), sizeof(double), positions.size(), file) == positions.size() &&
         std::fread(corners.data(), sizeof(int32_t), corners.size(), file) == corners.size();
    std::fclose(file);
    if (!ok)
    {
        std::fprintf(stderr, "%s: not a mesh file of the bench\n", argv[1]);
        return 1;
    }
    const std::vector<float> points(positions.begin(), positions.end());
    const std::vector<unsigned int> indices(corners.begin(), corners.end());
    std::vector<unsigned int> destination(indices.size());
    for (int r = 0; r < repeat; r++)
    {
        // Processor time of the process, as the module's side measures it.
        timespec start, end;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        const size_t count = meshopt_simplify(destination.data(), indices.data(), indices.size(), points.data(),
                                              static_cast<size_t>(counts[0]), 3 * sizeof(float),
                                              static_cast<size_t>(target) * 3, 1e9f, 0, nullptr);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
        const double elapsed = double(end.tv_sec - start.tv_sec) + 1e-9 * double(end.tv_nsec - start.tv_nsec);
        std::printf("seconds %.6f triangles %zu\n", elapsed, count / 3);
    }
    return 0;
}
