// What a call reports when it raises an Exception.
#pragma once

#include "core/Exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace Velmora
{
namespace TestSupport
{
// The report of the Exception that `body` throws; empty when it throws none. Other exceptions pass through.
inline std::string ThrownReport(const std::function<void()> &body)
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

// The last line of a report: the message arguments, behind the indent. Only an empty report gives an empty line (a
// line of the indent alone stays as it is, so that a thrown empty message is not taken for no exception).
inline std::string MessageLine(const std::string &report)
{
    const size_t line = report.rfind('\n');
    const std::string last = line == std::string::npos ? report : report.substr(line + 1);
    const size_t text = last.find_first_not_of(' ');
    return text == std::string::npos ? last : last.substr(text);
}

// Fails unless `call` throws an Exception whose report contains `message`.
inline void ExpectThrowWith(const std::function<void()> &call, const std::string &message)
{
    try
    {
        call();
        ADD_FAILURE() << "expected an exception with \"" << message << "\"";
    }
    catch (const Exception &e)
    {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
}
} // namespace TestSupport
} // namespace Velmora
