// Shared by the fuzz targets: each input goes to a file of this process (the readers take file names), and
// the readers' warnings are dropped (the fuzzer and the sanitizers report on the error stream themselves).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

namespace VelmoraFuzz
{
// Writes the input to a file named name in the process's scratch folder and returns its path.
inline std::string InputFile(const uint8_t *data, size_t size, const std::string &name)
{
    static const std::string folder = []
    {
        const char *tmp = std::getenv("TMPDIR");
        return std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp ? tmp : "/tmp");
    }();
    const std::string path = folder + "/velmora_fuzz_" + std::to_string(getpid()) + "_" + name;
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (!fp) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, fp) != size) std::abort();
    std::fclose(fp);
    return path;
}

// Silences the warnings that every malformed input gives.
inline void DropWarnings() { std::cerr.rdbuf(nullptr); }
} // namespace VelmoraFuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    VelmoraFuzz::DropWarnings();
    return 0;
}
