#include "core/OutputFile.h"
#include "core/RegularGrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Velmora
{
namespace
{
// A fresh empty folder per case.
std::string MakeFolder(const std::string &name)
{
    const std::string folder = testing::TempDir() + "velmora_out_" + std::to_string(getpid()) + "_" + name;
    std::system(("rm -rf '" + folder + "'").c_str());
    mkdir(folder.c_str(), 0755);
    return folder;
}

std::vector<std::string> FolderEntries(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str()))
    {
        while (const dirent *entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// The third line of a report: its message.
std::string MessageOf(const std::function<void()> &body)
{
    try
    {
        body();
    }
    catch (const Exception &e)
    {
        const std::string text = e.what();
        const size_t line = text.rfind('\n');
        const std::string last = line == std::string::npos ? text : text.substr(line + 1);
        return last.substr(last.find_first_not_of(' '));
    }
    return "";
}

// Runs `body` in a child process and returns what it printed to the error stream, warnings included.
std::string InChild(const std::function<void()> &body)
{
    int errorPipe[2];
    if (pipe(errorPipe) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(errorPipe[1], STDERR_FILENO);
        body();
        std::fflush(stderr);
        _exit(0);
    }
    close(errorPipe[1]);
    std::string errors;
    char buffer[4096];
    for (ssize_t n; (n = read(errorPipe[0], buffer, sizeof(buffer))) > 0;) errors.append(buffer, n);
    close(errorPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) errors += "child ended badly";
    return errors;
}

// Writes "new" as a writer of the output's access does: through file(), or by opening the temporary itself.
void WriteNew(OutputFile &output)
{
    output.write(
        [&]
        {
            if (output.file())
                std::fputs("new", output.file());
            else if (const int fd = OutputFile::OpenExisting(output.temporaryPath()); fd >= 0)
            {
                if (write(fd, "new", 3) != 3) VELMORA_THROW("Failed to write new");
                close(fd);
            }
        });
}

// Writes "new" to `path` through an output file, by its stream or by the temporary's name.
void WriteNew(const std::string &path, OutputFile::Access access)
{
    OutputFile output(path, access);
    ASSERT_TRUE(output.created());
    WriteNew(output);
}

struct WriteCase
{
    const char *name;
    bool earlierFile;
    // What the writer does with the open temporary; it may throw.
    std::function<void(FILE *)> write;
    // The message of the exception that reaches the caller ("" for success), the end of the warning's last
    // line ("" for none) and the target's content afterwards.
    std::string message, warning, content;
};
} // namespace

TEST(OutputFile, ReplacesTheTargetOnlyWhenTheWholeFileWasWritten)
{
    const WriteCase cases[] = {
        {"new file", false, [](FILE *f) { std::fputs("new", f); }, "", "", "new"},
        {"replaced file", true, [](FILE *f) { std::fputs("new", f); }, "", "", "new"},
        {"writer fails without a system reason", true,
         [](FILE *f)
         {
             std::fputs("partial", f);
             VELMORA_THROW("Record 3 is bad");
         },
         "Record 3 is bad", "", "earlier"},
        {"writer fails on a full device", true,
         [](FILE *f)
         {
             std::fputs("partial", f);
             errno = ENOSPC;
             VELMORA_THROW("Failed to write item");
         },
         "Failed to write item", ": No space left on device", "earlier"},
        {"nothing written", true, [](FILE *) {}, "", "", ""},
    };
    for (const WriteCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = MakeFolder("cases");
        const std::string path = folder + "/out.bin";
        if (c.earlierFile)
        {
            WriteFile(path, "earlier");
            chmod(path.c_str(), 0640);
        }
        testing::internal::CaptureStderr();
        const std::string message = MessageOf(
            [&]
            {
                OutputFile output(path);
                ASSERT_TRUE(output.created());
                output.write([&] { c.write(output.file()); });
            });
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(message, c.message);
        if (c.warning.empty())
            EXPECT_EQ(warnings, "");
        else
            EXPECT_NE(warnings.find("Failed to write " + path + c.warning + "\n"), std::string::npos) << warnings;

        // Only the target is left, whole or as it was.
        EXPECT_EQ(FolderEntries(folder), std::vector<std::string>({"out.bin"}));
        EXPECT_EQ(ReadFile(path), c.content);
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        // An earlier file keeps its permissions; a new one has the process's usual ones, not the temporary's.
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(status.st_mode & 0777, c.earlierFile ? 0640u : (0666u & ~mask));
    }
}

TEST(OutputFile, TargetsThatCannotBeReplacedAreReportedWithTheSystemsReason)
{
    const std::string folder = MakeFolder("refused");
    const std::string readOnly = folder + "/read-only.bin";
    WriteFile(readOnly, "earlier");
    chmod(readOnly.c_str(), 0444);
    struct Case
    {
        const char *name;
        std::string path;
        std::string warning, reason;
    } cases[] = {
        {"missing folder", folder + "/absent/out.bin", "Cannot create a file beside ", "No such file or directory"},
        {"folder", folder, "Cannot create a file beside ", "Is a directory"},
        {"empty name", "", "Cannot create a file of an empty name", "No such file or directory"},
        {"read-only file", readOnly, "Cannot write ", "Permission denied"},
        // The temporary's name fits; the rename, after all the work, would fail.
        {"name longer than the folder allows", folder + "/" + std::string(NAME_MAX + 1, 'n'),
         "Cannot create a file beside ", "File name too long"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.path == readOnly && geteuid() == 0) continue; // the superuser may write it, as with a plain write
        for (const OutputFile::Access access : {OutputFile::Access::Stream, OutputFile::Access::ByName})
        {
            testing::internal::CaptureStderr();
            OutputFile output(c.path, access);
            const std::string warnings = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(output.created());
            EXPECT_EQ(output.reason(), c.reason);
            EXPECT_NE(warnings.find(c.warning + c.path + ": " + c.reason + "\n"), std::string::npos) << warnings;
        }
    }
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>({"read-only.bin"}));
    EXPECT_EQ(ReadFile(readOnly), "earlier");
}

TEST(OutputFile, AFailedRenameRemovesTheTemporary)
{
    const std::string folder = MakeFolder("rename");
    const std::string path = folder + "/out.bin";
    // The target turns into a folder while the file is written: the rename cannot replace it.
    const std::string message = MessageOf(
        [&]
        {
            OutputFile output(path);
            output.write(
                [&]
                {
                    std::fputs("data", output.file());
                    mkdir(path.c_str(), 0755);
                    WriteFile(path + "/keep", "x");
                });
        });
    EXPECT_EQ(message, "Failed to write " + path + ": Is a directory");
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>({"out.bin"}));
    EXPECT_EQ(FolderEntries(path), std::vector<std::string>({"keep"}));
}

TEST(OutputFile, LinksAndDevicesAreWrittenThroughNotReplaced)
{
    struct Case
    {
        const char *name;
        // The links made in the folder, "name>text" each; the output is the first one. "real.bin" holds
        // "earlier" beforehand.
        std::vector<std::string> links;
        // The file that receives "new" ("" when the output is refused) and the warning of a refusal.
        std::string written, reason;
    } cases[] = {
        {"link to a file", {"link.bin>real.bin"}, "real.bin", ""},
        {"link to a file by its full path", {"link.bin>@/real.bin"}, "real.bin", ""},
        {"link to nothing", {"link.bin>new.bin"}, "new.bin", ""},
        {"link to nothing by its full path", {"link.bin>@/new.bin"}, "new.bin", ""},
        {"link to nothing in a folder", {"link.bin>sub/new.bin"}, "sub/new.bin", ""},
        {"link to a link to nothing, relative to its own folder", {"link.bin>sub/next", "sub/next>new.bin"},
         "sub/new.bin", ""},
        {"link to nothing in a missing folder", {"link.bin>absent/new.bin"}, "", "No such file or directory"},
        {"links that name each other", {"link.bin>other", "other>link.bin"}, "", "Too many levels of symbolic links"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = MakeFolder("links");
        mkdir((folder + "/sub").c_str(), 0755);
        WriteFile(folder + "/real.bin", "earlier");
        for (const std::string &link : c.links)
        {
            const size_t split = link.find('>');
            std::string text = link.substr(split + 1);
            if (text[0] == '@') text = folder + text.substr(1);
            ASSERT_EQ(symlink(text.c_str(), (folder + "/" + link.substr(0, split)).c_str()), 0);
        }
        const std::string path = folder + "/" + c.links[0].substr(0, c.links[0].find('>'));
        testing::internal::CaptureStderr();
        {
            OutputFile output(path);
            EXPECT_EQ(output.created(), c.reason.empty());
            if (output.created()) output.write([&] { std::fputs("new", output.file()); });
        }
        const std::string warnings = testing::internal::GetCapturedStderr();
        if (c.reason.empty())
            EXPECT_EQ(warnings, "");
        else
            EXPECT_NE(warnings.find("Cannot create a file beside " + path + ": " + c.reason + "\n"),
                      std::string::npos)
                << warnings;
        // Every link stays a link; only the file it names changes.
        for (const std::string &link : c.links)
        {
            struct stat status;
            ASSERT_EQ(lstat((folder + "/" + link.substr(0, link.find('>'))).c_str(), &status), 0);
            EXPECT_TRUE(S_ISLNK(status.st_mode)) << link;
        }
        EXPECT_EQ(ReadFile(folder + "/real.bin"), c.written == "real.bin" ? "new" : "earlier");
        if (!c.written.empty())
        {
            EXPECT_EQ(ReadFile(folder + "/" + c.written), "new");
        }
        std::vector<std::string> entries;
        for (const std::string &name : FolderEntries(folder))
            if (name != "sub") entries.push_back(name);
        for (const std::string &name : FolderEntries(folder + "/sub")) entries.push_back("sub/" + name);
        std::vector<std::string> expected = {"real.bin"};
        for (const std::string &link : c.links) expected.push_back(link.substr(0, link.find('>')));
        if (!c.written.empty() && c.written != "real.bin") expected.push_back(c.written);
        std::sort(entries.begin(), entries.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries, expected);
    }

    // A device stays the device.
    {
        OutputFile output("/dev/null");
        ASSERT_TRUE(output.created());
        output.write([&] { std::fputs("gone", output.file()); });
    }
    struct stat status;
    ASSERT_EQ(stat("/dev/null", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
}

// Another user of a shared folder replaces the temporary with a link while it is written: the file the link names
// is not written, and the link is not renamed over the target.
TEST(OutputFile, ATemporarySwappedForALinkIsNeitherFollowedNorRenamed)
{
    for (const OutputFile::Access access : {OutputFile::Access::Stream, OutputFile::Access::ByName})
    {
        SCOPED_TRACE(access == OutputFile::Access::Stream ? "stream" : "by name");
        const std::string folder = MakeFolder("swapped");
        const std::string path = folder + "/out.bin", precious = folder + "/precious";
        WriteFile(path, "earlier");
        WriteFile(precious, "precious data");
        std::string temporary;
        const std::string message = MessageOf(
            [&]
            {
                OutputFile output(path, access);
                ASSERT_TRUE(output.created());
                temporary = output.temporaryPath();
                output.write(
                    [&]
                    {
                        if (output.file()) std::fputs("new", output.file());
                        ASSERT_EQ(unlink(temporary.c_str()), 0);
                        ASSERT_EQ(symlink(precious.c_str(), temporary.c_str()), 0);
                        if (output.file()) std::fputs(" mesh", output.file());
                    });
            });
        EXPECT_EQ(message, "Failed to write " + path + ": its temporary file " + temporary +
                               " was replaced by another file");
        EXPECT_EQ(ReadFile(precious), "precious data");
        EXPECT_EQ(ReadFile(path), "earlier");
        struct stat status;
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // The link is not the program's: it stays.
        ASSERT_EQ(lstat(temporary.c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode));
    }
}

// What a plain write keeps of an earlier file: its extended attributes, its access control list and its other
// links.
TEST(OutputFile, AnEarlierFileKeepsItsAttributesAndLinks)
{
    // An access control list in the system's form: the owner rw, user 65534 r, the group r, mask r, others none.
    const unsigned char list[] = {2, 0, 0, 0,                              // version
                                  1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,       // owner
                                  2, 0, 4, 0, 0xfe, 0xff, 0, 0,             // user 65534
                                  4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,       // group
                                  0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,    // mask
                                  0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};   // others
    const std::string acl(reinterpret_cast<const char *>(list), sizeof(list));
    const struct
    {
        const char *name;
        const char *attribute; // set on the earlier file, null for none
        std::string value;
        bool linked; // the earlier file has a second link
    } cases[] = {
        {"an extended attribute", "user.origin", "scan 7", false},
        {"an access control list", "system.posix_acl_access", acl, false},
        {"a second link", nullptr, "", true},
        {"a second link and an attribute", "user.origin", "scan 8", true},
    };
    for (const OutputFile::Access access : {OutputFile::Access::Stream, OutputFile::Access::ByName})
        for (const auto &c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (access == OutputFile::Access::Stream ? ", stream" : ", by name"));
            const std::string folder = MakeFolder("keeps");
            const std::string path = folder + "/out.bin", other = folder + "/other.bin";
            WriteFile(path, "a longer earlier file");
            chmod(path.c_str(), 0640);
            if (c.attribute && setxattr(path.c_str(), c.attribute, c.value.data(), c.value.size(), 0) != 0)
            {
                std::printf("%s: extended attributes not kept by this file system\n", c.name);
                continue;
            }
            if (c.linked)
            {
                ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
            }
            struct stat before;
            ASSERT_EQ(stat(path.c_str(), &before), 0);
            testing::internal::CaptureStderr();
            WriteNew(path, access);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(ReadFile(path), "new");
            struct stat after;
            ASSERT_EQ(stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
            if (c.attribute)
            {
                std::string value(256, '\0');
                const ssize_t size = getxattr(path.c_str(), c.attribute, &value[0], value.size());
                ASSERT_GE(size, 0) << std::strerror(errno);
                value.resize(static_cast<size_t>(size));
                EXPECT_EQ(value, c.value);
            }
            if (c.linked)
            {
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(ReadFile(other), "new");
            }
            EXPECT_EQ(FolderEntries(folder),
                      c.linked ? std::vector<std::string>({"other.bin", "out.bin"}) : std::vector<std::string>({"out.bin"}));
        }
}

// A run that ended without removing its temporaries (SIGKILL, a crash) leaves them beside the target: the next
// output of that target removes those of processes that no longer exist, and only those.
TEST(OutputFile, TemporariesOfEndedProcessesAreRemovedByTheNextOutputOfTheirTarget)
{
    const std::string folder = MakeFolder("stale");
    const std::string path = folder + "/out.bin";
    std::string owner; // ".out.bin.Velmora-<host>-", from a temporary of this process
    {
        OutputFile probe(path);
        ASSERT_TRUE(probe.created());
        const std::string name = probe.temporaryPath().substr(folder.size() + 1);
        owner = name.substr(0, name.rfind('-') + 1);
    }
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    const std::string dead = std::to_string(ended), alive = std::to_string(getppid());
    const struct
    {
        std::string name;
        bool removed;
    } files[] = {
        {owner + dead + ".AbC123", true},
        {owner + alive + ".AbC123", false},        // a process that runs
        {".other.bin" + owner.substr(8) + dead + ".AbC123", false}, // another target's
        {".out.bin.Velmora-elsewhere-" + dead + ".AbC123", false},  // another host's
        {owner + dead + ".AbC123.ply", false},     // another suffix
        {owner + dead + "x.AbC123", false},        // not a process id
    };
    for (const auto &file : files) WriteFile(folder + "/" + file.name, "part");
    testing::internal::CaptureStderr();
    {
        OutputFile output(path);
        ASSERT_TRUE(output.created());
        output.write([&] { std::fputs("new", output.file()); });
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    std::vector<std::string> expected = {"out.bin"};
    for (const auto &file : files)
    {
        SCOPED_TRACE(file.name);
        const bool reported = warnings.find("Removed " + folder + "/" + file.name +
                                            ", the temporary file of an ended run (process " + dead + ")\n") !=
                              std::string::npos;
        EXPECT_EQ(reported, file.removed) << warnings;
        if (!file.removed) expected.push_back(file.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FolderEntries(folder), expected);
}

// What cannot be replaced is written where it is, under the name as given: a FIFO, and what a descriptor reaches
// (a pipe or a socket, whose link's text is no path, or an open file, as the shell's redirection has opened it).
TEST(OutputFile, StreamsAndTheFilesOfDescriptorsAreWrittenInPlaceUnderTheirOwnNames)
{
    const std::string folder = MakeFolder("streams");
    int pipeEnds[2], sockets[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const std::string fifo = folder + "/fifo.ply", redirected = folder + "/so.ply";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // A reader is there, so that opening the FIFO to write does not wait.
    const int fifoReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifoReader, 0);
    WriteFile(redirected, "earlier");
    const int redirection = open(redirected.c_str(), O_WRONLY);
    ASSERT_GE(redirection, 0);
    struct stat before;
    ASSERT_EQ(stat(redirected.c_str(), &before), 0);
    const std::string descriptors = "/proc/" + std::to_string(getpid()) + "/fd/";

    const struct Case
    {
        const char *name;
        std::string path;
        int reader; // the end that receives what is written; -1 for the redirected file
    } cases[] = {
        {"a pipe through /dev/fd", "/dev/fd/" + std::to_string(pipeEnds[1]), pipeEnds[0]},
        {"a pipe through the process's descriptors", descriptors + std::to_string(pipeEnds[1]), pipeEnds[0]},
        {"a socket through /dev/fd", "/dev/fd/" + std::to_string(sockets[0]), sockets[1]},
        {"a FIFO", fifo, fifoReader},
        {"an open file through /dev/fd", "/dev/fd/" + std::to_string(redirection), -1},
    };
    for (const Case &c : cases)
        for (const OutputFile::Access access : {OutputFile::Access::Stream, OutputFile::Access::ByName})
        {
            SCOPED_TRACE(std::string(c.name) + (access == OutputFile::Access::Stream ? ", stream" : ", by name"));
            EXPECT_TRUE(OutputFile::WrittenInPlace(c.path));
            testing::internal::CaptureStderr();
            {
                OutputFile output(c.path, access);
                ASSERT_TRUE(output.created());
                EXPECT_EQ(output.temporaryPath(), c.path);
                WriteNew(output);
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            if (c.reader >= 0)
            {
                char received[16] = {};
                EXPECT_EQ(read(c.reader, received, sizeof(received)), 3);
                EXPECT_STREQ(received, "new");
            }
            else
            {
                EXPECT_EQ(ReadFile(redirected), "new");
                struct stat after;
                ASSERT_EQ(stat(redirected.c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino);
            }
        }
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>({"fifo.ply", "so.ply"}));
    for (const int fd : {pipeEnds[0], pipeEnds[1], sockets[0], sockets[1], fifoReader, redirection}) close(fd);

    // A file or a link to one is replaced; nothing to write in place is there for a missing name or a folder.
    ASSERT_EQ(symlink(redirected.c_str(), (folder + "/link.ply").c_str()), 0);
    for (const std::string &name : {redirected, folder + "/link.ply", folder + "/missing.ply", folder, std::string()})
        EXPECT_FALSE(OutputFile::WrittenInPlace(name)) << name;
}

// An earlier file that the user may write but that a rename cannot replace is found before any work: written in
// place, with a warning, where a plain write reaches it, else refused with the reason the rename would give.
TEST(OutputFile, AnEarlierFileThatARenameCannotReplaceIsWrittenInPlaceOrRefusedAtOnce)
{
    const bool superuser = geteuid() == 0;
    constexpr uid_t Nobody = 65534;
    enum class Outcome
    {
        Replaced,
        InPlace,
        Refused
    };
    const struct Case
    {
        const char *name;
        mode_t folderMode;
        bool usersFile; // else another user's (the superuser's, for a run as nobody)
        bool asNobody;  // the superuser's run drops to nobody
        bool mounted;   // the target has another file mounted over it
        Outcome outcome;
        const char *reason;
    } cases[] = {
        {"the user's file in a folder closed to the user", 0555, true, true, false, Outcome::InPlace,
         "Permission denied"},
        {"another user's 0666 file in a folder closed to the user", 0755, false, true, false, Outcome::InPlace,
         "Permission denied"},
        {"another user's 0666 file in a sticky folder", 01777, false, true, false, Outcome::Refused,
         "Operation not permitted"},
        {"the user's file in a sticky folder", 01777, true, true, false, Outcome::Replaced, ""},
        {"a file mounted over the target", 0755, true, false, true, Outcome::InPlace, "Device or resource busy"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!superuser && (!c.usersFile || c.mounted)) continue; // needs another user or a mount namespace
        const std::string folder = MakeFolder("unreplaceable");
        const std::string path = folder + "/out.bin", mountedFile = folder + "/mounted.bin";
        WriteFile(path, "earlier");
        WriteFile(mountedFile, "mounted");
        const uid_t user = superuser && c.asNobody ? Nobody : geteuid();
        if (c.usersFile)
        {
            ASSERT_EQ(chown(path.c_str(), user, user), 0);
        }
        chmod(path.c_str(), c.usersFile ? 0644 : 0666);
        chmod(folder.c_str(), c.folderMode);
        // Open through the run: a file replaced by a rename is no longer linked.
        const int earlier = open(path.c_str(), O_RDONLY);
        ASSERT_GE(earlier, 0);

        bool unshared = true;
        const std::string errors = InChild(
            [&]
            {
                if (c.mounted &&
                    (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     mount(mountedFile.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0))
                {
                    std::fprintf(stderr, "no mount namespace\n");
                    return;
                }
                if (superuser && c.asNobody && (setgid(Nobody) != 0 || setuid(Nobody) != 0)) _exit(1);
                for (const OutputFile::Access access : {OutputFile::Access::Stream, OutputFile::Access::ByName})
                {
                    OutputFile output(path, access);
                    std::fprintf(stderr, "created %d\n", output.created());
                    if (output.created()) WriteNew(output);
                }
            });
        if (errors.find("no mount namespace") != std::string::npos)
        {
            unshared = false;
            std::printf("[  SKIPPED ] %s: no mount namespace here\n", c.name);
        }
        chmod(folder.c_str(), 0755);
        struct stat after;
        ASSERT_EQ(fstat(earlier, &after), 0);
        close(earlier);
        if (!unshared) continue;

        const bool created = c.outcome != Outcome::Refused;
        EXPECT_EQ(errors.find(created ? "created 0" : "created 1"), std::string::npos) << errors;
        const std::string warning = path + " cannot be replaced (" + c.reason +
                                    "): it is written in place, and a failed write leaves it incomplete\n";
        const size_t warned = errors.find(warning);
        if (c.outcome == Outcome::InPlace)
        {
            // Once, though two outputs of the name were made.
            EXPECT_NE(warned, std::string::npos) << errors;
            EXPECT_EQ(errors.find(warning, warned + 1), std::string::npos) << errors;
        }
        else
        {
            EXPECT_EQ(warned, std::string::npos) << errors;
        }
        if (c.outcome == Outcome::Refused)
        {
            EXPECT_NE(errors.find("Cannot write " + path + ": " + c.reason + "\n"), std::string::npos) << errors;
        }

        // In place, the mounted file received what was written; the file below the mount is as it was.
        const std::string written = c.mounted ? mountedFile : path;
        EXPECT_EQ(ReadFile(written), created ? "new" : (c.mounted ? "mounted" : "earlier"));
        if (c.mounted)
        {
            EXPECT_EQ(ReadFile(path), "earlier");
        }
        EXPECT_EQ(after.st_nlink == 0, c.outcome == Outcome::Replaced);
        EXPECT_EQ(FolderEntries(folder), std::vector<std::string>({"mounted.bin", "out.bin"}));
    }
}

// Replacing a file keeps its owner and group, as a plain write would: the superuser writing over another user's
// file leaves it that user's.
TEST(OutputFile, AnEarlierFileKeepsItsOwnerAndGroup)
{
    if (geteuid() != 0) GTEST_SKIP() << "only the superuser can make a file of another user";
    constexpr uid_t Other = 65534;
    for (const OutputFile::Access access : {OutputFile::Access::Stream, OutputFile::Access::ByName})
    {
        SCOPED_TRACE(access == OutputFile::Access::Stream ? "stream" : "by name");
        const std::string folder = MakeFolder("owner");
        const std::string path = folder + "/out.bin";
        WriteFile(path, "earlier");
        ASSERT_EQ(chown(path.c_str(), Other, Other), 0);
        chmod(path.c_str(), 0640);
        WriteNew(path, access);
        EXPECT_EQ(ReadFile(path), "new");
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, Other);
        EXPECT_EQ(status.st_gid, static_cast<gid_t>(Other));
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(FolderEntries(folder), std::vector<std::string>({"out.bin"}));
    }
}

// In a child process: a real writer hits the file-size limit in the middle of a file, as on a full disk.
TEST(OutputFile, AWriterStoppedByTheSystemKeepsTheEarlierFile)
{
    const std::string folder = MakeFolder("limit");
    const std::string path = folder + "/values.grid";
    WriteFile(path, "earlier grid");
    const std::string errors = InChild(
        [&]
        {
            std::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {1 << 16, 1 << 16};
            setrlimit(RLIMIT_FSIZE, &limit);
            const unsigned int res[3] = {64, 64, 64};
            std::vector<float> values(64 * 64 * 64, 1.f);
            const std::string message =
                MessageOf([&] { RegularGrid<float, 3>::Write(path, res, values.data(), XForm<float, 4>::Identity()); });
            std::fprintf(stderr, "message: %s\n", message.c_str());
        });
    ASSERT_EQ(errors.find("child ended badly"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Failed to write " + path + ": File too large\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("message: Failed to write grid file: " + path + "\n"), std::string::npos) << errors;
    EXPECT_EQ(ReadFile(path), "earlier grid");
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>({"values.grid"}));
}

// A process that ends at once (the memory limit) first removes what it was writing; nothing is renamed after.
TEST(OutputFile, RemovedTemporariesAreNeitherRenamedNorCreatedAgain)
{
    const std::string folder = MakeFolder("ending");
    const std::string path = folder + "/out.bin";
    const pid_t pid = fork();
    if (pid == 0)
    {
        OutputFile output(path);
        std::fputs("data", output.file());
        OutputFile::RemoveTemporaries();
        const bool gone = FolderEntries(folder).empty();
        const std::string message = MessageOf([&] { output.write([] {}); });
        const bool refused = message == "Failed to write " + path + ": Operation canceled";
        const bool noNew = !OutputFile(folder + "/other.bin").created();
        _exit(gone && refused && noNew ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>());
}
} // namespace Velmora
