#include "core/OutputFile.h"

#include <cctype>
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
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

// The folder part of a path with its slash, "./" for a name alone.
std::string FolderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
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
    nlink_t links;
};

TargetKeeps TargetStatus(const std::string &path)
{
    struct stat target;
    if (stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode))
        return {static_cast<mode_t>(target.st_mode & 07777), true, target.st_uid, target.st_gid, target.st_nlink};
    return {NewFileMode(), false, 0, 0, 0};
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

// The names of the extended attributes of `path` (following links) or of the open file `fd`; empty when it has
// none or the system keeps none.
std::vector<std::string> AttributeNames(const std::string &path, int fd = -1)
{
    std::vector<char> list;
    for (;;)
    {
        const ssize_t size = fd >= 0 ? flistxattr(fd, nullptr, 0) : listxattr(path.c_str(), nullptr, 0);
        if (size <= 0) return {};
        list.resize(static_cast<size_t>(size));
        const ssize_t got = fd >= 0 ? flistxattr(fd, list.data(), list.size())
                                    : listxattr(path.c_str(), list.data(), list.size());
        if (got >= 0)
        {
            list.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) return {};
    }
    std::vector<std::string> names;
    for (size_t at = 0; at < list.size(); at += std::strlen(list.data() + at) + 1) names.emplace_back(list.data() + at);
    return names;
}

// What _replace returns for a temporary whose name leads to another file: no error of the system's.
constexpr int Replaced = -1;

constexpr const char *AccessControlList = "system.posix_acl_access";

// Gives the open temporary the extended attributes of the file it replaces, its access control list among
// them; one the temporary got from its folder and the earlier file lacks goes, as a plain write would not add
// it. Every attribute that cannot be kept is named in a warning.
void CopyAttributes(const std::string &from, int to, const std::string &shown)
{
    const std::vector<std::string> names = AttributeNames(from);
    std::vector<char> value;
    for (const std::string &name : names)
    {
        ssize_t size = getxattr(from.c_str(), name.c_str(), nullptr, 0);
        if (size >= 0)
        {
            value.resize(static_cast<size_t>(size) + 1);
            size = getxattr(from.c_str(), name.c_str(), value.data(), value.size());
        }
        if (size < 0 || fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0)
            VELMORA_WARN("The new ", shown, " does not keep the ",
                         name == AccessControlList ? "access control list " : "extended attribute ", name,
                         " of the file it replaces: ", SystemReason(errno));
    }
    for (const std::string &name : AttributeNames(std::string(), to))
        if (name == AccessControlList && std::find(names.begin(), names.end(), name) == names.end())
            fremovexattr(to, name.c_str());
}

// Writes the contents of the open file `fd` over the file `target`, which keeps its inode and so every link, its
// attributes and its owner. The room is taken first, so that a full disk stops the copy before the earlier
// contents are touched. 0 or the system's error.
int CopyInto(int fd, const std::string &target)
{
    struct stat source;
    if (fstat(fd, &source) != 0) return errno;
    const int out = open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) return errno;
    int error = 0;
    if (source.st_size > 0 && fallocate(out, 0, 0, source.st_size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        error = errno;
    std::vector<char> buffer(size_t(1) << 20);
    for (off_t at = 0; !error && at < source.st_size;)
    {
        const ssize_t got = pread(fd, buffer.data(), buffer.size(), at);
        if (got <= 0)
        {
            error = got < 0 ? errno : EIO;
            break;
        }
        for (ssize_t done = 0; !error && done < got;)
        {
            const ssize_t put = pwrite(out, buffer.data() + done, static_cast<size_t>(got - done), at + done);
            if (put < 0)
                error = errno;
            else
                done += put;
        }
        at += got;
    }
    if (!error && ftruncate(out, source.st_size) != 0) error = errno;
    if (!error && fsync(out) != 0 && errno != EINVAL) error = errno;
    if (close(out) != 0 && !error) error = errno;
    return error;
}

// Brings the entries of `path`'s folder to the disk, where the rename put the new file. The file is complete by
// then, so a failure is only a warning.
void SyncFolder(const std::string &path, const std::string &shown)
{
    const int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || (fsync(fd) != 0 && errno != EINVAL))
        VELMORA_WARN("Cannot bring the folder of ", shown, " to the disk: ", SystemReason(errno));
    if (fd >= 0) close(fd);
}

// This process's part of its temporaries' names: "Velmora-<host>-".
std::string OwnerLead()
{
    char host[256] = {};
    std::string name;
    if (gethostname(host, sizeof(host) - 1) == 0)
        for (const char *c = host; *c && *c != '.' && name.size() < 32; c++)
            if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '_') name += *c;
    return "Velmora-" + (name.empty() ? std::string("host") : name) + "-";
}

// Removes the temporaries in `folder` whose names begin with `lead` (the target's name and this host's owner
// part) and end in a process id, the random part and `suffix`, when that process no longer exists and the file
// is the user's own.
void RemoveStaleTemporaries(const std::string &folder, const std::string &lead, const std::string &suffix)
{
    constexpr size_t RandomPart = 7; // ".XXXXXX"
    std::vector<std::pair<std::string, long>> stale;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return;
    while (const dirent *entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.size() <= lead.size() + RandomPart + suffix.size() || name.compare(0, lead.size(), lead) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string id = name.substr(lead.size(), name.size() - lead.size() - suffix.size() - RandomPart);
        if (name[lead.size() + id.size()] != '.' || id.empty() || id.size() > 10 || id[0] == '0' ||
            id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long process = std::strtol(id.c_str(), nullptr, 10);
        if (process > INT_MAX || process == getpid() || kill(static_cast<pid_t>(process), 0) == 0 || errno != ESRCH)
            continue;
        stale.emplace_back(folder + name, process);
    }
    closedir(dir);
    for (const auto &file : stale)
    {
        struct stat status;
        if (lstat(file.first.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
            unlink(file.first.c_str()) == 0)
            VELMORA_WARN("Removed ", file.first, ", the temporary file of an ended run (process ", file.second, ")");
    }
}
} // namespace

std::string OutputFile::TemporaryFolder()
{
    const char *folder = std::getenv("TMPDIR");
    if (folder && *folder) return folder;
#ifdef P_tmpdir
    return P_tmpdir;
#else
    return "/tmp";
#endif
}

FILE *OutputFile::AnonymousTemporary()
{
    const std::string folder = TemporaryFolder();
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    {
        // A file system without unnamed files: a named one, removed at once.
        std::string pattern = folder + "/.Velmora-buffer.XXXXXX";
        fd = mkostemp(&pattern[0], O_CLOEXEC);
        if (fd >= 0) unlink(pattern.c_str());
    }
    if (fd < 0) return nullptr;
    FILE *file = fdopen(fd, "w+b");
    if (!file)
    {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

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
    const std::string folder = FolderOf(target);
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
    const std::string owner = OwnerLead() + std::to_string(getpid());
    // Room for the dot, the owner, the random part and the suffix within a file name's 255 bytes.
    const size_t room = 255 - std::min<size_t>(255, 1 + 1 + owner.size() + 7 + suffix.size());
    const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, room);
    RemoveStaleTemporaries(folder, "." + name + "." + OwnerLead(), suffix);
    const std::string pattern = folder + "." + name + "." + owner + ".XXXXXX" + suffix;
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');

    Temporaries &temporaries = LiveTemporaries();
    std::lock_guard<std::mutex> lock(temporaries.mutex);
    if (temporaries.removed)
    {
        _reason = "the process is ending";
        return "Cannot create a file beside ";
    }
    const int fd = mkostemps(buffer.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    // An earlier file that the user may write in a folder closed to the user: written in place, as the single
    // fallback.
    if (fd < 0 && exists && (errno == EACCES || errno == EPERM)) return _replaceInPlace(access, errno);
    struct stat created;
    if (fd < 0 || fstat(fd, &created) != 0)
    {
        _reason = SystemReason(errno);
        if (fd >= 0)
        {
            close(fd);
            unlink(buffer.data());
        }
        return "Cannot create a file beside ";
    }
    // The descriptor stays open until the rename: the writer's stream, or kept beside a writer that opens the
    // temporary by name.
    if (access == Access::Stream && !(_file = fdopen(fd, "wb")))
    {
        _reason = SystemReason(errno);
        close(fd);
        unlink(buffer.data());
        return "Cannot create a file beside ";
    }
    _descriptor = fd;
    _device = created.st_dev;
    _inode = created.st_ino;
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
    if (_file)
        std::fclose(_file);
    else if (_descriptor >= 0)
        close(_descriptor);
    _file = nullptr;
    _descriptor = -1;
    if (_temporaryPath.empty() || _inPlace) return;
    Temporaries &temporaries = LiveTemporaries();
    std::lock_guard<std::mutex> lock(temporaries.mutex);
    if (temporaries.paths.erase(_temporaryPath)) unlink(_temporaryPath.c_str());
}

void OutputFile::_warnFailure(int error) const
{
    if (error) VELMORA_WARN("Failed to write ", _path, ": ", SystemReason(error));
}

int OutputFile::_prepare(int fd)
{
    const TargetKeeps keeps = TargetStatus(_target);
    if (const int error = TakeOver(fd, keeps)) return error;
    if (keeps.exists) CopyAttributes(_target, fd, _path);
    // A file system that cannot sync this file (EINVAL) has nothing to bring to the disk.
    return fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
}

int OutputFile::_replace(int fd)
{
    // A temporary removed for an ending process, or whose name now leads to another file, is not renamed.
    struct stat named;
    if (LiveTemporaries().removed) return ECANCELED;
    if (lstat(_temporaryPath.c_str(), &named) != 0 || named.st_dev != _device || named.st_ino != _inode)
    {
        // The name is no longer the program's: it stays as it is.
        LiveTemporaries().paths.erase(_temporaryPath);
        return Replaced;
    }
    struct stat target;
    if (stat(_target.c_str(), &target) == 0 && S_ISREG(target.st_mode) && target.st_nlink > 1)
    {
        // Renaming would part this name from the target's other links: the target is overwritten instead.
        if (const int error = CopyInto(fd, _target)) return error;
        unlink(_temporaryPath.c_str());
    }
    else if (std::rename(_temporaryPath.c_str(), _target.c_str()) != 0)
        return errno;
    LiveTemporaries().paths.erase(_temporaryPath);
    return 0;
}

void OutputFile::_commit()
{
    int error = 0;
    // Flushing is where a full disk often shows.
    if (_file && (std::fflush(_file) != 0 || std::ferror(_file))) error = errno ? errno : EIO;
    if (_inPlace)
    {
        // An earlier regular file written in place reaches the disk before the run reports it written.
        struct stat status;
        if (_file && !error && fstat(fileno(_file), &status) == 0 && S_ISREG(status.st_mode) &&
            fsync(fileno(_file)) != 0 && errno != EINVAL)
            error = errno;
        if (_file && std::fclose(_file) != 0 && !error) error = errno ? errno : EIO;
        _file = nullptr;
        if (!error)
        {
            _committed = true;
            return;
        }
    }
    else
    {
        if (!error) error = _prepare(_descriptor);
        if (!error)
        {
            Temporaries &temporaries = LiveTemporaries();
            std::lock_guard<std::mutex> lock(temporaries.mutex);
            error = _replace(_descriptor);
        }
        if (!error)
        {
            // The contents are on the disk already: closing can lose nothing.
            _committed = true;
            if (_file)
                std::fclose(_file);
            else
                close(_descriptor);
            _file = nullptr;
            _descriptor = -1;
            SyncFolder(_target, _path);
            return;
        }
    }
    _discard();
    if (error == Replaced)
        VELMORA_THROW("Failed to write ", _path, ": its temporary file ", _temporaryPath,
                      " was replaced by another file");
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
