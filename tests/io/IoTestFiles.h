// Small files for the reader tests: written into a per-process scratch folder, read back as bytes.
#pragma once

#include "core/Exceptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

namespace Velmora
{
namespace IoTest
{
// A path in the scratch folder, unique to this process.
inline std::string TempPath(const std::string &name)
{
    return testing::TempDir() + "velmora_io_" + std::to_string(::getpid()) + "_" + name;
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

// What `body` writes to a FILE*, as bytes.
template <typename Body> std::string WrittenBytes(Body body)
{
    FILE *fp = std::tmpfile();
    body(fp);
    std::fflush(fp);
    std::string bytes;
    std::rewind(fp);
    for (int c; (c = std::fgetc(fp)) != EOF;) bytes.push_back(static_cast<char>(c));
    std::fclose(fp);
    return bytes;
}

// The message line of the Exception that body throws; "" when it throws nothing. Any other exception fails
// the test: malformed input must never end in a bare standard-library exception.
inline std::string ThrownMessage(const std::function<void()> &body)
{
    try
    {
        body();
    }
    catch (const Exception &e)
    {
        const std::string text = e.what();
        const size_t last = text.rfind('\n');
        std::string message = last == std::string::npos ? text : text.substr(last + 1);
        const size_t first = message.find_first_not_of(' ');
        return first == std::string::npos ? message : message.substr(first);
    }
    catch (const std::exception &e)
    {
        ADD_FAILURE() << "non-Exception thrown: " << e.what();
        return "<std::exception>";
    }
    return "";
}

// The text written to the error stream while body runs.
inline std::string CapturedWarnings(const std::function<void()> &body)
{
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}
} // namespace IoTest
} // namespace Velmora
