/*
 * Settles what a run needs around the reconstruction: thread-pool settings, the default point
 * weight, the mesh path, the extra data each sample carries, and the text of errors and timings.
 * The functions hold no state of their own; the first two write to the ThreadPool settings and to
 * the passed options, the others return a value. An unusable thread setting only warns, while an
 * unusable mesh name or PLY header throws.
 */
#include "app/ProgramEntry.h"

#include "core/MemoryUsage.h"
#include "core/ThreadPool.h"
#include "io/Ply.h"

#include <cstdio>
#include <memory>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace Velmora
{
void ApplyThreadPoolOptions(const ProgramOptions &options)
{
    // A value out of range changes nothing: the setting keeps what the pool holds.
    const int chunkSize = options.chunkSize.value;
    // Tested while still an int: cast first, a chunk size of -1 would become a huge size_t.
    if (chunkSize >= 1)
        ThreadPool::CurrentChunkSize = static_cast<size_t>(chunkSize);
    else
        VELMORA_WARN("Chunk size must be positive: ", chunkSize, ", keeping ", ThreadPool::CurrentChunkSize);

    const int schedule = options.schedule.value;
    // The names table supplies the upper bound, so its entries must stay in the order of the
    // enum's values; the current type is also used as an index into it.
    if (schedule >= 0 && schedule < static_cast<int>(ThreadPool::ScheduleNames.size()))
        ThreadPool::CurrentScheduleType = static_cast<ThreadPool::ScheduleType>(schedule);
    else
        VELMORA_WARN("Unknown schedule type: ", schedule, ", keeping ",
                     ThreadPool::ScheduleNames[ThreadPool::CurrentScheduleType]);

    const int parallel = options.parallel.value;
    if (parallel >= 0 && parallel < static_cast<int>(ThreadPool::ParallelNames.size()))
        ThreadPool::CurrentParallelType = static_cast<ThreadPool::ParallelType>(parallel);
    else
        VELMORA_WARN("Unknown parallel type: ", parallel, ", keeping ",
                     ThreadPool::ParallelNames[ThreadPool::CurrentParallelType]);
}

void ApplyPointWeightDefault(ProgramOptions &options)
{
    // Needs the final degree, so it belongs after parsing: degree 1 gives 2, degree 2 gives 4. A
    // weight that was given is kept, even 0.
    if (!options.pointWeight.set) options.pointWeight.value = 2.f * static_cast<float>(options.degree.value);
}

std::string GetFileExtension(const std::string &fileName)
{
    std::string last;
    size_t begin = 0;
    // For "a.ply" the pieces are "a" (0 to 1) and "ply" (2 to 5); `begin` then becomes 6, past the
    // size, and the loop ends. Empty pieces never replace `last`, so "a.ply." still gives "ply".
    while (begin <= fileName.size())
    {
        size_t end = fileName.find('.', begin);
        if (end == std::string::npos) end = fileName.size();
        if (end > begin) last = fileName.substr(begin, end - begin);
        begin = end + 1;
    }
    return last;
}

std::string MeshFileName(const std::string &name)
{
    // Comes first because back() below is undefined on an empty string.
    if (name.empty()) VELMORA_THROW("Mesh file name is empty");
    const std::string file = PLY::WriteFileName(name);
    auto isFolder = [](const std::string &path)
    {
        struct stat status;
        // A failed stat counts as "not a folder", since a new output file does not exist yet. A
        // link to a folder counts as one, because stat follows links.
        return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    };
    if (name.back() == '/' || isFolder(name) || isFolder(file)) VELMORA_THROW("Mesh file name names a folder: ", name);
    return file;
}

SampleKindChoice ChooseSampleKind(const std::string &inputFileName, bool colors, const char *caller)
{
    SampleKindChoice choice;
    if (strcasecmp(GetFileExtension(inputFileName).c_str(), "ply") != 0)
    {
        choice.kind = colors ? SampleKind::Color : SampleKind::None;
        return choice;
    }

    using namespace VertexFactory;
    using OrientedFactory = Factory<float, PositionFactory<float, 3>, NormalFactory<float, 3>>;
    const OrientedFactory factory(PositionFactory<float, 3>(DiskType::Float, true),
                                  NormalFactory<float, 3>(DiskType::Float, true));
    // One flag per property, initially false, positions before normals; the normals' check below
    // therefore starts after the positions' count.
    std::unique_ptr<bool[]> flags(new bool[factory.plyReadPropertyCount()]());
    std::vector<PlyPropertyDesc> extraProperties;
    uint64_t vertexCount = 0;
    PLY::ReadVertexHeader(inputFileName, factory, flags.get(), extraProperties, vertexCount);
    if (!factory.get<0>().plyValidReadProperties(flags.get()))
        VELMORA_THROW_FOR(caller, "Ply file does not contain positions");
    if (!factory.get<1>().plyValidReadProperties(flags.get() + factory.get<0>().plyReadPropertyCount()))
        VELMORA_THROW_FOR(caller, "Ply file does not contain normals");

    if (!extraProperties.empty())
    {
        // A property of a type that the mesh output cannot describe again is carried in the nearest wider type
        // it has, so that an optional attribute never stops a reconstruction. The file's records are still
        // read in the header's types: only the factory's description of the values changes.
        for (PlyPropertyDesc &property : extraProperties)
            if (!property.isList) property.externalType = CarriedPlyType(property.externalType);
        DynamicFactory<float> values(extraProperties);
        // Only list properties beyond position and normal: the samples carry nothing further.
        if (!values.properties().empty())
        {
            choice.kind = SampleKind::Values;
            choice.values.emplace(values);
        }
    }
    return choice;
}

std::string ErrorReportText(const std::exception_ptr &failure)
{
    try
    {
        // Rethrowing recovers the type for the handlers. bad_alloc must stand before
        // std::exception, its base, or its fixed text would never be used.
        std::rethrow_exception(failure);
    }
    catch (const Exception &e)
    {
        return e.what();
    }
    catch (const std::bad_alloc &)
    {
        return "[EXCEPTION] Out of memory";
    }
    catch (const std::exception &e)
    {
        return std::string("[EXCEPTION] ") + e.what();
    }
}

std::string PerformanceReport(const ProcessClock &start)
{
    // Read before any formatting, so that the report's own work is not timed.
    const ProcessClock now = ProcessClock::Now();
    char buffer[256];
    std::snprintf(buffer, sizeof(buffer), "Time (Wall/CPU): %.2f / %.2f\n", now.wallSeconds - start.wallSeconds,
                  now.cpuSeconds - start.cpuSeconds);
    // Copied out because the next snprintf reuses the buffer.
    std::string report = buffer;
    std::snprintf(buffer, sizeof(buffer), "Peak Memory (MB): %llu\n",
                  static_cast<unsigned long long>(MemoryUsage::PeakResidentBytes() >> 20));
    return report + buffer;
}
} // namespace Velmora
