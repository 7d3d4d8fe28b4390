// The transform file: sixteen numbers separated by white space that fill a 4x4 matrix column by column, so
// that numbers 13 to 15 are the translation.
#pragma once

#include "core/XForm.h"

#include <string>

namespace Velmora
{
// Reads the transform file. A file that cannot be opened gives the warning "Could not read x-form from: "
// with the name and the identity; fewer than sixteen readable numbers throw "Failed to read xform". Numbers
// after the sixteenth are not read. The file is closed on every path. Both report in the name of `caller`
// (the caller's VELMORA_CALLER: the driver).
XForm<float, 4> ReadXForm(const std::string &fileName, const char *caller);

// Refuses a transform that cannot be undone, which would fold every sample onto a plane, a line or a point:
// throws "Singular transform in <name>: determinant <d>" when its determinant (in double) is 0 or not finite.
// A very small or very large scale is fine.
void CheckXForm(const XForm<float, 4> &xForm, const std::string &fileName);
} // namespace Velmora
