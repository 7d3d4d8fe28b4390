// Scratch files of the program tests and the text of a thrown Exception.
#pragma once

#include "core/Exceptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace Velmora
{
namespace AppTest
{
// A path in the scratch folder, unique to this process.
inline std::string TempPath(const std::string &name)
{
    return testing::TempDir() + "velmora_app_" + std::to_string(::getpid()) + "_" + name;
}

inline void WriteBytes(const std::string &path, const std::string &bytes)
{
    FILE *fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    std::fclose(fp);
}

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

// The report of the Exception that `body` throws; empty when it throws none.
template <typename Body> std::string MessageOf(Body body)
{
    try
    {
        body();
    }
    catch (const Exception &e)
    {
        return e.what();
    }
    return std::string();
}

// The last line of a report: the message arguments, behind the indent.
inline std::string MessageLine(const std::string &report)
{
    const size_t line = report.rfind('\n');
    const std::string last = line == std::string::npos ? report : report.substr(line + 1);
    const size_t text = last.find_first_not_of(' ');
    return text == std::string::npos ? std::string() : last.substr(text);
}
} // namespace AppTest
} // namespace Velmora
