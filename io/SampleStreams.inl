// Bodies of the sample file streams; included at the end of SampleStreams.h.

#include "core/Exceptions.h"

#include <cctype>

namespace Velmora
{
namespace _SampleStreams
{
// Skips white space; false when the file ends first. The next character is left unread.
inline bool SkipSpace(FILE *fp)
{
    int c;
    while ((c = std::getc(fp)) != EOF && std::isspace(c))
    {
    }
    if (c == EOF) return false;
    std::ungetc(c, fp);
    return true;
}

// The line of the first non-blank character at or after the current position of a text file, or of the
// last one before it when only blanks follow; 0 when the position cannot be told. Moves the file.
inline uint64_t LineAtPosition(FILE *fp)
{
    const long position = std::ftell(fp);
    if (position < 0 || std::fseek(fp, 0, SEEK_SET) != 0) return 0;
    uint64_t line = 1, lastLine = 1;
    int c;
    for (long i = 0; i < position && (c = std::getc(fp)) != EOF; i++)
    {
        if (c == '\n')
            line++;
        else if (!std::isspace(c))
            lastLine = line;
    }
    while ((c = std::getc(fp)) != EOF && std::isspace(c))
        if (c == '\n') line++;
    return c == EOF ? lastLine : line;
}
} // namespace _SampleStreams

// --- Text samples ---

template <typename Factory>
ASCIIInputDataStream<Factory>::ASCIIInputDataStream(const char *fileName, const Factory &factory)
    : _factory(factory), _fp(std::fopen(fileName, "r")), _fileName(fileName)
{
    if (!_fp) VELMORA_THROW("Failed to open file for reading: ", fileName);
    // A record of no values would never move through the file.
    _ended = _factory.bufferSize() == 0;
}

template <typename Factory> ASCIIInputDataStream<Factory>::~ASCIIInputDataStream() { std::fclose(_fp); }

template <typename Factory> void ASCIIInputDataStream<Factory>::reset()
{
    std::fseek(_fp, 0, SEEK_SET);
    _recordsRead = 0;
    _ended = _factory.bufferSize() == 0;
}

template <typename Factory> bool ASCIIInputDataStream<Factory>::read(Data &data)
{
    if (_ended) return false;
    // Blanks alone at the end are the end of the data; anything else must be a whole record.
    if (!_SampleStreams::SkipSpace(_fp))
    {
        _ended = true;
        return false;
    }
    if (_factory.readASCII(_fp, data))
    {
        _recordsRead++;
        return true;
    }
    _ended = true;
    if (!_warned)
    {
        _warned = true;
        const uint64_t line = _SampleStreams::LineAtPosition(_fp);
        VELMORA_WARN("Stopped reading ", _fileName, " at record ", _recordsRead + 1, ", line ", line,
                     ": not a whole record of numbers");
    }
    return false;
}

// --- Binary samples ---

template <typename Factory>
BinaryInputDataStream<Factory>::BinaryInputDataStream(const char *fileName, const Factory &factory)
    : _factory(factory), _fp(std::fopen(fileName, "rb")), _fileName(fileName)
{
    if (!_fp) VELMORA_THROW("Failed to open file for reading: ", fileName);
    // A record of no values would never move through the file.
    _ended = _factory.bufferSize() == 0;
}

template <typename Factory> BinaryInputDataStream<Factory>::~BinaryInputDataStream() { std::fclose(_fp); }

template <typename Factory> void BinaryInputDataStream<Factory>::reset()
{
    std::fseek(_fp, 0, SEEK_SET);
    _recordsRead = 0;
    _ended = _factory.bufferSize() == 0;
}

template <typename Factory> bool BinaryInputDataStream<Factory>::read(Data &data)
{
    if (_ended) return false;
    const int c = std::getc(_fp);
    if (c == EOF)
    {
        _ended = true;
        return false;
    }
    std::ungetc(c, _fp);
    if (!_factory.readBinary(_fp, data))
    {
        _ended = true;
        if (!_warned)
            VELMORA_WARN("Stopped reading ", _fileName, " at record ", _recordsRead + 1, ": the file ends inside it");
        _warned = true;
        return false;
    }
    _recordsRead++;
    return true;
}

// --- PLY samples ---

template <typename Factory>
PLYInputDataStream<Factory>::PLYInputDataStream(const char *fileName, const Factory &factory)
    : _factory(factory), _fileName(fileName), _buffer(factory.bufferSize())
{
    reset();
}

template <typename Factory> void PLYInputDataStream<Factory>::reset()
{
    _ply.reset();
    _pCount = _pIdx = 0;

    int fileType = 0;
    float version = 0;
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_reading(_fileName, _elementNames, fileType, version);
    if (!ply) VELMORA_THROW("Failed to open ply file for reading: ", _fileName);

    for (size_t e = 0; e < ply->elements.size(); e++)
    {
        PlyElementDesc &element = ply->elements[e];
        if (element.name != "vertex")
        {
            // An element before the vertices: its records are read and dropped (nothing is requested, so
            // nothing is stored), so the vertex records are read from where they are.
            ply->currentElement = &element;
            const bool ascii = ply->fileType == PlyFileType::Ascii;
            if (element.properties.empty()) continue; // such records take no bytes and no lines
            char unused = 0;
            for (uint64_t i = 0; i < element.count; i++)
                ascii ? ply->_ascii_get_element(&unused) : ply->_binary_get_element(&unused);
            continue;
        }

        uint64_t count = 0;
        if (ply->get_element_description(element.name, count).empty())
            VELMORA_THROW("Failed to get description for \"", element.name, "\"");

        const unsigned int propertyCount = _factory.plyReadPropertyCount();
        std::unique_ptr<bool[]> found(new bool[propertyCount > 0 ? propertyCount : 1]);
        for (unsigned int i = 0; i < propertyCount; i++)
        {
            PlyPropertyDesc desc;
            if constexpr (Factory::hasStaticLayout)
                desc = _factory.plyStaticReadProperty(i);
            else
                desc = _factory.plyReadProperty(i);
            found[i] = ply->request_property(element.name, desc) != 0;
        }
        if (!_factory.plyValidReadProperties(found.get())) VELMORA_THROW("Failed to validate properties in file");

        _pCount = count;
        _ply = std::move(ply);
        return;
    }
    VELMORA_THROW("Could not find data in ply file");
}

template <typename Factory> bool PLYInputDataStream<Factory>::read(Data &data)
{
    if (!_ply || _pIdx >= _pCount) return false;
    void *record;
    if constexpr (Factory::hasStaticLayout)
        record = &data;
    else
        record = _buffer.empty() ? nullptr : _buffer.data();
    char unused = 0;
    if (!record) record = &unused;
    if (_ply->fileType == PlyFileType::Ascii)
        _ply->_ascii_get_element(record);
    else
        _ply->_binary_get_element(record);
    if constexpr (!Factory::hasStaticLayout) _factory.fromBuffer(_buffer.data(), data);
    _pIdx++;
    return true;
}
} // namespace Velmora
