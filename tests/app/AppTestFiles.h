// Scratch files of the program tests and the text of a thrown Exception.
#pragma once

#include "tests/support/ScratchFiles.h"
#include "tests/support/Thrown.h"

#include <string>

namespace Velmora
{
namespace AppTest
{
using TestSupport::MessageLine;
using TestSupport::ReadBytes;
using TestSupport::ThrownReport;
using TestSupport::WriteBytes;

// A path in the scratch folder, unique to this process.
inline std::string TempPath(const std::string &name) { return TestSupport::ScratchPath("velmora_app_", name); }
} // namespace AppTest
} // namespace Velmora
