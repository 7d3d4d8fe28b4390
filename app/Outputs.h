// The output files of a run as a whole: checked together before any work, so that a name that cannot be written
// or that would destroy a file stops the run before the reconstruction, and written so that one output that
// fails late (a full disk) does not stop the others.
#pragma once

#include "app/ProgramOptions.h"

#include <exception>
#include <string>
#include <utility>

namespace Velmora
{
// Whether two names are one file, as a write to one would destroy the other: the same device and inode, or,
// for names that do not exist yet, the same path once the folder is resolved. A device or a pipe is written in
// place and destroys nothing, so it is no file's twin; neither is an empty name.
bool SameFile(const std::string &a, const std::string &b);

// Whether two names reach one device, FIFO or socket, into which two outputs would be written mixed: the same
// device number, or the same inode. /dev/null, which keeps nothing, is no stream's twin.
bool SameStream(const std::string &a, const std::string &b);

// Refuses, before any work, a run whose outputs would destroy a file or cannot be written now. The files are
// compared as the readers and writers open them (the mesh file with ".ply", MeshFileName, whose errors count as
// the mesh's failure; a PLY input, and the envelope, with the ".ply" that the PLY reader appends).
// Every output is checked, and each failure is reported; the last one is thrown:
// - an output that is the same file as an input ("in", "envelope", "xForm"): "Output would overwrite an input:
//   --<option> <file> is the file of --<input> <name>";
// - two outputs that are the same file or stream (SameFile, SameStream): "Two outputs name one file:
//   --<option> <file> and --<option> <file>";
// - an output whose file cannot be written (a missing folder, a folder, an empty name, a name too long, a file
//   the user may not write or replace; the temporary as its writer names it): OutputFile's warning of what and
//   where, then the message of the output's writer, "Failed to open file for writing: " (tree, in the name of
//   `caller`), "Failed to open grid file for writing: " (grid) or "Could not create ply file for writing: "
//   (mesh), with the file.
// Nothing is left on disk.
void CheckOutputs(const ProgramOptions &options, const char *caller);

// Runs the writing of several outputs so that one that fails does not stop the others. A failure is kept; when
// a later one fails too, the kept one's report goes to the error stream first, so that the reports come in the
// order of the failures and the last one ends the run.
class OutputFailures
{
  public:
    template <typename Write> void attempt(Write &&write)
    {
        try
        {
            std::forward<Write>(write)();
        }
        catch (const std::exception &)
        {
            _keep(std::current_exception());
        }
    }
    // Throws the last failure, if any.
    void rethrow();

  private:
    std::exception_ptr _last;
    void _keep(std::exception_ptr failure);
};
} // namespace Velmora
