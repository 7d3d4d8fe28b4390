#include "app/Outputs.h"

#include "app/ProgramEntry.h"
#include "core/Exceptions.h"
#include "core/OutputFile.h"
#include "io/Ply.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora
{
// Declared for the checks below.
bool SameFile(const std::string &a, const std::string &b);
bool SameStream(const std::string &a, const std::string &b);

namespace
{
// One file that the run writes: the option that names it, the file as written and the ending of its temporary.
struct RunOutput
{
    const char *option;
    std::string file;
    const char *temporarySuffix;
};

std::string Text(const CmdLineParameter<char *> &option) { return option.value ? option.value : ""; }

// The file that the reader of an input opens: the PLY reader's name rule for the envelope and for samples that
// it reads (the extension "ply"), the name itself for the others.
std::string InputFile(const std::string &option, const std::string &name)
{
    const bool ply = option == "envelope" || (option == "in" && !strcasecmp(GetFileExtension(name).c_str(), "ply"));
    return ply ? PLY::ReadFileName(name) : name;
}

// The path of a name with its folder resolved; the name as given when even the folder does not exist. A link to
// nothing resolves to the file that writing it would create.
std::string ResolvedPath(std::string name)
{
    if (char *resolved = realpath(name.c_str(), nullptr))
    {
        std::string path = resolved;
        std::free(resolved);
        return path;
    }
    OutputFile::FollowLinks(name);
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    if (char *resolved = realpath(folder.c_str(), nullptr))
    {
        std::string path = std::string(resolved) + "/" + name.substr(slash == std::string::npos ? 0 : slash + 1);
        std::free(resolved);
        return path;
    }
    return name;
}

// The message with which an output's writer refuses a file it cannot create.
[[noreturn]] void ThrowCannotCreate(const RunOutput &output, const char *caller)
{
    const std::string option = output.option;
    if (option == "tree") VELMORA_THROW_FOR(caller, "Failed to open file for writing: ", output.file);
    if (option == "grid") VELMORA_THROW_FOR(caller, "Failed to open grid file for writing: ", output.file);
    VELMORA_THROW_FOR(caller, "Could not create ply file for writing: ", output.file);
}

// Refuses `output` when it is an input or one of the `earlier` outputs, or when its file cannot be written now.
void CheckOutput(const ProgramOptions &options, const RunOutput &output, const std::vector<RunOutput> &earlier,
                 const char *caller)
{
    const std::pair<const char *, const CmdLineParameter<char *> *> inputs[] = {
        {"in", &options.in}, {"envelope", &options.envelope}, {"xForm", &options.xForm}};
    for (const auto &input : inputs)
        if (input.second->set && SameFile(output.file, InputFile(input.first, Text(*input.second))))
            VELMORA_THROW_FOR(caller, "Output would overwrite an input: --", output.option, " ", output.file,
                              " is the file of --", input.first, " ", Text(*input.second));
    for (const RunOutput &other : earlier)
        if (SameFile(other.file, output.file) || SameStream(other.file, output.file))
            VELMORA_THROW_FOR(caller, "Two outputs name one file: --", other.option, " ", other.file, " and --",
                              output.option, " ", output.file);
    // Made and dropped: the file could be written now, and nothing is left of the check.
    if (!OutputFile(output.file, OutputFile::Access::ByName, output.temporarySuffix).created())
        ThrowCannotCreate(output, caller);
}
} // namespace

bool SameFile(const std::string &a, const std::string &b)
{
    if (a.empty() || b.empty()) return false;
    struct stat statusA, statusB;
    const bool existsA = stat(a.c_str(), &statusA) == 0, existsB = stat(b.c_str(), &statusB) == 0;
    if (existsA != existsB) return false;
    if (existsA)
    {
        auto inPlace = [](const struct stat &s) { return !S_ISREG(s.st_mode) && !S_ISDIR(s.st_mode); };
        return !inPlace(statusA) && !inPlace(statusB) && statusA.st_dev == statusB.st_dev &&
               statusA.st_ino == statusB.st_ino;
    }
    return ResolvedPath(a) == ResolvedPath(b);
}

bool SameStream(const std::string &a, const std::string &b)
{
    struct stat statusA, statusB, null;
    if (a.empty() || b.empty() || stat(a.c_str(), &statusA) != 0 || stat(b.c_str(), &statusB) != 0) return false;
    auto stream = [](const struct stat &s) { return !S_ISREG(s.st_mode) && !S_ISDIR(s.st_mode); };
    auto device = [](const struct stat &s) { return S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode); };
    if (!stream(statusA) || !stream(statusB)) return false;
    if (device(statusA) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && statusA.st_rdev == null.st_rdev)
        return false;
    if (device(statusA) || device(statusB))
        return (statusA.st_mode & S_IFMT) == (statusB.st_mode & S_IFMT) && statusA.st_rdev == statusB.st_rdev;
    return statusA.st_dev == statusB.st_dev && statusA.st_ino == statusB.st_ino;
}

void CheckOutputs(const ProgramOptions &options, const char *caller)
{
    OutputFailures failures;
    // In the order they are written.
    std::vector<RunOutput> outputs;
    if (options.tree.set) outputs.push_back({"tree", Text(options.tree), ""});
    if (options.grid.set) outputs.push_back({"grid", Text(options.grid), ""});
    if (options.out.set) failures.attempt([&] { outputs.push_back({"out", MeshFileName(Text(options.out)), ".ply"}); });
    for (size_t i = 0; i < outputs.size(); i++)
    {
        const std::vector<RunOutput> earlier(outputs.begin(), outputs.begin() + static_cast<ptrdiff_t>(i));
        failures.attempt([&] { CheckOutput(options, outputs[i], earlier, caller); });
    }
    failures.rethrow();
}

void OutputFailures::_keep(std::exception_ptr failure)
{
    if (_last)
    {
        std::cout.flush();
        std::cerr << ErrorReportText(_last) << std::endl;
    }
    _last = std::move(failure);
}

void OutputFailures::rethrow()
{
    if (!_last) return;
    std::exception_ptr last = std::move(_last);
    _last = nullptr;
    std::rethrow_exception(last);
}
} // namespace Velmora
