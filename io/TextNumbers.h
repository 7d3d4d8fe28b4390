// Numbers in text files (PLY text bodies, text samples, transform files): decimal numbers only. A number is
// an optional sign, digits with at most one decimal point (at least one digit), and an optional exponent of
// "e" or "E", an optional sign and digits. Hexadecimal numbers, "inf", "nan" and digits followed by letters
// are not numbers, although the C library's conversions take them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Velmora
{
enum class TextNumberProblem
{
    None,
    NotANumber,
    OutOfRange // a finite text whose value overflows a double
};

// Whether [begin, end) is a decimal number of the form above.
bool IsDecimalNumber(const char *begin, const char *end);

// Converts the decimal number [begin, end) to the nearest double; the byte at end must be no part of a
// number (a blank, a line end or a NUL), so that the conversion stops there. Values too small for a double
// become 0 or a subnormal; values too large are OutOfRange.
TextNumberProblem ParseDecimalNumber(const char *begin, const char *end, double &value);

// Whether [begin, end) is "nan", "inf" or "infinity" in any case, with an optional sign; sets value to NaN or
// to the signed infinity. These are no decimal numbers: only readers whose files may hold them ask.
bool ParseNonFiniteWord(const char *begin, const char *end, double &value);

// The same for a whole string.
inline TextNumberProblem ParseDecimalNumber(const std::string &text, double &value)
{
    return ParseDecimalNumber(text.c_str(), text.c_str() + text.size(), value);
}

// A word of a text file for a message: at most 40 characters, bytes that do not print shown as '?'.
std::string PrintableWord(const char *begin, const char *end);
inline std::string PrintableWord(const std::string &word)
{
    return PrintableWord(word.data(), word.data() + word.size());
}

// The words of a text file one after the other, split at white space, with the line each begins on. Lines
// end in a line feed; a carriage return is white space. The file handle is not owned; nothing else may read
// it while words are taken.
class TextWordReader
{
  public:
    explicit TextWordReader(FILE *fp) : _fp(fp) {}

    // The next word and its line; false at the end of the file. A word longer than maxWordBytes comes back
    // as its first maxWordBytes bytes and "..." (so it is no number), so that a file without blanks costs no
    // more memory than that.
    bool next(std::string &word, uint64_t &line);

    // The line of the last byte read: the last line of the file once next has returned false.
    uint64_t line() const { return _line; }

    // Starts again at line 1; the caller has moved the file to its start.
    void restart() { _line = 1; }

    static constexpr size_t maxWordBytes = 256;

  private:
    FILE *_fp;
    uint64_t _line = 1;
};
} // namespace Velmora
