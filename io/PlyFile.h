// The program's own PLY reader and writer: the model of one open file (elements, properties, comments,
// obj_info lines), header parsing and writing, and the reading and writing of single values and records.
//
// Everything read from a file is treated as untrusted: header lines are checked for their shape, counts are
// checked before anything is allocated from them, text values must be whole numbers of their type, and a
// file that ends early gives an Exception. Messages say where: the file, the line or byte offset, the
// element, the record and the property.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Velmora
{
class PlyInput;

// --- Type codes ---

// Property value types; codes 11 to 20 mean the same as 1 to 10 under other names.
namespace PlyTypeCode
{
constexpr int Invalid = 0;
constexpr int Char = 1;
constexpr int Short = 2;
constexpr int Int = 3;
constexpr int LongLong = 4;
constexpr int UChar = 5;
constexpr int UShort = 6;
constexpr int UInt = 7;
constexpr int ULongLong = 8;
constexpr int Float = 9;
constexpr int Double = 10;
constexpr int Int8 = 11;
constexpr int UInt8 = 12;
constexpr int Int16 = 13;
constexpr int UInt16 = 14;
constexpr int Int32 = 15;
constexpr int UInt32 = 16;
constexpr int Int64 = 17;
constexpr int UInt64 = 18;
constexpr int Float32 = 19;
constexpr int Float64 = 20;
constexpr int Count = 21;
} // namespace PlyTypeCode

// Header names and byte sizes, indexed by type code (code 0 included).
extern const char *const plyTypeNames[PlyTypeCode::Count];
extern const int plyTypeSizes[PlyTypeCode::Count];

// The code whose header name equals name exactly; 0 when none does.
int ply_type_code(const std::string &name);

// File types; a plain int in every interface.
namespace PlyFileType
{
constexpr int Ascii = 1;
constexpr int BinaryBigEndian = 2;
constexpr int BinaryLittleEndian = 3;
constexpr int Native = 4;
} // namespace PlyFileType

// --- File model ---

// One property of an element: where its value lives in the caller's record and in which types.
struct PlyPropertyDesc
{
    std::string name;
    int externalType = 0;      // type in the file (of each item, for a list)
    int internalType = 0;      // type in memory
    int offset = 0;            // byte offset of the value (of the item-array pointer, for a list)
    int isList = 0;            // 1 for a list property
    int countExternalType = 0; // type of a list's count in the file
    int countInternalType = 0; // type of the count in memory
    int countOffset = 0;       // byte offset of the count in the caller's record
};

// A property together with whether it moves between the file and the caller's record.
struct PlyStoredPropertyDesc : public PlyPropertyDesc
{
    bool store = false;
};

struct PlyElementDesc
{
    std::string name;
    uint64_t count = 0;
    std::vector<PlyStoredPropertyDesc> properties;
    int otherOffset = -1; // offset in the caller's record of the pointer to the packed block; -1: no block
    int otherSize = 0;    // bytes of the packed block
};

// Layout of the packed block of unrequested properties.
struct PlyOtherPropsDesc
{
    std::string name;
    int size = 0;
    std::vector<PlyPropertyDesc> properties;
};

// One element read whole: one packed block per record, owned (released with the entry).
struct PlyOtherElementData
{
    std::string name;
    std::vector<void *> records;
    PlyOtherPropsDesc otherProps;

    PlyOtherElementData() = default;
    PlyOtherElementData(PlyOtherElementData &&) = default;
    PlyOtherElementData &operator=(PlyOtherElementData &&other);
    PlyOtherElementData(const PlyOtherElementData &) = delete;
    PlyOtherElementData &operator=(const PlyOtherElementData &) = delete;
    ~PlyOtherElementData();

    // Releases every packed block and the item arrays of the lists inside them.
    void clear();
};

using PlyOtherElements = std::vector<PlyOtherElementData>;

// One open PLY file. Created by open_for_writing or open_for_reading and owned by the caller; destruction
// closes the file. Used by one thread at a time.
class PlyFile
{
  public:
    FILE *file = nullptr;
    int fileType = 0;
    float version = 1.f;
    std::vector<PlyElementDesc> elements;
    std::vector<std::string> comments;
    std::vector<std::string> objInfo;
    PlyElementDesc *currentElement = nullptr;
    std::unique_ptr<PlyOtherElements> otherElements;

    PlyFile(const PlyFile &) = delete;
    PlyFile &operator=(const PlyFile &) = delete;
    ~PlyFile();

    // Creates the file (".ply" appended unless the name ends in ".ply") with one element per name, count 0
    // and no properties. Native becomes BinaryLittleEndian. Returns null when the file cannot be created.
    // version receives 1.0. With create false the file must exist under the name as given (".ply" is not
    // appended) and is emptied, never created: a temporary that was removed while the process ends
    // (OutputFile) stays removed, and a device, pipe or socket written in place is opened under its own name
    // (OutputFile::OpenExisting).
    static std::unique_ptr<PlyFile> open_for_writing(const std::string &fileName,
                                                     const std::vector<std::string> &elementNames, int fileType,
                                                     float &version, bool create = true);
    // The same over a stream the caller opened for writing and keeps: close() flushes it and reports a failed
    // flush, but neither close() nor destruction closes it.
    static std::unique_ptr<PlyFile> open_for_writing(FILE *fp, const std::vector<std::string> &elementNames,
                                                     int fileType, float &version);

    // Opens the file (".ply" appended unless the name ends in ".ply", compared without regard to case) and
    // parses its header. Returns null when the file cannot be opened or its header is rejected, after a
    // warning that names the file and the reason (for a header: its line and what is wrong with it); else
    // elementNames receives the element names in header order and fileType, version the format line.
    // A header is rejected when: its first line is not "ply" alone; a line holds a NUL byte; a "format",
    // "element", "property" or "end_header" line has more or fewer words than its keyword takes; the format
    // or the version (1.0) is unknown; a second format line follows the first; a property comes before any
    // element; a count is not a 64-bit decimal number; it has no format line; or the file ends inside it.
    // A blank line ends the header like "end_header". Lines end in a line feed, a carriage return and a
    // line feed, or a carriage return alone.
    static std::unique_ptr<PlyFile> open_for_reading(const std::string &fileName,
                                                     std::vector<std::string> &elementNames, int &fileType,
                                                     float &version);

    // Appends a stored copy of desc to the element's properties; warns when the element is missing.
    void describe_property(const std::string &elementName, const PlyPropertyDesc &desc);

    // Sets the element's record count; a missing element is an error.
    void element_count(const std::string &elementName, uint64_t count);

    // Writes the header. Called once, after counts, properties and comments are in place.
    void header_complete();

    // Makes the element current for put_element (or for reading records without requesting anything).
    void put_element_setup(const std::string &elementName);

    // Copies of the element's properties in header order, and its record count. A missing element gives an
    // empty list and leaves count unchanged.
    std::vector<PlyPropertyDesc> get_element_description(const std::string &elementName, uint64_t &count) const;

    // Makes the element current and marks its first property named desc.name as stored, taking the memory
    // side (internal types and offsets) from desc. Returns 1 when found, else 0. A property whose list-ness
    // in the file differs from desc.isList is not taken (0), since its value could not land where the caller
    // expects it.
    int request_property(const std::string &elementName, const PlyPropertyDesc &desc);

    // Lays out the element's unrequested properties in a packed block (8-byte slots first, then 4, 2, 1) and
    // returns the layout in other. Warns and returns false when the element is missing.
    bool set_other_properties(const std::string &elementName, PlyOtherPropsDesc &other);

    // The first element named name, or null.
    PlyElementDesc *lookup_element(const std::string &name);
    const PlyElementDesc *lookup_element(const std::string &name) const;

    // Writes one record of the current element from the caller's record.
    void put_element(const void *record);
    // Writes `count` records of the current element, the bytes of put_element(record(thread, i)) for i = 0 ..
    // count - 1 in order. A binary file's records are formed on the thread pool and written a block at a time:
    // `record` is called from pool threads side by side, with the pool's thread number, and its record must stay
    // valid until that thread calls it again; nothing is written when a record fails. A text file's are written
    // one by one on the calling thread.
    void put_elements(size_t count, const std::function<const void *(unsigned int, size_t)> &record);

    // Reads one record of the current element into the caller's record: from the next text line that is
    // not blank (a record of an element without properties takes no line), or from the binary body. Item
    // arrays of lists and packed blocks come from malloc and belong to the caller; nothing allocated for a
    // failed record is left behind. Errors name the place (file, line or byte, element, record, property):
    // a text value that is not a whole number of its type or lies outside its range, a line with more or
    // fewer values than the record takes, a list count that is negative, fractional or beyond an int. A file
    // that ends first is "Unexpected end of file" (text) or "fread() failed -- aborting: " with the type
    // (binary), each after a warning that says where.
    void _ascii_get_element(void *record);
    void _binary_get_element(void *record);

    // Called once every declared record has been read: refuses a body that holds more, which would be data
    // left unread. What may follow is blank lines (text) or nothing (binary); anything else is an Exception
    // naming the file, the line or byte where it starts, and what the header declares last.
    void check_end();

    // Reads all count records of an element whose properties are all unrequested into a new entry of the
    // other-element store, and returns the store.
    PlyOtherElements *get_other_element(const std::string &elementName, uint64_t count);

    // Flushes and closes the file, reporting a failed write; the destructor then has nothing left to do.
    void close();

  private:
    PlyFile();
    // Parses the header from input; null with the problem (line number first) when it is rejected.
    static std::unique_ptr<PlyFile> _read_header(PlyInput &input, std::vector<std::string> &elementNames,
                                                 std::string &problem);
    // The record readers of _ascii_get_element, _binary_get_element and get_other_element; their reports name
    // `caller`, the VELMORA_CALLER of the one that calls them.
    void _ascii_record(void *record, const char *caller);
    void _binary_record(void *record, const char *caller);
    void _get_element(void *record, bool ascii, const char *caller);

    std::string _fileName;            // the name opened, for messages
    std::unique_ptr<PlyInput> _input; // files opened for reading
    bool _ownsFile = true;            // whether close() and destruction close the file
    // Property name -> index of its first property, for the element of request_property, so that requesting
    // every property of an element costs time linear in their number. Built on the first request for an
    // element, again when another element or a changed property list is asked for.
    const PlyElementDesc *_indexedElement = nullptr;
    size_t _indexedProperties = 0;
    std::unordered_map<std::string, size_t> _propertyIndex;
    // The element whose records are being read and the index of the next record, for messages.
    const PlyElementDesc *_recordElement = nullptr;
    uint64_t _recordIndex = 0;
    // Scratch of the header parser and the text reader, kept per file so that files can be read from
    // several threads: the words of a header line and its text, and the values of a record line.
    std::vector<std::string> _words;
    std::string _lineText;
    std::vector<std::pair<const char *, const char *>> _tokens;
    // The bytes of a binary record being written, and of each block of records of put_elements.
    std::vector<unsigned char> _recordBytes;
    std::vector<std::vector<unsigned char>> _blockBytes;
};

// Where an item of a record lies, for messages: "<file>, line <n>" (text, the line just read) or "<file>,
// byte <offset>" (binary), then the element, the record and, when set, the property with its type.
struct PlyItemPlace
{
    const std::string &fileName;
    const PlyInput &input;
    bool ascii;
    const PlyElementDesc &element;
    uint64_t record;
    const PlyStoredPropertyDesc *property = nullptr;
    uint64_t offset = 0; // binary: the offset of the item

    std::string text() const;
};

// --- Items ---

// The five forms of one value: every item read is turned into all five, every writer takes the one that
// matches its type.
struct PlyItemForms
{
    int intValue = 0;
    unsigned int uintValue = 0;
    long long int64Value = 0;
    unsigned long long uint64Value = 0;
    double doubleValue = 0;

    static PlyItemForms FromSigned(long long value);
    static PlyItemForms FromUnsigned(unsigned long long value);
    // Integer forms are the truncation toward zero, clamped to each form's range; NaN gives 0.
    static PlyItemForms FromDouble(double value);
};

// Reads the next line of fp whole, whatever its length: words are split at blanks, tabs and carriage returns;
// text is the line with tabs and carriage returns turned into blanks, without its end (a line feed, or a
// carriage return alone). Returns false (no words, empty text) at the end of the file.
bool read_words(FILE *fp, std::vector<std::string> &words, std::string &text);

// One value of the given type at ptr (memory may be unaligned).
void get_stored_item(const void *ptr, int type, PlyItemForms &forms);
void store_item(void *ptr, int type, const PlyItemForms &forms);

// One value of a binary file; bytes are reversed for files that are not little-endian.
void get_binary_item(FILE *fp, int fileType, int type, PlyItemForms &forms);
// The same from a file's buffered input, for the record reader: returns the value's bytes in the machine's
// order (in the input's buffer or in bytes), valid until the input is read again. A file that ends first
// warns with the place, then fails as the form above does.
const unsigned char *get_binary_item(PlyInput &input, int fileType, int type, unsigned char bytes[8],
                                     const PlyItemPlace &place);
void write_binary_item(FILE *fp, int fileType, const PlyItemForms &forms, int type);

// One text word, converted by the type in the file. An integer type takes a whole decimal integer (an
// optional sign, then digits only) within the type's range; a floating type takes a whole decimal number
// (io/TextNumbers.h: no hexadecimal), whose value must not overflow the type, or "nan", "inf" or "infinity"
// in any case with an optional sign, the values a binary file can hold. Anything else is "Not an integer: ",
// "Not a number: ", "Integer out of range: " or "Number out of range: " followed by the word.
void get_ascii_item(const std::string &word, int type, PlyItemForms &forms);
// The same for the word [begin, end) of a record line (the byte at end is no part of a number), for the
// record reader: the value goes to bytes in the machine's order as a value of valueType (the file's type
// for integers, double for floating types, so that nothing is rounded before it is stored). Errors are
// those above, preceded by the place.
void get_ascii_item(const char *begin, const char *end, int type, unsigned char bytes[8], int &valueType,
                    const PlyItemPlace &place);
// One value as text, followed by one blank; a double in the shortest form that reads back as the same value, a
// float with six significant digits.
void write_ascii_item(FILE *fp, const PlyItemForms &forms, int type);

// Writes the header name of a type code; codes outside 1 to 20 are an error.
void write_scalar_type(FILE *fp, int code);
// --- Records of an element ---

// Frees what the record readers allocate with malloc: item arrays of lists and packed blocks.
struct FreeDeleter
{
    void operator()(void *p) const { std::free(p); }
};

// Reads one record of the current element in the file's own form, text or binary.
inline void ReadElementRecord(PlyFile &ply, void *record)
{
    if (ply.fileType == PlyFileType::Ascii)
        ply._ascii_get_element(record);
    else
        ply._binary_get_element(record);
}

// Makes the element current and reads its records into nothing, so that the records of the next element are
// read from where they are; none of its properties may be requested. Records without properties take no bytes
// and no lines and are not read at all, whatever their count.
inline void SkipElementRecords(PlyFile &ply, PlyElementDesc &element)
{
    ply.currentElement = &element;
    if (element.properties.empty()) return;
    char unused = 0;
    for (uint64_t i = 0; i < element.count; i++) ReadElementRecord(ply, &unused);
}
} // namespace Velmora
