// An output file that appears under its name only once it is complete. It is written to a temporary file in the
// target's folder and renamed over the target after the whole file, including the final flush and close, has
// been written; a failed write removes the temporary, so that no partial file is left and an earlier file of
// the name is kept. A link is followed (the file it names is replaced, or created when the link names nothing;
// a link that cannot be followed is refused). What cannot be replaced is written in place, under the name as
// given: a device such as /dev/null, a FIFO, and the file of an open descriptor (/dev/stdout, /dev/fd/N, a pipe
// or socket behind them; WrittenInPlace), and, with a warning that a failed write leaves it incomplete, an
// earlier file that the user may write but not replace (its folder is closed to the user, or it is a mount
// point). An earlier file keeps its permissions, owner and group (the owner only where the process may give a
// file away, as the superuser). A folder, an empty name, a name longer than its folder allows, and an existing
// target that the user may not write (as a plain write would find it: a read-only file, another user's file) or
// may not replace (another user's file in a folder with the sticky bit) are refused.
//
// The temporary is reached through the one descriptor that created it, from its creation to the rename; it is
// never opened again by name, and a temporary whose name no longer leads to that file (swapped for a link by
// another user of the folder) is not renamed. Before the rename the file reaches the disk, and the folder after
// it. An earlier file's extended attributes (its access control list among them) are copied to the temporary,
// and one that cannot be is named in a warning; an earlier file with more than one link is not replaced but
// overwritten with the complete temporary, so that every link shows the new contents.
//
// The temporary's name says whose it is: "<folder>/.<name>.Velmora-<host>-<process id>.<6 random
// characters><suffix>". A temporary of a process of this host that no longer exists (one ended by SIGKILL or a
// crash) is removed, with a warning, when the next temporary of its target is created.
#pragma once

#include "core/Exceptions.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <sys/types.h>

namespace Velmora
{
class OutputFile
{
  public:
    // How the writer reaches the temporary: through file(), or by opening temporaryPath() itself (the writer
    // must have closed it again when it returns; a name it finds swapped for a link is its own risk, so the
    // program's writers keep to file(), and ByName serves the checks made before any work).
    enum class Access
    {
        Stream,
        ByName
    };

    // Creates the temporary beside `path`. When that fails, it warns "Cannot create a file beside <path>:
    // <reason>" ("Cannot write <path>: <reason>" for an existing target the user may not write or replace,
    // "Cannot create a file of an empty name: <reason>" for ""), created() is false and reason() holds the
    // system's reason; the caller then throws its own error. An earlier file written in place for want of a
    // replacement warns once per process "<path> cannot be replaced (<reason>): it is written in place, and a
    // failed write leaves it incomplete". With Access::ByName nothing written in place is opened, so that an
    // object made and dropped checks that the file could be written now and leaves nothing behind.
    explicit OutputFile(std::string path, Access access = Access::Stream, const std::string &suffix = std::string());
    // Removes the temporary unless it was renamed over the target.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    bool created() const { return !_temporaryPath.empty(); }
    const std::string &path() const { return _path; }
    // The file being written: the temporary, or the target itself when it is written in place.
    const std::string &temporaryPath() const { return _temporaryPath; }
    // The open temporary (Access::Stream), else null.
    FILE *file() const { return _file; }
    // The system's reason for the last failure: why the temporary could not be created.
    const std::string &reason() const { return _reason; }

    // Runs write() and then replaces the target with the temporary. When write() throws, the temporary is
    // removed, the warning "Failed to write <path>: <reason>" names the system's reason when the system gave one,
    // and the exception passes on. A failed flush, sync, copy or rename throws "Failed to write <path>:
    // <reason>" after removing the temporary; a temporary whose name no longer leads to its file throws "Failed
    // to write <path>: its temporary file <temporary> was replaced by another file" and leaves that name alone.
    // Call once, on the thread that created the file.
    template <typename Write> void write(Write &&write);

    // Follows the links of `path` to the file it reaches, as opening it would follow them: a link's text is read
    // relative to the link's folder, and a link to nothing reaches the file a write would create. Returns 0, or
    // the system's error (ELOOP for a chain of links too long to follow) with `path` as far as it was followed.
    static int FollowLinks(std::string &path);

    // The folder of temporary files: TMPDIR when set and not empty, else the system's default.
    static std::string TemporaryFolder();
    // An anonymous temporary file, open for reading and writing, in TemporaryFolder(): it has no name and is gone
    // once closed or when the process ends. Null, with errno set, when none can be made.
    static FILE *AnonymousTemporary();

    // Whether `path` is written where it is rather than replaced, whatever its name: an existing device, FIFO or
    // socket (also behind links), or the file of an open descriptor, reached through /dev/stdout, /dev/fd/N or
    // /proc/<process>/fd/N, which the shell's redirection has opened already.
    static bool WrittenInPlace(const std::string &path);

    // Opens the existing file at `path` (a temporaryPath()) for writing, emptying a regular one; a socket, which
    // cannot be opened by name, through the process's own descriptor that reaches it. Returns the new
    // descriptor, or -1 with errno set.
    static int OpenExisting(const std::string &path);

    // Removes the temporaries of every output file still being written. For a process that ends at once from
    // another thread (the memory limit, a termination signal); safe to call from any thread.
    static void RemoveTemporaries();

  private:
    std::string _path, _target, _temporaryPath, _reason;
    FILE *_file = nullptr;
    int _descriptor = -1; // the temporary's, from its creation on (ByName) or the stream's
    dev_t _device = 0;    // the temporary's file, to tell it from another behind its name
    ino_t _inode = 0;
    bool _committed = false;
    bool _inPlace = false; // written directly: a device, a pipe, an earlier file that cannot be replaced

    // Takes the earlier file's attributes over and brings the temporary to the disk; 0 or the system's error.
    int _prepare(int fd);
    // Replaces the target by renaming or, for a target of several links, by copying into it.
    int _replace(int fd);

    // The lead of the warning when the file cannot be written, else null.
    const char *_create(Access access, const std::string &suffix);
    // Makes the target at `file` the file written; the lead of the warning when it cannot be opened, else null.
    const char *_writeInPlace(Access access, const std::string &file);
    // Writes an earlier file in place that cannot be replaced for `reason`, with a warning.
    const char *_replaceInPlace(Access access, int reason);
    void _commit();
    void _discard();
    void _warnFailure(int error) const;
};

template <typename Write> void OutputFile::write(Write &&write)
{
    if (!created()) VELMORA_THROW("No temporary file for ", _path, ": ", _reason);
    errno = 0;
    try
    {
        write();
    }
    catch (...)
    {
        const int error = errno;
        _discard();
        _warnFailure(error);
        throw;
    }
    _commit();
}
} // namespace Velmora
