// The steps of the program entry that come before the reconstruction: the thread-pool and point-weight
// settings from the options, the file extension, the choice of what each sample carries besides position and
// normal, the dispatch to a FEM signature, and the performance report.
#pragma once

#include "app/Platform.h"
#include "app/ProgramOptions.h"
#include "bspline/FEMSignature.h"
#include "core/Exceptions.h"
#include "io/VertexFactory.h"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

namespace Velmora
{
// --- Settings from the options ---

// Copies "chunkSize", "schedule" and "parallel" into the thread pool's process-wide settings, in this order.
// A value outside its range (chunk size below 1, schedule other than 0 or 1, back end other than 0 to 2) gives
// a warning and leaves that setting as the pool holds it. Call once, before any parallel loop.
void ApplyThreadPoolOptions(const ProgramOptions &options);

// Without "pointWeight" on the command line its value becomes 2 x "degree"; its set mark stays as it is.
void ApplyPointWeightDefault(ProgramOptions &options);

// --- Input file ---

// The last non-empty piece of the name split at every "."; the whole name when it has no ".", and the empty
// text (no extension) when the name is empty or made only of dots. A "." in a directory counts too.
std::string GetFileExtension(const std::string &fileName);

// --- Mesh file ---

// The file that "out" names: the name itself when it ends in ".ply" in any case or is written in place (a
// device, a FIFO, the file of an open descriptor such as /dev/stdout), else with ".ply" appended.
// Throws "Mesh file name is empty" for an empty name and "Mesh file name names a folder: " with the name for one
// that ends in "/" or names an existing folder, with or without the appended ".ply".
std::string MeshFileName(const std::string &name);

// What a sample carries besides position and normal.
enum class SampleKind
{
    None,  // nothing: EmptyFactory
    Color, // an RGB colour: RGBColorFactory with unsigned char disk type, not read as float
    Values // the further scalar vertex properties of a PLY input: DynamicFactory
};

struct SampleKindChoice
{
    SampleKind kind = SampleKind::None;
    // For Values: the further scalar properties of the input's vertex element, in file order.
    std::optional<VertexFactory::DynamicFactory<float>> values;
};

// Chooses the kind from the input file. A name whose extension is "ply" (any case): the vertex header is read
// and must name "x", "y", "z" ("Ply file does not contain positions") and "nx", "ny", "nz" ("Ply file does not
// contain normals"); every further scalar property becomes extra data (Values), described in the type that
// carries it to the mesh (CarriedPlyType), and with none the kind is None.
// List properties are skipped with a warning; `colors` has no effect. Any other name: Color when `colors` is
// set, else None, and the file is not opened. Errors of the PLY header reader pass through. The two checks
// report in the name of `caller` (the caller's VELMORA_CALLER: the program's main).
SampleKindChoice ChooseSampleKind(const std::string &inputFileName, bool colors, const char *caller);

// Calls execute(factory) once with the per-point data factory of the choice: an EmptyFactory<float>, an
// RGBColorFactory<float> or the choice's DynamicFactory<float>. `execute` is instantiated for all three.
template <typename Execute> void DispatchSampleKind(const SampleKindChoice &choice, Execute &&execute);

// Calls execute(std::integral_constant<unsigned int, Sig>()) for the FEM signature Sig = 3 x degree + bType - 1.
// "bType" is tested first: other than 1 (free), 2 (Dirichlet), 3 (Neumann) throws "Not a valid boundary type: "
// and the value; then a degree other than 1 or 2 throws "Only B-Splines of degree 1 - 2 are supported", both
// in the name of `caller` (the caller's VELMORA_CALLER: the driver's dispatch). `execute` is instantiated for
// the six signatures 3 to 8.
template <typename Execute> void DispatchFEMSignature(int bType, int degree, Execute &&execute, const char *caller);

// --- Errors ---

// The text that reports an error which ends the run, as main writes it to the error stream: the report of an
// Exception, "[EXCEPTION] Out of memory" for a failed allocation, "[EXCEPTION] " and the text of any other
// standard exception. `failure` holds a standard exception.
std::string ErrorReportText(const std::exception_ptr &failure);

// --- Performance report ---

// "Time (Wall/CPU): %.2f / %.2f\n" with the wall and processor seconds since `start`, then
// "Peak Memory (MB): %d\n" with the process's peak resident size in MB (bytes shifted right by 20).
std::string PerformanceReport(const ProcessClock &start);
} // namespace Velmora

#include "app/ProgramEntry.inl"
