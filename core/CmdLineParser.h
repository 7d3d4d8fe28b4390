// Command-line options: each option object knows its name, whether it was given, its value with its
// default, how to read the value from the following arguments and how to write it back as text.
#pragma once

#include <string>

namespace Velmora
{
// A plain flag, and the base of the valued options.
class CmdLineReadable
{
  public:
    bool set;
    char *name;
    // A valued option named as the last argument: nothing followed it to read, so it stays unset with its
    // default. Refusing that is the program's business.
    bool valueMissing = false;

    explicit CmdLineReadable(const char *name);
    virtual ~CmdLineReadable();
    CmdLineReadable(const CmdLineReadable &) = delete;
    CmdLineReadable &operator=(const CmdLineReadable &) = delete;

    // Reads the option's value from `arguments` (the arguments after its name; `count` of them remain)
    // and returns how many it consumed. A flag consumes none.
    virtual int read(char **arguments, int count);

    // The value as text; empty for a flag.
    virtual std::string formatValue() const;
};

// An option with a value of type T (char*, int or float).
template <typename T>
class CmdLineParameter : public CmdLineReadable
{
  public:
    T value;
    // Numeric options: the argument of the last read as it was given, whether it is, as a whole, a number
    // of the value's kind (for int a decimal integer, for float a number that is finite in 32 bits; blanks
    // around it allowed), and whether the value holds that number: an integer beyond 32 bits is clamped, a
    // number too close to 0 for a normal 32-bit float becomes 0 or loses its digits. The value is converted as
    // far as the argument goes either way; refusing a malformed or inexact one is the program's business.
    std::string argument;
    bool wellFormed = true;
    bool exact = true;

    explicit CmdLineParameter(const char *name);
    CmdLineParameter(const char *name, T defaultValue);
    ~CmdLineParameter() override;
    int read(char **arguments, int count) override;
    std::string formatValue() const override;
};

template <> CmdLineParameter<char *>::CmdLineParameter(const char *name);
template <> CmdLineParameter<char *>::CmdLineParameter(const char *name, char *defaultValue);
template <> CmdLineParameter<char *>::~CmdLineParameter();
template <> int CmdLineParameter<char *>::read(char **arguments, int count);
template <> std::string CmdLineParameter<char *>::formatValue() const;

template <> CmdLineParameter<int>::CmdLineParameter(const char *name);
template <> CmdLineParameter<int>::CmdLineParameter(const char *name, int defaultValue);
template <> CmdLineParameter<int>::~CmdLineParameter();
template <> int CmdLineParameter<int>::read(char **arguments, int count);
template <> std::string CmdLineParameter<int>::formatValue() const;

template <> CmdLineParameter<float>::CmdLineParameter(const char *name);
template <> CmdLineParameter<float>::CmdLineParameter(const char *name, float defaultValue);
template <> CmdLineParameter<float>::~CmdLineParameter();
template <> int CmdLineParameter<float>::read(char **arguments, int count);
template <> std::string CmdLineParameter<float>::formatValue() const;

// Parses `count` arguments: each "--<name>" is handed to the first option of that name (case does not
// matter), which reads its value from the arguments that follow. Unknown names and arguments without
// the two dashes give warnings and are skipped. `options` ends with a null pointer.
void CmdLineParse(int count, char **arguments, CmdLineReadable **options);

// The echo of the set options: a tab, "--", the name and, if the value text is not empty, a blank and
// the value; one option per line, in list order.
std::string FormatSetOptions(CmdLineReadable **options);
} // namespace Velmora
