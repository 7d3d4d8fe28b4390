// Records of PLY elements: reading one record (the fixed-size binary fast path and `_get_element`), writing
// them (`put_element`, `put_elements`) and the store of other elements. A record is read whole into the
// caller's record, or refused with its place and nothing of it kept.

#include "io/PlyFile.h"

#include "core/Exceptions.h"
#include "core/ThreadPool.h"
#include "io/FileItems.h"
#include "io/PlyFile.internal.h"
#include "io/PlyInput.h"

#include <cstdlib>
#include <cstring>

namespace Velmora
{
static_assert(sizeof(void *) == 8, "packed blocks hold item-array pointers in 8-byte slots");

namespace
{
using MallocPtr = std::unique_ptr<char, FreeDeleter>;

MallocPtr Allocate(size_t bytes)
{
    MallocPtr p(static_cast<char *>(std::malloc(bytes ? bytes : 1)));
    if (!p) throw std::bad_alloc();
    return p;
}

void *LoadPointer(const char *at)
{
    void *p;
    std::memcpy(&p, at, sizeof(p));
    return p;
}

void StorePointer(char *at, const void *p) { std::memcpy(at, &p, sizeof(p)); }

// Reads a binary record of scalar properties of known types, which has a fixed size, in one piece and
// stores its values: stored properties into the record at base, the others into the packed block (when
// there is one). False, with nothing taken, for an element with lists or unknown types, or when the file
// does not hold the whole record.
bool ReadFixedBinaryRecord(PlyInput &input, int fileType, const PlyElementDesc &element, char *base, char *block)
{
    size_t recordBytes = 0;
    for (const PlyStoredPropertyDesc &prop : element.properties)
    {
        if (prop.isList || !ValidTypeCode(prop.externalType)) return false;
        recordBytes += static_cast<size_t>(plyTypeSizes[prop.externalType]);
    }
    const unsigned char *raw = input.take(recordBytes);
    if (!raw) return false;
    const bool swap = SwapBytes(fileType, 2);
    for (const PlyStoredPropertyDesc &prop : element.properties)
    {
        const int size = plyTypeSizes[prop.externalType];
        const unsigned char *value = raw;
        raw += size;
        char *target = prop.store ? base : block;
        if (!target) continue;
        unsigned char reversed[8];
        if (swap && size > 1)
        {
            std::memcpy(reversed, value, static_cast<size_t>(size));
            ReverseBytes(reversed, size);
            value = reversed;
        }
        ConvertItem(value, prop.externalType, target + prop.offset, prop.internalType);
    }
    return true;
}

// Visits the values of one record of `element` from the caller's record, in the file's order: value(source,
// stored, type) for a value at `source` of internal type `stored`, to be written as external type `type`, and
// count(forms, type) for the item count of a list, before its items.
template <class Value, class Count>
void ForEachRecordValue(const PlyElementDesc &element, const void *record, const Value &value, const Count &count)
{
    const char *base = static_cast<const char *>(record);
    const char *block =
        element.otherOffset != -1 ? static_cast<const char *>(LoadPointer(base + element.otherOffset)) : nullptr;
    for (const PlyStoredPropertyDesc &prop : element.properties)
    {
        const char *source = prop.store ? base : block;
        if (!source) VELMORA_THROW("No data for property: ", prop.name);
        if (!prop.isList)
        {
            value(source + prop.offset, prop.internalType, prop.externalType);
            continue;
        }
        PlyItemForms countForms;
        get_stored_item(source + prop.countOffset, prop.countInternalType, countForms);
        count(countForms, prop.countExternalType);
        const int items = countForms.intValue;
        if (items <= 0) continue;
        const char *first = static_cast<const char *>(LoadPointer(source + prop.offset));
        if (!first) VELMORA_THROW("No items for list property: ", prop.name);
        const int stride = TypeSize(prop.internalType);
        for (int j = 0; j < items; j++)
            value(first + static_cast<size_t>(j) * stride, prop.internalType, prop.externalType);
    }
}

// Appends to `out` the file's bytes of one binary record of `element` from the caller's record.
void AppendBinaryRecord(const PlyElementDesc &element, int fileType, const void *record,
                        std::vector<unsigned char> &out)
{
    // Values are gathered in a buffer and appended a buffer at a time.
    unsigned char pending[256];
    size_t used = 0;
    const auto flush = [&]
    {
        out.insert(out.end(), pending, pending + used);
        used = 0;
    };
    // Room for one more value.
    const auto room = [&]() -> unsigned char *
    {
        if (used + 8 > sizeof(pending)) flush();
        return pending + used;
    };
    // Appends a value given by its forms as external type `type`.
    const auto appendForms = [&](const PlyItemForms &forms, int type)
    { used += static_cast<size_t>(BinaryItemBytes(fileType, forms, type, room())); };
    // Appends the stored value at `source` of internal type `stored` as external type `type`.
    const auto appendStored = [&](const char *source, int stored, int type)
    {
        if (ValidTypeCode(stored) && ValidTypeCode(type) && BaseType(stored) == BaseType(type))
        {
            // The same type: the stored bytes are the bytes written, except for a float NaN, which the general
            // way (through double) may write with another payload.
            const int size = plyTypeSizes[BaseType(type)];
            float value = 0;
            if (BaseType(type) == PlyTypeCode::Float) std::memcpy(&value, source, sizeof(value));
            if (value == value)
            {
                unsigned char *bytes = room();
                std::memcpy(bytes, source, static_cast<size_t>(size));
                if (SwapBytes(fileType, size)) ReverseBytes(bytes, size);
                used += static_cast<size_t>(size);
                return;
            }
        }
        PlyItemForms forms;
        get_stored_item(source, stored, forms);
        appendForms(forms, type);
    };
    ForEachRecordValue(element, record, appendStored, appendForms);
    flush();
}

// Writes the bytes of `out`, if any, to the file.
void WriteRecordBytes(const std::vector<unsigned char> &out, FILE *file)
{
    if (!out.empty() && WriteFileItems(out.data(), out.size(), 1, file) != 1)
        VELMORA_THROW("Failed to write binary item");
}
} // namespace

// --- Other-element store ---

PlyOtherElementData &PlyOtherElementData::operator=(PlyOtherElementData &&other)
{
    if (this != &other)
    {
        clear();
        name = std::move(other.name);
        records = std::move(other.records);
        other.records.clear();
        otherProps = std::move(other.otherProps);
    }
    return *this;
}

PlyOtherElementData::~PlyOtherElementData() { clear(); }

void PlyOtherElementData::clear()
{
    for (void *block : records)
    {
        if (!block) continue;
        for (const PlyPropertyDesc &prop : otherProps.properties)
            if (prop.isList) std::free(LoadPointer(static_cast<char *>(block) + prop.offset));
        std::free(block);
    }
    records.clear();
}

void PlyFile::put_element(const void *record)
{
    if (!currentElement) VELMORA_THROW("No current element");
    const PlyElementDesc &element = *currentElement;
    if (fileType != PlyFileType::Ascii)
    {
        // A record of scalars goes to the file in one write rather than one write per value.
        _recordBytes.clear();
        AppendBinaryRecord(element, fileType, record, _recordBytes);
        WriteRecordBytes(_recordBytes, file);
        return;
    }
    ForEachRecordValue(
        element, record,
        [&](const char *source, int stored, int type)
        {
            PlyItemForms forms;
            get_stored_item(source, stored, forms);
            write_ascii_item(file, forms, type);
        },
        [&](const PlyItemForms &forms, int type) { write_ascii_item(file, forms, type); });
    if (std::fputc('\n', file) == EOF) VELMORA_THROW("fprintf() failed -- aborting");
}

void PlyFile::put_elements(size_t count, const std::function<const void *(unsigned int, size_t)> &record)
{
    if (!currentElement) VELMORA_THROW("No current element");
    if (fileType == PlyFileType::Ascii)
    {
        for (size_t i = 0; i < count; i++) put_element(record(0, i));
        return;
    }
    // Blocks of records are encoded side by side on the pool, each into a buffer of its own, and written in order.
    constexpr size_t BlockRecords = 2048;
    const PlyElementDesc &element = *currentElement;
    const size_t blocks = (count + BlockRecords - 1) / BlockRecords;
    if (_blockBytes.size() < blocks) _blockBytes.resize(blocks);
    ThreadPool::ParallelFor(
        0, blocks,
        [&](unsigned int thread, size_t b)
        {
            std::vector<unsigned char> &out = _blockBytes[b];
            out.clear();
            for (size_t i = b * BlockRecords; i < std::min(count, (b + 1) * BlockRecords); i++)
                AppendBinaryRecord(element, fileType, record(thread, i), out);
        },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::DYNAMIC, 1);
    for (size_t b = 0; b < blocks; b++) WriteRecordBytes(_blockBytes[b], file);
}

void PlyFile::_ascii_get_element(void *record) { _ascii_record(record, VELMORA_CALLER); }

void PlyFile::_binary_get_element(void *record) { _binary_record(record, VELMORA_CALLER); }

void PlyFile::_ascii_record(void *record, const char *caller)
{
    if (!currentElement) VELMORA_THROW_FOR(caller, "No current element");
    if (!_input) VELMORA_THROW_FOR(caller, "File not open for reading");
    _tokens.clear();
    // A record without properties has no values, and blank lines carry none: it takes no line.
    while (!currentElement->properties.empty() && _tokens.empty())
    {
        const char *begin, *end;
        if (!_input->line(begin, end))
        {
            const uint64_t index = currentElement == _recordElement ? _recordIndex : 0;
            VELMORA_WARN_FOR(caller, _fileName, " ends after line ", _input->lines(), ", before element '",
                             currentElement->name, "' record ", index + 1, " of ", currentElement->count);
            VELMORA_THROW_FOR(caller, "Unexpected end of file");
        }
        for (const char *p = begin; p < end;)
        {
            if (*p == ' ' || *p == '\t' || *p == '\r')
            {
                p++;
                continue;
            }
            const char *word = p;
            while (p < end && *p != ' ' && *p != '\t' && *p != '\r') p++;
            _tokens.emplace_back(word, p);
        }
    }
    _get_element(record, true, caller);
}

void PlyFile::_binary_record(void *record, const char *caller)
{
    if (!currentElement) VELMORA_THROW_FOR(caller, "No current element");
    if (!_input) VELMORA_THROW_FOR(caller, "File not open for reading");
    _get_element(record, false, caller);
}

void PlyFile::_get_element(void *record, bool ascii, const char *caller)
{
    const PlyElementDesc &element = *currentElement;
    if (_recordElement != &element) _recordElement = &element, _recordIndex = 0;
    PlyItemPlace place{_fileName, *_input, ascii, element, _recordIndex};
    char *base = static_cast<char *>(record);

    // Blocks and item arrays stay owned here until the whole record has been read; only then are their
    // pointers handed to the caller, so a failed record leaves nothing behind.
    MallocPtr block;
    if (element.otherOffset != -1) block = Allocate(static_cast<size_t>(element.otherSize));
    struct PendingArray
    {
        char *at;
        MallocPtr items;
    };
    std::vector<PendingArray> arrays;

    // A binary record that the file does not hold whole is read value by value below, which names the
    // value it ends in.
    if (!ascii && ReadFixedBinaryRecord(*_input, fileType, element, base, block.get()))
    {
        if (block) StorePointer(base + element.otherOffset, block.release());
        _recordIndex++;
        return;
    }

    // The next value of the record, as bytes of valueType in the machine's order.
    size_t token = 0;
    unsigned char bytes[8];
    int valueType = 0;
    auto next = [&](int type) -> const unsigned char *
    {
        if (!ascii)
        {
            valueType = type;
            place.offset = _input->offset();
            return get_binary_item(*_input, fileType, type, bytes, place);
        }
        if (token >= _tokens.size())
            VELMORA_THROW_FOR(caller, place.text(),
                              ": the line ends before the value (values on the line: ", _tokens.size(), ")");
        get_ascii_item(_tokens[token].first, _tokens[token].second, type, bytes, valueType, place);
        token++;
        return bytes;
    };

    for (const PlyStoredPropertyDesc &prop : element.properties)
    {
        place.property = &prop;
        const bool retained = prop.store || block;
        char *target = prop.store ? base : block.get();
        if (!prop.isList)
        {
            const unsigned char *value = next(prop.externalType);
            if (retained) ConvertItem(value, valueType, target + prop.offset, prop.internalType);
            continue;
        }

        const unsigned char *countValue = next(prop.countExternalType);
        const PlyItemForms countForms = FormsOfBytes(valueType, countValue);
        int count = 0;
        if (!ListCount(prop.countExternalType, countForms, count))
            VELMORA_THROW_FOR(caller, place.text(),
                              ": Bad list count: ", CountText(prop.countExternalType, countForms));
        if (retained) ConvertItem(countValue, valueType, target + prop.countOffset, prop.countInternalType);
        if (ascii && static_cast<size_t>(count) > _tokens.size() - token)
            VELMORA_THROW_FOR(caller, place.text(), ": the line ends inside the list (items: ", count,
                              ", values left on the line: ", _tokens.size() - token, ")");

        if (!retained)
        {
            for (int j = 0; j < count; j++) next(prop.externalType);
            continue;
        }
        if (count == 0)
        {
            StorePointer(target + prop.offset, nullptr);
            continue;
        }
        const size_t stride = static_cast<size_t>(TypeSize(prop.internalType));
        if (stride == 0) VELMORA_THROW_FOR(caller, "Bad type: ", prop.internalType);
        // A text line already holds every item; a binary count is only believed as far as the file goes, so
        // the array grows with the items actually read.
        size_t capacity = ascii ? static_cast<size_t>(count) : std::min<size_t>(count, 1 << 12);
        MallocPtr items = Allocate(capacity * stride);
        for (size_t j = 0; j < static_cast<size_t>(count); j++)
        {
            const unsigned char *value = next(prop.externalType);
            if (j == capacity)
            {
                capacity = std::min<size_t>(count, 2 * capacity);
                char *grown = static_cast<char *>(std::realloc(items.get(), capacity * stride));
                if (!grown) throw std::bad_alloc();
                items.release();
                items.reset(grown);
            }
            ConvertItem(value, valueType, items.get() + j * stride, prop.internalType);
        }
        arrays.push_back({target + prop.offset, std::move(items)});
    }
    if (ascii && token < _tokens.size())
        VELMORA_THROW_FOR(caller, place.text(),
                          ": the line holds more values than the record (values on the line: ", _tokens.size(),
                          ", values taken: ", token, ")");

    for (PendingArray &array : arrays) StorePointer(array.at, array.items.release());
    if (block) StorePointer(base + element.otherOffset, block.release());
    _recordIndex++;
}

PlyOtherElements *PlyFile::get_other_element(const std::string &elementName, uint64_t count)
{
    PlyElementDesc *element = lookup_element(elementName);
    if (!element) VELMORA_THROW("Can't find element '", elementName, "'");
    // Each record slot holds nothing but the pointer to its packed block.
    for (const PlyStoredPropertyDesc &prop : element->properties)
        if (prop.store) VELMORA_THROW("Element has requested properties: ", elementName);

    if (!otherElements) otherElements.reset(new PlyOtherElements());
    otherElements->emplace_back();
    PlyOtherElementData &entry = otherElements->back();
    entry.name = elementName;
    set_other_properties(elementName, entry.otherProps);

    // Records without properties take no bytes and no lines: there is nothing to read or hold.
    const bool ascii = fileType == PlyFileType::Ascii;
    if (element->properties.empty()) return otherElements.get();
    for (uint64_t i = 0; i < count; i++)
    {
        entry.records.push_back(nullptr);
        ascii ? _ascii_record(&entry.records.back(), VELMORA_CALLER)
              : _binary_record(&entry.records.back(), VELMORA_CALLER);
    }
    return otherElements.get();
}
} // namespace Velmora
