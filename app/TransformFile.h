// The transform file: sixteen numbers separated by white space that fill a 4x4 matrix column by column, so
// that numbers 13 to 15 are the translation.
#pragma once

#include "core/XForm.h"

#include <string>

namespace Velmora
{
// Reads the transform file: the first sixteen words must be decimal numbers (io/TextNumbers.h) that a float
// holds, and nothing but white space may follow the sixteenth. A file that cannot be opened is "Could not
// read x-form from: " with the name; fewer than sixteen numbers, a word among them that is no number, or a
// word after them, "Failed to read xform". A warning before each names the file and what is wrong (the reason from the system, or the
// line and the number). The file is closed on every path. All report in the name of `caller` (the
// caller's VELMORA_CALLER: the driver).
XForm<float, 4> ReadXForm(const std::string &fileName, const char *caller);

// Refuses a transform that cannot be undone, which would fold every sample onto a plane, a line or a point:
// throws "Singular transform in <name>: determinant <d>" when its determinant (in double) is 0 or not finite.
// A very small or very large scale is fine.
void CheckXForm(const XForm<float, 4> &xForm, const std::string &fileName);
} // namespace Velmora
