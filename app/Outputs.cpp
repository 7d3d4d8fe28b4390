#include "app/Outputs.h"

#include "app/ProgramEntry.h"
#include "core/Exceptions.h"
#include "core/OutputFile.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace Velmora
{
// Declared for the checks below.
bool SameFile(const std::string &a, const std::string &b);

namespace
{
// One file that the run writes: the option that names it and the file as written.
struct RunOutput
{
    const char *option;
    std::string file;
};

std::string Text(const CmdLineParameter<char *> &option) { return option.value ? option.value : ""; }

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
        if (input.second->set && SameFile(output.file, Text(*input.second)))
            VELMORA_THROW_FOR(caller, "Output would overwrite an input: --", output.option, " ", output.file,
                              " is the file of --", input.first, " ", Text(*input.second));
    for (const RunOutput &other : earlier)
        if (SameFile(other.file, output.file))
            VELMORA_THROW_FOR(caller, "Two outputs name one file: --", other.option, " ", other.file, " and --",
                              output.option, " ", output.file);
    // Made and dropped: the file could be written now, and nothing is left of the check.
    if (!OutputFile(output.file, OutputFile::Access::ByName).created()) ThrowCannotCreate(output, caller);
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

void CheckOutputs(const ProgramOptions &options, const char *caller)
{
    OutputFailures failures;
    // In the order they are written.
    std::vector<RunOutput> outputs;
    if (options.tree.set) outputs.push_back({"tree", Text(options.tree)});
    if (options.grid.set) outputs.push_back({"grid", Text(options.grid)});
    if (options.out.set) failures.attempt([&] { outputs.push_back({"out", MeshFileName(Text(options.out))}); });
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
