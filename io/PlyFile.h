// The program's own PLY reader and writer: the model of one open file (elements, properties, comments,
// obj_info lines), header parsing and writing, and the reading and writing of single values and records.
//
// Everything read from a file is treated as untrusted: header lines are checked for their shape, counts are
// checked before anything is allocated from them, and a file that ends early gives an Exception.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Velmora
{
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
    // version receives 1.0.
    static std::unique_ptr<PlyFile> open_for_writing(const std::string &fileName,
                                                     const std::vector<std::string> &elementNames, int fileType,
                                                     float &version);

    // Opens the file (".ply" appended unless the name ends in ".ply", compared without regard to case) and
    // parses its header. Returns null when the file cannot be opened or its header is rejected; else
    // elementNames receives the element names in header order and fileType, version the format line.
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

    // Reads one record of the current element into the caller's record: from one text line, or from the
    // binary body. Item arrays of lists and packed blocks come from malloc and belong to the caller. A file
    // that ends early, a short line, or a list count that is negative or does not fit in an int is an
    // Exception; nothing allocated for a failed record is left behind.
    void _ascii_get_element(void *record);
    void _binary_get_element(void *record);

    // Reads all count records of an element whose properties are all unrequested into a new entry of the
    // other-element store, and returns the store.
    PlyOtherElements *get_other_element(const std::string &elementName, uint64_t count);

    // Flushes and closes the file, reporting a failed write; the destructor then has nothing left to do.
    void close();

  private:
    PlyFile() = default;
    static std::unique_ptr<PlyFile> _read_header(FILE *fp, std::vector<std::string> &elementNames);
    // The record reader of _ascii_get_element, _binary_get_element and get_other_element; its reports name
    // `caller`, the VELMORA_CALLER of the one that calls it.
    void _get_element(void *record, bool ascii, const char *caller);

    // Scratch of the text reader, kept per file so that files can be read from several threads.
    std::vector<std::string> _words;
    std::string _lineText;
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
// text is the line with tabs and carriage returns turned into blanks, without the line feed. Returns false
// (no words, empty text) at the end of the file.
bool read_words(FILE *fp, std::vector<std::string> &words, std::string &text);

// One value of the given type at ptr (memory may be unaligned).
void get_stored_item(const void *ptr, int type, PlyItemForms &forms);
void store_item(void *ptr, int type, const PlyItemForms &forms);

// One value of a binary file; bytes are reversed for files that are not little-endian.
void get_binary_item(FILE *fp, int fileType, int type, PlyItemForms &forms);
void write_binary_item(FILE *fp, int fileType, const PlyItemForms &forms, int type);

// One text word, converted by the type in the file.
void get_ascii_item(const std::string &word, int type, PlyItemForms &forms);
// One value as text, followed by one blank.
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
// read from where they are; none of its properties may be requested. Binary records without properties take no
// bytes and are not read at all, whatever their count; text records take a line each.
inline void SkipElementRecords(PlyFile &ply, PlyElementDesc &element)
{
    ply.currentElement = &element;
    if (ply.fileType != PlyFileType::Ascii && element.properties.empty()) return;
    char unused = 0;
    for (uint64_t i = 0; i < element.count; i++) ReadElementRecord(ply, &unused);
}
} // namespace Velmora
