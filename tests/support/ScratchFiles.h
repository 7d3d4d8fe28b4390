// Files in the per-process scratch folder: written from bytes and read back as bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace Velmora
{
namespace TestSupport
{
// A path in the scratch folder, unique to this process: `prefix`, the process id, "_" and `name`.
inline std::string ScratchPath(const std::string &prefix, const std::string &name)
{
    return testing::TempDir() + prefix + std::to_string(::getpid()) + "_" + name;
}

inline void WriteBytes(const std::string &path, const std::string &bytes)
{
    FILE *fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    std::fclose(fp);
}

// The bytes of the file; empty when it cannot be opened.
inline std::string ReadBytes(const std::string &path)
{
    std::string bytes;
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) return bytes;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), fp)) > 0;) bytes.append(buffer, n);
    std::fclose(fp);
    return bytes;
}
} // namespace TestSupport
} // namespace Velmora
