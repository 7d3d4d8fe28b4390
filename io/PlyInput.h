// The buffered source of a PLY file opened for reading: the header and text records as lines, binary
// records as runs of bytes, with the line number and byte offset that messages name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace Velmora
{
// Reads a C file handle (not owned) in large chunks; the handle's own position runs ahead of what has been
// taken, so nothing else may read it. Lines end at a line feed, or at a carriage return that no line feed
// follows; a carriage return just before a line feed stays in the line.
class PlyInput
{
  public:
    explicit PlyInput(FILE *fp);

    // The next line, [begin, end) without its terminator; false when no byte is left. The bytes stay valid
    // until the next call, and the byte just past end is never part of a number (a terminator or a NUL).
    bool line(const char *&begin, const char *&end);

    // The next size bytes, or null (nothing taken) when the file ends first. Valid until the next call.
    const unsigned char *take(size_t size)
    {
        if (_end - _pos < size && !_fill(size)) return nullptr;
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(_buffer.data() + _pos);
        _pos += size;
        return bytes;
    }

    // Byte offset in the file of the next byte, and the number of lines taken so far.
    uint64_t offset() const { return _base + _pos; }
    uint64_t lines() const { return _lines; }
    // Bytes from the offset to the end of what could be read, once take has failed.
    size_t available() const { return _end - _pos; }

  private:
    // Makes at least need bytes from _pos available, growing the buffer for long lines; false when the file
    // ends (or fails) first.
    bool _fill(size_t need);

    FILE *_fp;
    std::vector<char> _buffer; // one byte more than the chunks read, for the NUL behind the data
    size_t _pos = 0;
    size_t _end = 0;
    uint64_t _base = 0; // file offset of _buffer[0]
    uint64_t _lines = 0;
    bool _eof = false;
};
} // namespace Velmora
