#include "core/CmdLineParser.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <strings.h>

#include "core/Exceptions.h"

namespace Velmora
{
namespace
{
char *CopyText(const char *text)
{
    char *copy = new char[std::strlen(text) + 1];
    std::strcpy(copy, text);
    return copy;
}

// Whether nothing but blanks follows the number that ends at `end`, which began at `begin`.
bool OnlyBlanksAfter(const char *begin, const char *end)
{
    if (end == begin) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) end++;
    return *end == '\0';
}

std::string Printf(const char *format, double value)
{
    char buffer[512];
    std::snprintf(buffer, sizeof(buffer), format, value);
    return buffer;
}
} // namespace

CmdLineReadable::CmdLineReadable(const char *name) : set(false), name(CopyText(name)) {}
CmdLineReadable::~CmdLineReadable() { delete[] name; }
int CmdLineReadable::read(char **, int)
{
    set = true;
    return 0;
}
std::string CmdLineReadable::formatValue() const { return std::string(); }

// --- string options ---
template <> CmdLineParameter<char *>::CmdLineParameter(const char *name) : CmdLineReadable(name), value(nullptr) {}
template <>
CmdLineParameter<char *>::CmdLineParameter(const char *name, char *defaultValue)
    : CmdLineReadable(name), value(defaultValue ? CopyText(defaultValue) : nullptr)
{
}
template <> CmdLineParameter<char *>::~CmdLineParameter() { delete[] value; }
template <> int CmdLineParameter<char *>::read(char **arguments, int count)
{
    valueMissing = count <= 0;
    if (count <= 0) return 0;
    delete[] value;
    value = CopyText(arguments[0]);
    set = true;
    return 1;
}
template <> std::string CmdLineParameter<char *>::formatValue() const { return value ? std::string(value) : std::string(); }

// --- integer options ---
template <> CmdLineParameter<int>::CmdLineParameter(const char *name) : CmdLineReadable(name), value(0) {}
template <>
CmdLineParameter<int>::CmdLineParameter(const char *name, int defaultValue) : CmdLineReadable(name), value(defaultValue)
{
}
template <> CmdLineParameter<int>::~CmdLineParameter() {}
template <> int CmdLineParameter<int>::read(char **arguments, int count)
{
    valueMissing = count <= 0;
    if (count <= 0) return 0;
    // Decimal with optional blanks and sign; stops at the first character that does not fit, 0 without
    // digits; out-of-range values are clamped rather than left undefined, and marked.
    errno = 0;
    char *end = nullptr;
    const long long parsed = std::strtoll(arguments[0], &end, 10);
    value = parsed > INT_MAX ? INT_MAX : parsed < INT_MIN ? INT_MIN : static_cast<int>(parsed);
    exact = errno != ERANGE && parsed == value;
    argument = arguments[0];
    wellFormed = OnlyBlanksAfter(arguments[0], end);
    set = true;
    return 1;
}
template <> std::string CmdLineParameter<int>::formatValue() const { return std::to_string(value); }

// --- float options ---
template <> CmdLineParameter<float>::CmdLineParameter(const char *name) : CmdLineReadable(name), value(0.f) {}
template <>
CmdLineParameter<float>::CmdLineParameter(const char *name, float defaultValue)
    : CmdLineReadable(name), value(defaultValue)
{
}
template <> CmdLineParameter<float>::~CmdLineParameter() {}
template <> int CmdLineParameter<float>::read(char **arguments, int count)
{
    valueMissing = count <= 0;
    if (count <= 0) return 0;
    errno = 0;
    char *end = nullptr;
    const double parsed = std::strtod(arguments[0], &end);
    value = static_cast<float>(parsed);
    // A number that is not 0 (strtod gives 0 with ERANGE when it underflows) but lies below the smallest
    // normal float would read as 0 or with its digits cut off.
    const bool nonZero = parsed != 0 || errno == ERANGE;
    exact = !nonZero || !(std::fabs(value) < std::numeric_limits<float>::min());
    argument = arguments[0];
    // Not finite: "nan", "inf" and numbers beyond the float range.
    wellFormed = OnlyBlanksAfter(arguments[0], end) && std::isfinite(value);
    set = true;
    return 1;
}
template <> std::string CmdLineParameter<float>::formatValue() const
{
    // "%f" of a huge float can run to 40+ digits; snprintf with a sized buffer bounds it.
    return Printf("%f", value);
}

void CmdLineParse(int count, char **arguments, CmdLineReadable **options)
{
    while (count > 0)
    {
        const char *argument = arguments[0];
        if (argument[0] == '-' && argument[1] == '-')
        {
            CmdLineReadable *option = nullptr;
            for (CmdLineReadable **o = options; o && *o; o++)
                if (!strcasecmp((*o)->name, argument + 2))
                {
                    option = *o;
                    break;
                }
            if (option)
            {
                const int consumed = option->read(arguments + 1, count - 1);
                arguments += consumed + 1;
                count -= consumed + 1;
                continue;
            }
            VELMORA_WARN("Invalid option: ", argument);
            for (CmdLineReadable **o = options; o && *o; o++) std::cerr << "\t--" << (*o)->name << "\n";
            std::cerr.flush();
        }
        else
            VELMORA_WARN("Parameter name should be of the form --<name>: ", argument);
        arguments++;
        count--;
    }
}

std::string FormatSetOptions(CmdLineReadable **options)
{
    std::string out;
    for (CmdLineReadable **o = options; o && *o; o++)
        if ((*o)->set)
        {
            const std::string value = (*o)->formatValue();
            out += std::string("\t--") + (*o)->name + (value.empty() ? std::string() : " " + value) + "\n";
        }
    return out;
}
} // namespace Velmora
