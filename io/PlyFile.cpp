// The PLY file itself: opening it for reading (the header read whole, see PlyHeader.cpp) or writing, closing
// it with its write checked, and the check after the last declared record that nothing follows. The value
// forms, text words, header and records each live in a file of their own (PlyItems, PlyWords, PlyHeader,
// PlyRecords).

#include "io/PlyFile.h"

#include "core/Exceptions.h"
#include "core/OutputFile.h"
#include "io/Ply.h"
#include "io/PlyInput.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include <unistd.h>

namespace Velmora
{
namespace
{
// The name rule of the writer: ".ply" is appended unless the name already ends in it.
std::string PlyFileName(const std::string &fileName)
{
    const std::string extension = ".ply";
    if (fileName.size() >= extension.size() &&
        fileName.compare(fileName.size() - extension.size(), extension.size(), extension) == 0)
        return fileName;
    return fileName + extension;
}
} // namespace

// --- PlyFile ---

PlyFile::PlyFile() = default;

PlyFile::~PlyFile()
{
    if (file && _ownsFile) std::fclose(file);
}

void PlyFile::close()
{
    if (!file) return;
    const bool failed = std::fflush(file) != 0 || std::ferror(file) != 0;
    const bool closeFailed = _ownsFile && std::fclose(file) != 0;
    file = nullptr;
    if (failed || closeFailed) VELMORA_THROW("Failed to write file");
}

std::unique_ptr<PlyFile> PlyFile::open_for_writing(const std::string &fileName,
                                                   const std::vector<std::string> &elementNames, int fileType,
                                                   float &version, bool create)
{
    // A file prepared by the caller is opened under its own name.
    const std::string path = create ? PlyFileName(fileName) : fileName;
    FILE *fp = nullptr;
    if (create)
        fp = std::fopen(path.c_str(), "wb");
    else if (const int fd = OutputFile::OpenExisting(path); fd >= 0)
    {
        fp = fdopen(fd, "wb");
        if (!fp) ::close(fd);
    }
    if (!fp) return nullptr;
    std::unique_ptr<PlyFile> ply = open_for_writing(fp, elementNames, fileType, version);
    ply->_ownsFile = true;
    return ply;
}

std::unique_ptr<PlyFile> PlyFile::open_for_writing(FILE *fp, const std::vector<std::string> &elementNames, int fileType,
                                                   float &version)
{
    std::unique_ptr<PlyFile> ply(new PlyFile());
    ply->file = fp;
    ply->_ownsFile = false;
    ply->fileType = fileType == PlyFileType::Native ? PlyFileType::BinaryLittleEndian : fileType;
    ply->version = 1.f;
    for (const std::string &name : elementNames)
    {
        PlyElementDesc element;
        element.name = name;
        ply->elements.push_back(element);
    }
    version = ply->version;
    return ply;
}

std::unique_ptr<PlyFile> PlyFile::open_for_reading(const std::string &fileName, std::vector<std::string> &elementNames,
                                                   int &fileType, float &version)
{
    // "scan.PLY" names its own file: the extension is compared without regard to case.
    const std::string path = PLY::ReadFileName(fileName);
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp)
    {
        VELMORA_WARN("Cannot open ", path, ": ", std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<PlyInput> input(new PlyInput(fp));
    std::vector<std::string> names;
    std::string problem;
    std::unique_ptr<PlyFile> ply = _read_header(*input, names, problem);
    if (!ply)
    {
        VELMORA_WARN("Malformed header in ", path, ", line ", problem);
        std::fclose(fp);
        return nullptr;
    }
    ply->file = fp;
    ply->_fileName = path;
    ply->_input = std::move(input);
    elementNames = names;
    fileType = ply->fileType;
    version = ply->version;
    return ply;
}

void PlyFile::check_end()
{
    if (!_input) VELMORA_THROW("File not open for reading");
    std::ostringstream declared;
    if (elements.empty())
        declared << "the header declares no element";
    else
        declared << "the header ends with " << elements.back().count << " records of element '" << elements.back().name
                 << "'";
    if (fileType == PlyFileType::Ascii)
    {
        const char *begin, *end;
        while (_input->line(begin, end))
            for (const char *p = begin; p < end; p++)
                if (*p != ' ' && *p != '\t' && *p != '\r')
                    VELMORA_THROW(_fileName, ", line ", _input->lines(), ": data after the last declared record (",
                                  declared.str(), ")");
        return;
    }
    const uint64_t offset = _input->offset();
    if (!_input->take(1)) return;
    constexpr size_t chunk = size_t(1) << 16;
    uint64_t extra = 1;
    while (_input->take(chunk)) extra += chunk;
    extra += _input->available();
    VELMORA_THROW(_fileName, ", byte ", offset, ": ", extra, " bytes after the last declared record (", declared.str(),
                  ")");
}
} // namespace Velmora
