// Small files for the reader tests: written into a per-process scratch folder, read back as bytes.
#pragma once

#include "core/Exceptions.h"
#include "tests/support/ScratchFiles.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace Velmora
{
namespace IoTest
{
using TestSupport::ReadBytes;
using TestSupport::WriteBytes;

// A path in the scratch folder, unique to this process.
inline std::string TempPath(const std::string &name) { return TestSupport::ScratchPath("velmora_io_", name); }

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
        return TestSupport::MessageLine(TestSupport::ThrownReport(body));
    }
    catch (const std::exception &e)
    {
        ADD_FAILURE() << "non-Exception thrown: " << e.what();
        return "<std::exception>";
    }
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
