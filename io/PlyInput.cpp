#include "io/PlyInput.h"

#include <algorithm>
#include <cstring>

namespace Velmora
{
namespace
{
constexpr size_t chunkBytes = size_t(1) << 16;
}

PlyInput::PlyInput(FILE *fp) : _fp(fp), _buffer(chunkBytes + 1, '\0') {}

bool PlyInput::_fill(size_t need)
{
    if (_end - _pos >= need) return true;
    if (_pos > 0)
    {
        std::memmove(_buffer.data(), _buffer.data() + _pos, _end - _pos);
        _base += _pos;
        _end -= _pos;
        _pos = 0;
    }
    if (need > _buffer.size() - 1) _buffer.resize(std::max(need, 2 * (_buffer.size() - 1)) + 1);
    while (_end < need && !_eof)
    {
        const size_t read = std::fread(_buffer.data() + _end, 1, _buffer.size() - 1 - _end, _fp);
        if (read == 0) _eof = true;
        _end += read;
    }
    _buffer[_end] = '\0';
    return _end >= need;
}

bool PlyInput::line(const char *&begin, const char *&end)
{
    // Offset from _pos up to which the line is known to hold no terminator.
    size_t scanned = 0;
    while (true)
    {
        const char *data = _buffer.data();
        const char *from = data + _pos + scanned, *to = data + _end;
        const char *lf = static_cast<const char *>(std::memchr(from, '\n', static_cast<size_t>(to - from)));
        const char *cr = static_cast<const char *>(std::memchr(from, '\r', static_cast<size_t>((lf ? lf : to) - from)));
        const char *stop = nullptr; // the terminator that ends the line
        if (cr && cr + 1 < to)
            stop = cr[1] == '\n' ? cr + 1 : cr;
        else if (cr && _eof)
            stop = cr;
        else if (!cr && lf)
            stop = lf;
        if (stop)
        {
            begin = data + _pos;
            end = stop;
            _pos = static_cast<size_t>(stop + 1 - data);
            _lines++;
            return true;
        }
        if (_eof)
        {
            if (_pos == _end) return false;
            begin = data + _pos;
            end = to;
            _pos = _end;
            _lines++;
            return true;
        }
        // A carriage return at the end of the buffer is looked at again once the next byte is in.
        scanned = static_cast<size_t>((cr ? cr : to) - (data + _pos));
        _fill(_end - _pos + 1);
    }
}
} // namespace Velmora
