// The one error type of the program and the three-line report shared by errors and warnings.
//
// A report reads
//   [EXCEPTION] <file> (Line <line>)
//               <function>
//               <message arguments, written one after the other>
// where lines 2 and 3 are indented by the header's length plus one. Raise sites use the
// VELMORA_THROW / VELMORA_WARN macros, which pass the compiler's file, line and function name. A helper
// that raises on behalf of its caller names the caller instead: the caller hands it VELMORA_CALLER (its
// decorated signature, a pointer that costs nothing to pass), and the helper raises with VELMORA_THROW_FOR /
// VELMORA_WARN_FOR, which turn that signature into the name only when a report is made.
#pragma once

#include <exception>
#include <iostream>
#include <sstream>
#include <string>

namespace Velmora
{
// Writes the message arguments one after the other with their own output operators.
inline void AppendReportArguments(std::ostream &) {}

template <typename Arg, typename... Args>
void AppendReportArguments(std::ostream &stream, const Arg &arg, const Args &...args)
{
    stream << arg;
    AppendReportArguments(stream, args...);
}

// The three-line report; the text ends right after the last message argument.
template <typename... Args>
std::string BuildReportText(const std::string &header, const std::string &fileName, int line,
                            const std::string &functionName, const Args &...args)
{
    std::stringstream stream;
    const std::string indent(header.size() + 1, ' ');
    stream << header << " " << fileName << " (Line " << line << ")\n";
    stream << indent << functionName << "\n";
    stream << indent;
    AppendReportArguments(stream, args...);
    return stream.str();
}

struct Exception : public std::exception
{
    std::string text;

    template <typename... Args>
    Exception(const std::string &fileName, int line, const std::string &functionName, const Args &...args)
        : text(BuildReportText("[EXCEPTION]", fileName, line, functionName, args...))
    {
    }
    Exception(const Exception &) = default;
    ~Exception() override = default;
    const char *what() const noexcept override { return text.c_str(); }
};

template <typename... Args>
[[noreturn]] void ThrowException(const std::string &fileName, int line, const std::string &functionName,
                                 const Args &...args)
{
    throw Exception(fileName, line, functionName, args...);
}

// Writes the report to the error stream in one insertion, then a line end; the run goes on.
template <typename... Args>
void Warn(const std::string &fileName, int line, const std::string &functionName, const Args &...args)
{
    const std::string text = BuildReportText("[WARNING]", fileName, line, functionName, args...);
    std::cerr << text;
    std::cerr << std::endl;
}

// The qualified name of a function from the compiler's decorated signature: drops the return type and
// the parameter list, keeps namespaces, classes and template arguments.
std::string FunctionNameFromSignature(const char *prettyFunction);
} // namespace Velmora

#define VELMORA_FUNCTION_NAME ::Velmora::FunctionNameFromSignature(__PRETTY_FUNCTION__)
#define VELMORA_THROW(...) ::Velmora::ThrowException(__FILE__, __LINE__, VELMORA_FUNCTION_NAME, __VA_ARGS__)
#define VELMORA_WARN(...) ::Velmora::Warn(__FILE__, __LINE__, VELMORA_FUNCTION_NAME, __VA_ARGS__)
#define VELMORA_CALLER __PRETTY_FUNCTION__
#define VELMORA_THROW_FOR(callerSignature, ...)                                                                        \
    ::Velmora::ThrowException(__FILE__, __LINE__, ::Velmora::FunctionNameFromSignature(callerSignature), __VA_ARGS__)
#define VELMORA_WARN_FOR(callerSignature, ...)                                                                         \
    ::Velmora::Warn(__FILE__, __LINE__, ::Velmora::FunctionNameFromSignature(callerSignature), __VA_ARGS__)
