// Input streams of oriented samples, one record per read, through a vertex factory: text sample files,
// binary sample files and the "vertex" element of a PLY file. The record is the factory's value.
//
// A file that holds part of a record, or anything but records, is an Exception naming the file and where:
// the data is never taken as whole when it is not.
#pragma once

#include "core/DataStream.h"
#include "io/PlyFile.h"
#include "io/TextNumbers.h"
#include "io/VertexFactory.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Velmora
{
// Records in the factory's text form: one stream of decimal numbers (io/TextNumbers.h) separated by any
// white space, line breaks included, no header; a record takes the next numbers, one per value of its flat
// buffer. Every word must be a number and their count a whole number of records. A file of two or more lines
// that all hold the same count of numbers, where that count is no whole number of records and a record no
// whole number of lines, holds records of another kind (a forgotten or a wrong --colors) and is refused at its
// end, however its numbers add up.
template <typename Factory> struct ASCIIInputDataStream : public InputDataStream<typename Factory::VertexType>
{
    using Data = typename Factory::VertexType;
    using InputDataStream<Data>::read;

    // Opens the file in text mode; "Failed to open file for reading: " when it cannot be opened.
    ASCIIInputDataStream(const char *fileName, const Factory &factory);
    ~ASCIIInputDataStream() override;

    void reset() override;
    // False at the end of the file. A word that is not a number, or a file that ends inside a record, is an
    // Exception naming the file, the line and the record.
    bool read(Data &data) override;

  private:
    const Factory _factory;
    FILE *_fp;
    std::string _fileName;
    TextWordReader _words;
    std::string _word;
    std::vector<double> _values; // one record's numbers
    uint64_t _recordsRead = 0;
    bool _ended = false;
    // The numbers per line: the line of the last word, the words on it so far, the count of every finished
    // line while all agree (0 before the first, -1 once two differ) and the lines with words.
    uint64_t _line = 0, _lineWords = 0, _lines = 0;
    int64_t _lineWidth = 0;

    void _countWord(uint64_t line);
    // At the end of the file: refuses lines whose width does not fit the records.
    void _checkLineWidth();
};

// Records in the factory's binary form, back to back, with no header and no count.
template <typename Factory> struct BinaryInputDataStream : public InputDataStream<typename Factory::VertexType>
{
    using Data = typename Factory::VertexType;
    using InputDataStream<Data>::read;

    // Opens the file in binary mode; "Failed to open file for reading: " when it cannot be opened.
    BinaryInputDataStream(const char *fileName, const Factory &factory);
    ~BinaryInputDataStream() override;

    void reset() override;
    // False at the end of the file. A file that ends inside a record is an Exception naming the file, the
    // record and its byte offset.
    bool read(Data &data) override;

  private:
    const Factory _factory;
    FILE *_fp;
    std::string _fileName;
    uint64_t _recordsRead = 0;
    bool _ended = false;
};

// The records of the "vertex" element of a PLY file. Elements before it are read past; the factory's
// properties are requested by name, and the others are read and dropped. Factories with a static layout
// read straight into the caller's record; the others go through a flat buffer.
template <typename Factory> struct PLYInputDataStream : public InputDataStream<typename Factory::VertexType>
{
    using Data = typename Factory::VertexType;
    using InputDataStream<Data>::read;

    // Opens the file through reset, so an unusable file fails here.
    PLYInputDataStream(const char *fileName, const Factory &factory);
    ~PLYInputDataStream() override = default;

    // Reopens the file and parses the header again. Errors: "Failed to open ply file for reading: " (after
    // a warning that says why), "Failed to get description for \"vertex\"", "Failed to validate properties
    // in file", "Could not find data in ply file". After a failed reset the stream yields nothing until a
    // reset succeeds.
    void reset() override;
    // The next of the declared vertices; false after the last. For a factory with run-time extra data the
    // record must already hold the factory's number of extra values. The first time the last vertex has
    // been read, the elements after it are read past and the body must end there (PlyFile::check_end).
    bool read(Data &data) override;

  private:
    const Factory _factory;
    std::string _fileName;
    std::unique_ptr<PlyFile> _ply;
    std::vector<std::string> _elementNames;
    std::vector<char> _buffer;
    uint64_t _pCount = 0;
    uint64_t _pIdx = 0;
    size_t _vertexElement = 0; // index of the element read
    bool _endChecked = false;
};
} // namespace Velmora

#include "io/SampleStreams.inl"
