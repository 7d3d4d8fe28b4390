#include "core/OutputFile.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace Velmora
{
namespace
{
// The temporaries being written, so that a process that ends at once can remove them.
struct Temporaries
{
    std::mutex mutex;
    std::set<std::string> paths;
    bool removed = false; // RemoveTemporaries has run: no new temporary, no rename
};

Temporaries &LiveTemporaries()
{
    static Temporaries *temporaries = new Temporaries(); // never destroyed: reachable from any thread at exit
    return *temporaries;
}

// The value of a field of the process's status ("Umask:", "CapEff:"); "" when there is none.
std::string StatusField(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size(), field) == 0) return line.substr(field.size());
    return "";
}

// The permissions a new file of the process gets: 0666 without the bits of the process's file-mode mask.
mode_t NewFileMode()
{
    const std::string umaskField = StatusField("Umask:");
    if (!umaskField.empty()) return 0666 & ~static_cast<mode_t>(std::strtoul(umaskField.c_str(), nullptr, 8));
    const mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

// Whether the process may replace another user's file in a folder with the sticky bit: with the capability to
// act as any file's owner, as the superuser has it.
bool MayActAsAnyOwner()
{
    constexpr unsigned long long FileOwnerCapability = 1ull << 3;
    const std::string capabilities = StatusField("CapEff:");
    if (capabilities.empty()) return geteuid() == 0;
    return std::strtoull(capabilities.c_str(), nullptr, 16) & FileOwnerCapability;
}

std::string FolderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Whether `folder` holds a process's open descriptors (/proc/<process>/fd, also of one of its threads): its
// links reach the open files themselves, whatever their text says ("pipe:[N]" for a pipe).
bool IsDescriptorFolder(const std::string &folder)
{
    struct statfs system;
    if (statfs(folder.c_str(), &system) != 0 || system.f_type != PROC_SUPER_MAGIC) return false;
    char *resolved = realpath(folder.c_str(), nullptr);
    if (!resolved) return false;
    const std::string path = resolved;
    std::free(resolved);
    return path.size() > 3 && path.compare(path.size() - 3, 3, "/fd") == 0;
}

// Whether the file is the root of a mount, as a file mounted over another is: a rename cannot replace it.
bool IsMountPoint(const std::string &path)
{
    struct statx status;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &status) == 0 &&
        (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return status.stx_attributes & STATX_ATTR_MOUNT_ROOT;
    struct stat file, folder;
    return stat(path.c_str(), &file) == 0 && stat(FolderOf(path).c_str(), &folder) == 0 && file.st_dev != folder.st_dev;
}

// Follows the links of `path` as OutputFile::FollowLinks does; with `throughDescriptor`, it stops at a link of
// a descriptor folder and sets it.
int Follow(std::string &path, bool *throughDescriptor)
{
    constexpr int MaxLinks = 40; // the system's own bound on the links of one name
    for (int links = 0;; links++)
    {
        struct stat status;
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return 0;
        if (throughDescriptor && IsDescriptorFolder(FolderOf(path)))
        {
            *throughDescriptor = true;
            return 0;
        }
        if (links == MaxLinks) return ELOOP;
        char text[PATH_MAX];
        const ssize_t size = readlink(path.c_str(), text, sizeof(text));
        if (size < 0) return errno;
        if (static_cast<size_t>(size) == sizeof(text)) return ENAMETOOLONG;
        const std::string linked(text, static_cast<size_t>(size));
        const size_t slash = path.rfind('/');
        path = (!linked.empty() && linked[0] == '/') || slash == std::string::npos ? linked
                                                                                   : path.substr(0, slash + 1) + linked;
    }
}

// What the temporary takes over from the file it replaces, as a plain write would keep it: an earlier file's
// permissions, owner and group; a new file gets the permissions fopen would give it and keeps the process's owner.
struct TargetKeeps
{
    mode_t mode;
    bool exists;
    uid_t owner;
    gid_t group;
};

TargetKeeps TargetStatus(const std::string &path)
{
    struct stat target;
    if (stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode))
        return {static_cast<mode_t>(target.st_mode & 07777), true, target.st_uid, target.st_gid};
    return {NewFileMode(), false, 0, 0};
}

// Gives the open temporary the target's permissions, owner and group; 0 or the system's error. The owner is set
// before the permissions, since a change of owner may clear the set-user-ID and set-group-ID bits. A process
// that may not give the file away (not the superuser) keeps what it may: the group, or its own owner and group.
int TakeOver(int fd, const TargetKeeps &keeps)
{
    struct stat temporary;
    if (keeps.exists && fstat(fd, &temporary) == 0 &&
        (temporary.st_uid != keeps.owner || temporary.st_gid != keeps.group) &&
        fchown(fd, keeps.owner, keeps.group) != 0)
    {
        if (errno != EPERM) return errno;
        if (temporary.st_gid != keeps.group && fchown(fd, static_cast<uid_t>(-1), keeps.group) != 0 &&
            errno != EPERM)
            return errno;
    }
    return fchmod(fd, keeps.mode) == 0 ? 0 : errno;
}

std::string SystemReason(int error) { return error ? std::strerror(error) : "unknown reason"; }
} // namespace

int OutputFile::FollowLinks(std::string &path) { return Follow(path, nullptr); }

bool OutputFile::WrittenInPlace(const std::string &path)
{
    struct stat status;
    if (path.empty() || stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
    if (!S_ISREG(status.st_mode)) return true;
    std::string followed = path;
    bool throughDescriptor = false;
    Follow(followed, &throughDescriptor);
    return throughDescriptor;
}

int OutputFile::OpenExisting(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    // A socket cannot be opened by name: a descriptor of the process that reaches it is duplicated.
    const int error = errno;
    std::string link = path;
    bool throughDescriptor = false;
    Follow(link, &throughDescriptor);
    char *folder = throughDescriptor ? realpath(FolderOf(link).c_str(), nullptr) : nullptr;
    const std::string own = "/proc/" + std::to_string(getpid()) + "/";
    int duplicate = -1;
    if (folder && std::string(folder).compare(0, own.size(), own) == 0)
        duplicate = fcntl(std::atoi(link.c_str() + link.rfind('/') + 1), F_DUPFD_CLOEXEC, 0);
    std::free(folder);
    if (duplicate < 0) errno = error;
    return duplicate;
}

OutputFile::OutputFile(std::string path, Access access, const std::string &suffix) : _path(std::move(path))
{
    if (const char *refusal = _create(access, suffix)) VELMORA_WARN(refusal, _path, ": ", _reason);
}

const char *OutputFile::_create(Access access, const std::string &suffix)
{
    if (_path.empty())
    {
        _reason = SystemReason(ENOENT);
        return "Cannot create a file of an empty name";
    }
    // A device, a pipe or what a descriptor reaches cannot be replaced: it is written in place, under the name
    // as given, which opening follows as it should (the text of a descriptor's link is no path).
    if (WrittenInPlace(_path))
    {
        if (faccessat(AT_FDCWD, _path.c_str(), W_OK, AT_EACCESS) != 0)
        {
            _reason = SystemReason(errno);
            return "Cannot write ";
        }
        return _writeInPlace(access, _path);
    }
    // A link is followed: the file it names is replaced or, for a link to nothing, created; the link stays.
    std::string target = _path;
    if (const int error = FollowLinks(target))
    {
        _reason = SystemReason(error);
        return "Cannot create a file beside ";
    }
    struct stat status;
    const bool exists = stat(target.c_str(), &status) == 0;
    if (exists && !S_ISREG(status.st_mode))
    {
        if (S_ISDIR(status.st_mode))
        {
            _reason = SystemReason(EISDIR);
            return "Cannot create a file beside ";
        }
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        {
            _reason = SystemReason(errno);
            return "Cannot write ";
        }
        return _writeInPlace(access, target);
    }
    // The rename would replace a file that the user may not write; a plain write would be refused.
    if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    {
        _reason = SystemReason(errno);
        return "Cannot write ";
    }
    _target = target;

    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string("./") : target.substr(0, slash + 1);
    // A name the folder cannot hold would fail only at the rename, after all the work.
    const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
    const size_t nameSize = slash == std::string::npos ? target.size() : target.size() - slash - 1;
    if (nameSize > static_cast<size_t>(nameMax > 0 ? nameMax : NAME_MAX) || target.size() >= PATH_MAX)
    {
        _reason = SystemReason(ENAMETOOLONG);
        return "Cannot create a file beside ";
    }
    if (exists)
    {
        // A file mounted over another cannot be renamed over; a plain write reaches it.
        if (IsMountPoint(target)) return _replaceInPlace(access, EBUSY);
        // In a folder with the sticky bit only the file's or the folder's owner may replace another user's file.
        struct stat folderStatus;
        if (stat(folder.c_str(), &folderStatus) == 0 && (folderStatus.st_mode & S_ISVTX) &&
            status.st_uid != geteuid() && folderStatus.st_uid != geteuid() && !MayActAsAnyOwner())
        {
            _reason = SystemReason(EPERM);
            return "Cannot write ";
        }
    }
    // Room for the dot, the random part and the suffix within a file name's 255 bytes.
    const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 200);
    const std::string pattern = folder + "." + name + ".XXXXXX" + suffix;
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');

    Temporaries &temporaries = LiveTemporaries();
    std::lock_guard<std::mutex> lock(temporaries.mutex);
    if (temporaries.removed)
    {
        _reason = "the process is ending";
        return "Cannot create a file beside ";
    }
    const int fd = mkstemps(buffer.data(), static_cast<int>(suffix.size()));
    // An earlier file that the user may write in a folder closed to the user: written in place, as the single
    // fallback.
    if (fd < 0 && exists && (errno == EACCES || errno == EPERM)) return _replaceInPlace(access, errno);
    if (fd < 0)
    {
        _reason = SystemReason(errno);
        return "Cannot create a file beside ";
    }
    if (access == Access::ByName)
    {
        close(fd);
    }
    else if (!(_file = fdopen(fd, "wb")))
    {
        _reason = SystemReason(errno);
        close(fd);
        unlink(buffer.data());
        return "Cannot create a file beside ";
    }
    _temporaryPath = buffer.data();
    temporaries.paths.insert(_temporaryPath);
    return nullptr;
}

const char *OutputFile::_writeInPlace(Access access, const std::string &file)
{
    _target = file;
    _temporaryPath = _path;
    _inPlace = true;
    if (access == Access::Stream)
    {
        const int fd = OpenExisting(_path);
        if (fd < 0 || !(_file = fdopen(fd, "wb")))
        {
            _reason = SystemReason(errno);
            if (fd >= 0) close(fd);
            _temporaryPath.clear();
            return "Cannot write ";
        }
    }
    return nullptr;
}

const char *OutputFile::_replaceInPlace(Access access, int reason)
{
    // Once per file: the check before the work and the writer after it both come here.
    static std::mutex mutex;
    static std::set<std::string> *warned = new std::set<std::string>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (warned->insert(_target).second)
            VELMORA_WARN(_path, " cannot be replaced (", SystemReason(reason),
                         "): it is written in place, and a failed write leaves it incomplete");
    }
    return _writeInPlace(access, _target);
}

OutputFile::~OutputFile()
{
    if (!_committed) _discard();
}

void OutputFile::_discard()
{
    if (_file) std::fclose(_file);
    _file = nullptr;
    if (_temporaryPath.empty() || _inPlace) return;
    Temporaries &temporaries = LiveTemporaries();
    std::lock_guard<std::mutex> lock(temporaries.mutex);
    unlink(_temporaryPath.c_str());
    temporaries.paths.erase(_temporaryPath);
}

void OutputFile::_warnFailure(int error) const
{
    if (error) VELMORA_WARN("Failed to write ", _path, ": ", SystemReason(error));
}

void OutputFile::_commit()
{
    const TargetKeeps keeps = _inPlace ? TargetKeeps() : TargetStatus(_target);
    int error = 0;
    if (_file)
    {
        // Flushing and closing is where a full disk often shows.
        if (std::fflush(_file) != 0 || std::ferror(_file)) error = errno ? errno : EIO;
        if (!_inPlace && !error) error = TakeOver(fileno(_file), keeps);
        if (std::fclose(_file) != 0 && !error) error = errno ? errno : EIO;
        _file = nullptr;
    }
    else if (!_inPlace)
    {
        // Through a descriptor, so that a name swapped for a link does not pass the change to another file.
        const int fd = open(_temporaryPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        error = fd < 0 ? errno : TakeOver(fd, keeps);
        if (fd >= 0) close(fd);
    }

    if (!error && _inPlace)
    {
        _committed = true;
        return;
    }
    if (!error)
    {
        Temporaries &temporaries = LiveTemporaries();
        std::lock_guard<std::mutex> lock(temporaries.mutex);
        if (temporaries.removed)
            error = ECANCELED;
        else if (std::rename(_temporaryPath.c_str(), _target.c_str()) != 0)
            error = errno;
        else
        {
            temporaries.paths.erase(_temporaryPath);
            _committed = true;
            return;
        }
    }
    _discard();
    VELMORA_THROW("Failed to write ", _path, ": ", SystemReason(error));
}

void OutputFile::RemoveTemporaries()
{
    Temporaries &temporaries = LiveTemporaries();
    std::lock_guard<std::mutex> lock(temporaries.mutex);
    temporaries.removed = true;
    for (const std::string &path : temporaries.paths) unlink(path.c_str());
    temporaries.paths.clear();
}
} // namespace Velmora
