/*
 * Takes words out of a text file and turns them into doubles. TextWordReader::next cuts the stream
 * at white space and keeps the line count; a caller then passes the word's bytes to
 * ParseDecimalNumber, which lets IsDecimalNumber judge the form before strtod converts it.
 * ParseNonFiniteWord is a separate question for words refused there.
 */
#include "io/TextNumbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Velmora
{
namespace
{
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One byte of a file that one thread reads, without the stream lock where the C library offers that.
int NextByte(FILE *fp)
{
#if defined(__GLIBC__)
    return getc_unlocked(fp);
#else
    return std::getc(fp);
#endif
}
} // namespace

bool IsDecimalNumber(const char *begin, const char *end)
{
    const char *p = begin;
    if (p < end && (*p == '+' || *p == '-')) p++;
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "+" do not.
    size_t digits = 0;
    while (p < end && IsDigit(*p)) p++, digits++;
    if (p < end && *p == '.')
        for (p++; p < end && IsDigit(*p); p++) digits++;
    if (digits == 0) return false;
    if (p < end && (*p == 'e' || *p == 'E'))
    {
        p++;
        if (p < end && (*p == '+' || *p == '-')) p++;
        const char *exponent = p;
        while (p < end && IsDigit(*p)) p++;
        if (p == exponent) return false;
    }
    return p == end;
}

TextNumberProblem ParseDecimalNumber(const char *begin, const char *end, double &value)
{
    if (!IsDecimalNumber(begin, end)) return TextNumberProblem::NotANumber;
    char *stop = nullptr;
    // strtod sets errno only on failure, so an older ERANGE would otherwise survive.
    errno = 0;
    value = std::strtod(begin, &stop);
    if (stop != end) return TextNumberProblem::NotANumber;
    // ERANGE also reports underflow: "1e-400" passes as a tiny value or 0, "1e999" becomes
    // infinite and is refused.
    if (errno == ERANGE && std::isinf(value)) return TextNumberProblem::OutOfRange;
    return TextNumberProblem::None;
}

bool ParseNonFiniteWord(const char *begin, const char *end, double &value)
{
    const char *p = begin;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const auto is = [&](const char *word)
    {
        const size_t n = std::strlen(word);
        // Equal length keeps p[i] inside the word and refuses "info".
        if (static_cast<size_t>(end - p) != n) return false;
        for (size_t i = 0; i < n; i++)
            if (std::tolower(static_cast<unsigned char>(p[i])) != word[i]) return false;
        return true;
    };
    if (is("nan"))
        value = std::numeric_limits<double>::quiet_NaN();
    else if (is("inf") || is("infinity"))
        value = negative ? -HUGE_VAL : HUGE_VAL;
    else
        return false;
    return true;
}

std::string PrintableWord(const char *begin, const char *end)
{
    std::string text;
    for (const char *p = begin; p < end && text.size() < 40; p++)
        text.push_back(std::isprint(static_cast<unsigned char>(*p)) ? *p : '?');
    if (end - begin > 40) text += "...";
    return text;
}

bool TextWordReader::next(std::string &word, uint64_t &line)
{
    word.clear();
    int c;
    while ((c = NextByte(_fp)) != EOF && IsSpace(c))
        if (c == '\n') _line++;
    if (c == EOF) return false;
    line = _line;
    bool cut = false;
    do
    {
        // Bytes past the limit are still consumed, so the next call starts at a new word.
        if (word.size() < maxWordBytes)
            word.push_back(static_cast<char>(c));
        else
            cut = true;
    } while ((c = NextByte(_fp)) != EOF && !IsSpace(c));
    if (c == '\n') _line++;
    if (cut) word += "...";
    return true;
}
} // namespace Velmora
