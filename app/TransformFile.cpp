/*
 * Reads sixteen numbers from a text file into a 4x4 float matrix, and separately tests that the
 * matrix can be inverted. On the first problem ReadXForm warns with the details, then throws a
 * shorter message. It accepts sixteen zeros, so a caller that needs an inverse must also call
 * CheckXForm.
 */
#include "app/TransformFile.h"

#include "core/Exceptions.h"
#include "io/TextNumbers.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace Velmora
{
XForm<float, 4> ReadXForm(const std::string &fileName, const char *caller)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(fileName.c_str(), "r"), &std::fclose);
    if (!file)
    {
        VELMORA_WARN_FOR(caller, "Cannot open the transform file ", fileName, ": ", std::strerror(errno));
        VELMORA_THROW_FOR(caller, "Could not read x-form from: ", fileName);
    }
    XForm<float, 4> xForm;
    TextWordReader words(file.get());
    std::string word;
    for (unsigned int i = 0; i < 16; i++)
    {
        uint64_t line = 0;
        if (!words.next(word, line))
        {
            // The reader returns false both at the end of the file and after a read error; the
            // stream's error flag tells them apart.
            if (std::ferror(file.get()))
                VELMORA_WARN_FOR(caller, "Cannot read the transform file ", fileName, ": ", std::strerror(errno));
            else
                VELMORA_WARN_FOR(caller, fileName, ", line ", words.line(), ": the file ends after ", i,
                                 " of the 16 numbers of the transform");
            VELMORA_THROW_FOR(caller, "Failed to read xform");
        }
        double value = 0;
        const TextNumberProblem problem = ParseDecimalNumber(word, value);
        // The value is narrowed before the test: 1e39 is finite as a double but infinite as a
        // float, so it is reported as out of range.
        if (problem != TextNumberProblem::None || std::isinf(static_cast<float>(value)))
        {
            VELMORA_WARN_FOR(
                caller, fileName, ", line ", line, ": number ", i + 1, " of the 16 of the transform is ",
                problem == TextNumberProblem::NotANumber ? "not a number: " : "out of range: ", PrintableWord(word));
            VELMORA_THROW_FOR(caller, "Failed to read xform");
        }
        xForm.coords[i] = static_cast<float>(value);
    }
    // A seventeenth number or words after the matrix mean the file is not what the user thinks it is.
    uint64_t line = 0;
    if (words.next(word, line))
    {
        VELMORA_WARN_FOR(caller, fileName, ", line ", line, ": the transform ends after 16 numbers, but the file goes on: ",
                         PrintableWord(word));
        VELMORA_THROW_FOR(caller, "Failed to read xform");
    }
    return xForm;
}

void CheckXForm(const XForm<float, 4> &xForm, const std::string &fileName)
{
    // Widened first because products of small scales underflow in float: a uniform scale of 1e-20
    // has determinant 1e-60, which a float rounds to 0.
    XForm<double, 4> wide;
    for (unsigned int i = 0; i < 16; i++) wide.coords[i] = static_cast<double>(xForm.coords[i]);
    const double determinant = wide.determinant();
    // NaN != 0 is true, so a NaN determinant gets past the first test and is stopped by isfinite.
    if (!(determinant != 0) || !std::isfinite(determinant))
        VELMORA_THROW("Singular transform in ", fileName, ": determinant ", determinant);
}
} // namespace Velmora
