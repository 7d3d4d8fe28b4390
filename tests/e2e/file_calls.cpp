// Preloaded into the program by the end-to-end tests, to watch and disturb its file calls:
// - FILE_CALLS_LOG names a file to which "fsync <path>" and "rename <from> <to>" lines are appended, in the order
//   of the calls (the path of a descriptor as the system names it);
// - FILE_CALLS_SWAP names a file: a hidden file that the program opens again without creating it (a temporary
//   it made) is first replaced by a link to that file, as another user of a shared folder could replace it.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
template <typename Function> Function Next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void Log(const std::string &line)
{
    const char *log = std::getenv("FILE_CALLS_LOG");
    if (!log || !*log) return;
    static int (*const realOpen)(const char *, int, ...) = Next<int (*)(const char *, int, ...)>("open");
    const int saved = errno;
    const int fd = realOpen(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        const std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) < 0) errno = saved;
        close(fd);
    }
    errno = saved;
}

std::string DescriptorPath(int fd)
{
    char path[4096];
    const ssize_t size = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path) - 1);
    return size < 0 ? std::string("?") : std::string(path, static_cast<size_t>(size));
}

// Replaces an existing hidden file that is opened without being created by a link to FILE_CALLS_SWAP.
void Swap(const char *path, int flags)
{
    const char *target = std::getenv("FILE_CALLS_SWAP");
    if (!target || !*target || (flags & O_CREAT) != 0) return;
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    struct stat status;
    if (name[0] != '.' || name[1] == '\0' || name[1] == '.' || lstat(path, &status) != 0 ||
        !S_ISREG(status.st_mode))
        return;
    const int saved = errno;
    if (unlink(path) == 0 && symlink(target, path) == 0) Log(std::string("swapped ") + path);
    errno = saved;
}

mode_t ModeOf(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

int Open(const char *symbol, const char *path, int flags, mode_t mode)
{
    Swap(path, flags);
    return Next<int (*)(const char *, int, ...)>(symbol)(path, flags, mode);
}
} // namespace

extern "C"
{
int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return Open("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return Open("open64", path, flags, mode);
}

FILE *fopen(const char *path, const char *mode)
{
    Swap(path, 0);
    static FILE *(*const real)(const char *, const char *) = Next<FILE *(*)(const char *, const char *)>("fopen");
    return real(path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    Swap(path, 0);
    static FILE *(*const real)(const char *, const char *) = Next<FILE *(*)(const char *, const char *)>("fopen64");
    return real(path, mode);
}

int fsync(int fd)
{
    Log("fsync " + DescriptorPath(fd));
    static int (*const real)(int) = Next<int (*)(int)>("fsync");
    return real(fd);
}

int rename(const char *from, const char *to)
{
    Log(std::string("rename ") + from + " " + to);
    static int (*const real)(const char *, const char *) = Next<int (*)(const char *, const char *)>("rename");
    return real(from, to);
}
}
