// Text words of PLY files: the strict parsers of integers, floats and list counts, the texts that say why a
// word is not a value of its type, text items in both directions and the splitting of lines into words. A
// word is taken whole or refused with its place; nothing is read past it.

#include "io/PlyFile.h"

#include "core/Exceptions.h"
#include "io/PlyFile.internal.h"
#include "io/PlyInput.h"
#include "io/TextNumbers.h"

#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace Velmora
{
namespace
{
// Why a text word is not a value of its type.
enum class TextProblem
{
    None,
    NotAnInteger,
    IntegerOutOfRange,
    NotANumber,
    NumberOutOfRange
};

const char *TextProblemText(TextProblem problem)
{
    switch (problem)
    {
    case TextProblem::NotAnInteger:
        return "Not an integer: ";
    case TextProblem::IntegerOutOfRange:
        return "Integer out of range: ";
    case TextProblem::NotANumber:
        return "Not a number: ";
    default:
        return "Number out of range: ";
    }
}

template <typename T> void PutBytes(unsigned char bytes[8], T value) { std::memcpy(bytes, &value, sizeof(T)); }

// A whole decimal integer within the range of the base type: an optional sign, then digits only.
TextProblem ParseTextInteger(const char *begin, const char *end, int base, unsigned char bytes[8])
{
    const char *p = begin;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end) return TextProblem::NotAnInteger;
    unsigned long long magnitude = 0;
    bool overflow = false;
    for (; p < end; p++)
    {
        if (*p < '0' || *p > '9') return TextProblem::NotAnInteger;
        const unsigned digit = static_cast<unsigned>(*p - '0');
        overflow = overflow || magnitude > (ULLONG_MAX - digit) / 10;
        magnitude = magnitude * 10 + digit;
    }
    if (overflow) return TextProblem::IntegerOutOfRange;

    long long low = 0;
    unsigned long long high = 0;
    switch (base)
    {
    case PlyTypeCode::Char:
        low = SCHAR_MIN, high = SCHAR_MAX;
        break;
    case PlyTypeCode::Short:
        low = SHRT_MIN, high = SHRT_MAX;
        break;
    case PlyTypeCode::Int:
        low = INT_MIN, high = INT_MAX;
        break;
    case PlyTypeCode::LongLong:
        low = LLONG_MIN, high = LLONG_MAX;
        break;
    case PlyTypeCode::UChar:
        high = UCHAR_MAX;
        break;
    case PlyTypeCode::UShort:
        high = USHRT_MAX;
        break;
    case PlyTypeCode::UInt:
        high = UINT_MAX;
        break;
    default:
        high = ULLONG_MAX;
    }
    // The largest magnitude a negative value may have: -low, computed without overflow.
    const unsigned long long lowMagnitude = low < 0 ? static_cast<unsigned long long>(-(low + 1)) + 1 : 0;
    if (negative ? magnitude > lowMagnitude : magnitude > high) return TextProblem::IntegerOutOfRange;
    // The value's two's complement, cut to the type's width.
    const unsigned long long bits = negative ? 0 - magnitude : magnitude;
    switch (plyTypeSizes[base])
    {
    case 1:
        PutBytes(bytes, static_cast<uint8_t>(bits));
        break;
    case 2:
        PutBytes(bytes, static_cast<uint16_t>(bits));
        break;
    case 4:
        PutBytes(bytes, static_cast<uint32_t>(bits));
        break;
    default:
        PutBytes(bytes, static_cast<uint64_t>(bits));
    }
    return TextProblem::None;
}

// The text word [begin, end) as a value of the valid type code: see get_ascii_item. The byte at end must be
// no part of a number, so that the floating conversion stops there.
TextProblem ParseTextItem(const char *begin, const char *end, int type, unsigned char bytes[8], int &valueType)
{
    const int base = BaseType(type);
    if (base != PlyTypeCode::Float && base != PlyTypeCode::Double)
    {
        valueType = type;
        return ParseTextInteger(begin, end, base, bytes);
    }
    double value = 0;
    const TextNumberProblem problem = ParseDecimalNumber(begin, end, value);
    if (problem == TextNumberProblem::NotANumber)
    {
        // "nan" and "inf" stand for the values a binary file holds in their bits: the callers judge them.
        if (!ParseNonFiniteWord(begin, end, value)) return TextProblem::NotANumber;
        valueType = PlyTypeCode::Double;
        PutBytes(bytes, value);
        return TextProblem::None;
    }
    // A text whose value overflows the type.
    if (problem == TextNumberProblem::OutOfRange ||
        (base == PlyTypeCode::Float && std::isinf(static_cast<float>(value))))
        return TextProblem::NumberOutOfRange;
    valueType = PlyTypeCode::Double;
    PutBytes(bytes, value);
    return TextProblem::None;
}
} // namespace

bool ListCount(int countType, const PlyItemForms &forms, int &count)
{
    switch (BaseType(countType))
    {
    case PlyTypeCode::Char:
    case PlyTypeCode::Short:
    case PlyTypeCode::Int:
    case PlyTypeCode::LongLong:
        if (forms.int64Value < 0 || forms.int64Value > INT_MAX) return false;
        count = static_cast<int>(forms.int64Value);
        return true;
    case PlyTypeCode::UChar:
    case PlyTypeCode::UShort:
    case PlyTypeCode::UInt:
    case PlyTypeCode::ULongLong:
        if (forms.uint64Value > static_cast<unsigned long long>(INT_MAX)) return false;
        count = static_cast<int>(forms.uint64Value);
        return true;
    default:
        if (!(forms.doubleValue >= 0 && forms.doubleValue <= INT_MAX) ||
            forms.doubleValue != std::trunc(forms.doubleValue))
            return false;
        count = static_cast<int>(forms.doubleValue);
        return true;
    }
}

std::string CountText(int countType, const PlyItemForms &forms)
{
    std::ostringstream text;
    switch (BaseType(countType))
    {
    case PlyTypeCode::Float:
    case PlyTypeCode::Double:
        text << forms.doubleValue;
        break;
    case PlyTypeCode::UChar:
    case PlyTypeCode::UShort:
    case PlyTypeCode::UInt:
    case PlyTypeCode::ULongLong:
        text << forms.uint64Value;
        break;
    default:
        text << forms.int64Value;
    }
    return text.str();
}

void CheckedPrint(int written, const char *caller)
{
    if (written <= 0) VELMORA_THROW_FOR(caller, "fprintf() failed -- aborting");
}

void SplitLine(std::string &text, std::vector<std::string> &words)
{
    for (char &c : text)
        if (c == '\t' || c == '\r') c = ' ';
    size_t count = 0;
    for (size_t i = 0; i < text.size();)
    {
        if (text[i] == ' ')
        {
            i++;
            continue;
        }
        size_t end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        if (count < words.size())
            words[count].assign(text, i, end - i);
        else
            words.emplace_back(text, i, end - i);
        count++;
        i = end;
    }
    words.resize(count);
}

void get_ascii_item(const std::string &word, int type, PlyItemForms &forms)
{
    if (!ValidTypeCode(type)) VELMORA_THROW("Bad type: ", type);
    unsigned char bytes[8];
    int valueType = type;
    const TextProblem problem = ParseTextItem(word.data(), word.data() + word.size(), type, bytes, valueType);
    if (problem != TextProblem::None) VELMORA_THROW(TextProblemText(problem), PrintableWord(word));
    forms = FormsOfBytes(valueType, bytes);
}

void get_ascii_item(const char *begin, const char *end, int type, unsigned char bytes[8], int &valueType,
                    const PlyItemPlace &place)
{
    if (!ValidTypeCode(type))
    {
        VELMORA_WARN(place.text(), ": the type of the property is not one this reader knows");
        VELMORA_THROW("Bad type: ", type);
    }
    const TextProblem problem = ParseTextItem(begin, end, type, bytes, valueType);
    if (problem != TextProblem::None)
        VELMORA_THROW(place.text(), ": ", TextProblemText(problem), PrintableWord(begin, end));
}

void write_ascii_item(FILE *fp, const PlyItemForms &forms, int type)
{
    switch (ValidTypeCode(type) ? BaseType(type) : PlyTypeCode::Invalid)
    {
    case PlyTypeCode::Char:
    case PlyTypeCode::Short:
    case PlyTypeCode::Int:
        CheckedPrint(std::fprintf(fp, "%d ", forms.intValue), VELMORA_CALLER);
        break;
    case PlyTypeCode::LongLong:
        CheckedPrint(std::fprintf(fp, "%lld ", forms.int64Value), VELMORA_CALLER);
        break;
    case PlyTypeCode::UChar:
    case PlyTypeCode::UShort:
    case PlyTypeCode::UInt:
        CheckedPrint(std::fprintf(fp, "%u ", forms.uintValue), VELMORA_CALLER);
        break;
    case PlyTypeCode::ULongLong:
        CheckedPrint(std::fprintf(fp, "%llu ", forms.uint64Value), VELMORA_CALLER);
        break;
    case PlyTypeCode::Float:
        CheckedPrint(std::fprintf(fp, "%g ", forms.doubleValue), VELMORA_CALLER);
        break;
    case PlyTypeCode::Double:
    {
        // The shortest text that reads back as the same double: six digits would merge positions far from
        // the origin.
        char text[32];
        const std::to_chars_result written = std::to_chars(text, text + sizeof(text), forms.doubleValue);
        CheckedPrint(written.ec == std::errc() ? std::fprintf(fp, "%.*s ", static_cast<int>(written.ptr - text), text)
                                               : -1,
                     VELMORA_CALLER);
        break;
    }
    default:
        VELMORA_THROW("Bad type: ", type);
    }
}

bool read_words(FILE *fp, std::vector<std::string> &words, std::string &text)
{
    text.clear();
    bool gotLine = false;
    for (int c; (c = std::getc(fp)) != EOF;)
    {
        gotLine = true;
        if (c == '\n') break;
        if (c == '\r')
        {
            // A carriage return ends the line unless a line feed follows, which then ends it.
            const int next = std::getc(fp);
            if (next == '\n')
            {
                text.push_back('\r');
                break;
            }
            if (next != EOF) std::ungetc(next, fp);
            break;
        }
        text.push_back(static_cast<char>(c));
    }
    SplitLine(text, words);
    return gotLine;
}

std::string PlyItemPlace::text() const
{
    std::ostringstream out;
    out << fileName;
    if (ascii)
        out << ", line " << input.lines();
    else
        out << ", byte " << offset;
    out << ", element '" << element.name << "' record " << record + 1 << " of " << element.count;
    if (property)
    {
        auto typeName = [](int type) { return plyTypeNames[type >= 0 && type < PlyTypeCode::Count ? type : 0]; };
        out << ", property '" << property->name << "' (";
        if (property->isList) out << "list " << typeName(property->countExternalType) << " ";
        out << typeName(property->externalType) << ")";
    }
    return out.str();
}
} // namespace Velmora
