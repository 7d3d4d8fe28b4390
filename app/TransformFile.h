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
} // namespace Velmora
