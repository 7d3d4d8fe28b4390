// Bodies of the sample file streams; included at the end of SampleStreams.h.

#include "core/Exceptions.h"

#include <cmath>
#include <sstream>

namespace Velmora
{
// --- Text samples ---

template <typename Factory>
ASCIIInputDataStream<Factory>::ASCIIInputDataStream(const char *fileName, const Factory &factory)
    : _factory(factory), _fp(std::fopen(fileName, "r")), _fileName(fileName), _words(_fp), _values(factory.valueCount())
{
    if (!_fp) VELMORA_THROW("Failed to open file for reading: ", fileName);
    // A record of no values would never move through the file.
    _ended = _values.empty();
}

template <typename Factory> ASCIIInputDataStream<Factory>::~ASCIIInputDataStream() { std::fclose(_fp); }

template <typename Factory> void ASCIIInputDataStream<Factory>::reset()
{
    std::fseek(_fp, 0, SEEK_SET);
    _words.restart();
    _recordsRead = 0;
    _ended = _values.empty();
    _line = _lineWords = _lines = 0;
    _lineWidth = 0;
}

template <typename Factory> void ASCIIInputDataStream<Factory>::_countWord(uint64_t line)
{
    if (line == _line)
    {
        _lineWords++;
        return;
    }
    if (_lineWords > 0 && _lineWidth >= 0)
    {
        const int64_t words = static_cast<int64_t>(_lineWords);
        _lineWidth = _lineWidth == 0 || _lineWidth == words ? words : -1;
    }
    _line = line;
    _lineWords = 1;
    _lines++;
}

template <typename Factory> void ASCIIInputDataStream<Factory>::_checkLineWidth()
{
    _countWord(_line + 1);
    _lines--;
    const uint64_t width = static_cast<uint64_t>(_lineWidth), count = _values.size();
    if (_lineWidth <= 0 || _lines < 2 || width % count == 0 || count % width == 0) return;
    VELMORA_THROW(_fileName, ": each of its ", _lines, " lines holds ", width,
                  " numbers, which is no whole number of records of ", count,
                  " numbers (nor is a record a whole number of lines): a sample holds 6 numbers (position, normal), "
                  "or 9 with --colors (position, normal, colour)");
}

template <typename Factory> bool ASCIIInputDataStream<Factory>::read(Data &data)
{
    if (_ended) return false;
    const size_t count = _values.size();
    uint64_t firstLine = 0;
    for (size_t i = 0; i < count; i++)
    {
        uint64_t line = 0;
        if (!_words.next(_word, line))
        {
            _ended = true;
            _checkLineWidth();
            if (i == 0) return false;
            VELMORA_THROW(_fileName, ", line ", firstLine, ": the file ends inside record ", _recordsRead + 1,
                          ", after ", i, " of its ", count, " numbers (", _recordsRead * count + i,
                          " numbers in all, not a whole number of records)");
        }
        if (i == 0) firstLine = line;
        _countWord(line);
        double value = 0;
        TextNumberProblem problem = ParseDecimalNumber(_word, value);
        // Normals, colours and values are floats, and positions reach the tree as floats: a number beyond the
        // float range is as unusable as one beyond a double.
        if (problem == TextNumberProblem::None && std::isinf(static_cast<float>(value)))
            problem = TextNumberProblem::OutOfRange;
        if (problem != TextNumberProblem::None)
        {
            _ended = true;
            VELMORA_THROW(_fileName, ", line ", line, ", record ", _recordsRead + 1, " value ", i + 1, " of ", count,
                          problem == TextNumberProblem::NotANumber ? ": Not a number: " : ": Number out of range: ",
                          PrintableWord(_word));
        }
        _values[i] = value;
    }
    _factory.fromNumbers(_values.data(), data);
    _recordsRead++;
    return true;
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
    const long start = std::ftell(_fp);
    const int c = std::getc(_fp);
    if (c == EOF)
    {
        _ended = true;
        return false;
    }
    std::ungetc(c, _fp);
    if (_factory.readBinary(_fp, data))
    {
        _recordsRead++;
        return true;
    }
    _ended = true;
    // The bytes of the cut record, when the file can tell its size.
    long size = -1;
    if (start >= 0 && std::fseek(_fp, 0, SEEK_END) == 0) size = std::ftell(_fp);
    if (size < start)
        VELMORA_THROW(_fileName, ": the file ends inside record ", _recordsRead + 1, ", which is not whole");
    const long recordBytes = _recordsRead > 0 ? start / static_cast<long>(_recordsRead) : 0;
    std::ostringstream whole;
    if (recordBytes > 0) whole << " of its " << recordBytes;
    VELMORA_THROW(_fileName, ", byte ", start, ": the file ends inside record ", _recordsRead + 1, ", after ",
                  size - start, whole.str(), " bytes (", size, " bytes in all, not a whole number of records)");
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
            SkipElementRecords(*ply, element);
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
        _vertexElement = e;
        _ply = std::move(ply);
        return;
    }
    VELMORA_THROW("Could not find data in ply file");
}

template <typename Factory> bool PLYInputDataStream<Factory>::read(Data &data)
{
    if (!_ply) return false;
    if (_pIdx >= _pCount)
    {
        if (!_endChecked)
        {
            // Once per stream: the later elements are read past, and nothing may follow them.
            for (size_t e = _vertexElement + 1; e < _ply->elements.size(); e++)
                SkipElementRecords(*_ply, _ply->elements[e]);
            _ply->check_end();
            _endChecked = true;
        }
        return false;
    }
    void *record;
    if constexpr (Factory::hasStaticLayout)
        record = &data;
    else
        record = _buffer.empty() ? nullptr : _buffer.data();
    char unused = 0;
    if (!record) record = &unused;
    ReadElementRecord(*_ply, record);
    if constexpr (!Factory::hasStaticLayout) _factory.fromBuffer(_buffer.data(), data);
    _pIdx++;
    return true;
}
} // namespace Velmora
