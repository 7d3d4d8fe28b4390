#include "io/PlyFile.h"

#include "core/Exceptions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Velmora
{
const char *const plyTypeNames[PlyTypeCode::Count] = {
    "invalid", "char",  "short", "int",    "longlong", "uchar",  "ushort", "uint",   "ulonglong", "float",  "double",
    "int8",    "uint8", "int16", "uint16", "int32",    "uint32", "int64",  "uint64", "float32",   "float64"};

const int plyTypeSizes[PlyTypeCode::Count] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

static_assert(sizeof(void *) == 8, "packed blocks hold item-array pointers in 8-byte slots");

namespace
{
bool ValidTypeCode(int code) { return code > 0 && code < PlyTypeCode::Count; }

// Byte size of a type code; 0 for codes outside the table.
int TypeSize(int code) { return code >= 0 && code < PlyTypeCode::Count ? plyTypeSizes[code] : 0; }

// Codes 11 to 20 are other names for codes 1 to 10: int8 is char, uint8 uchar, int16 short, and so on.
int BaseType(int code)
{
    static const int base[PlyTypeCode::Count] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 5, 2, 6, 3, 7, 4, 8, 9, 10};
    return code >= 0 && code < PlyTypeCode::Count ? base[code] : PlyTypeCode::Invalid;
}

bool HostIsLittleEndian()
{
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Binary values are reversed when the file's byte order is not the machine's.
bool SwapBytes(int fileType, int size)
{
    static const bool hostLittle = HostIsLittleEndian();
    return size > 1 && (fileType == PlyFileType::BinaryLittleEndian) != hostLittle;
}

void ReverseBytes(unsigned char *bytes, int size) { std::reverse(bytes, bytes + size); }

// The name rule of both opens: ".ply" is appended unless the name already ends in it.
std::string PlyFileName(const std::string &fileName, bool ignoreCase)
{
    const std::string extension = ".ply";
    if (fileName.size() >= extension.size())
    {
        bool same = true;
        for (size_t i = 0; i < extension.size(); i++)
        {
            char c = fileName[fileName.size() - extension.size() + i];
            if (ignoreCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            same = same && c == extension[i];
        }
        if (same) return fileName;
    }
    return fileName + extension;
}

// An element count: decimal digits only, within 64 bits.
bool ParseCount(const std::string &word, uint64_t &count)
{
    if (word.empty()) return false;
    uint64_t value = 0;
    for (char c : word)
    {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    count = value;
    return true;
}

// The signed decimal prefix of a word (leading blanks, a sign, digits up to the first non-digit; 0 without
// digits). The magnitude saturates at 2^40, far beyond the 32-bit ranges it is clamped to afterwards.
long long DecimalPrefix(const char *text)
{
    while (std::isspace(static_cast<unsigned char>(*text))) text++;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    const long long limit = 1LL << 40;
    long long magnitude = 0;
    for (; *text >= '0' && *text <= '9'; text++) magnitude = std::min(limit, magnitude * 10 + (*text - '0'));
    return negative ? -magnitude : magnitude;
}

long long ParseInt64(const std::string &word)
{
    const char *text = word.c_str();
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text) VELMORA_THROW("Not an integer: ", word);
    if (errno == ERANGE) VELMORA_THROW("Integer out of range: ", word);
    return value;
}

unsigned long long ParseUInt64(const std::string &word)
{
    const char *text = word.c_str();
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) VELMORA_THROW("Not an integer: ", word);
    // The C conversion negates a leading minus in unsigned arithmetic; a negative count is out of range.
    const char *first = text;
    while (std::isspace(static_cast<unsigned char>(*first))) first++;
    if (errno == ERANGE || (*first == '-' && value != 0)) VELMORA_THROW("Integer out of range: ", word);
    return value;
}

// The item count of a list: the count value must lie in [0, 2^31 - 1].
int ListCount(int countType, const PlyItemForms &forms)
{
    switch (BaseType(countType))
    {
    case PlyTypeCode::Char:
    case PlyTypeCode::Short:
    case PlyTypeCode::Int:
    case PlyTypeCode::LongLong:
        if (forms.int64Value < 0 || forms.int64Value > INT_MAX) VELMORA_THROW("Bad list count: ", forms.int64Value);
        return static_cast<int>(forms.int64Value);
    case PlyTypeCode::UChar:
    case PlyTypeCode::UShort:
    case PlyTypeCode::UInt:
    case PlyTypeCode::ULongLong:
        if (forms.uint64Value > static_cast<unsigned long long>(INT_MAX))
            VELMORA_THROW("Bad list count: ", forms.uint64Value);
        return static_cast<int>(forms.uint64Value);
    default:
        if (!(forms.doubleValue >= 0 && forms.doubleValue <= INT_MAX))
            VELMORA_THROW("Bad list count: ", forms.doubleValue);
        return static_cast<int>(forms.doubleValue);
    }
}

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

// A failed text write, reported in the name of the writer that calls this.
void CheckedPrint(int written, const char *caller)
{
    if (written <= 0) VELMORA_THROW_FOR(caller, "fprintf() failed -- aborting");
}
} // namespace

int ply_type_code(const std::string &name)
{
    for (int code = 1; code < PlyTypeCode::Count; code++)
        if (name == plyTypeNames[code]) return code;
    return PlyTypeCode::Invalid;
}

// --- Items ---

PlyItemForms PlyItemForms::FromSigned(long long value)
{
    PlyItemForms forms;
    forms.intValue = static_cast<int>(value);
    forms.uintValue = static_cast<unsigned int>(value);
    forms.int64Value = value;
    forms.uint64Value = static_cast<unsigned long long>(value);
    forms.doubleValue = static_cast<double>(value);
    return forms;
}

PlyItemForms PlyItemForms::FromUnsigned(unsigned long long value)
{
    PlyItemForms forms;
    forms.intValue = static_cast<int>(value);
    forms.uintValue = static_cast<unsigned int>(value);
    forms.int64Value = static_cast<long long>(value);
    forms.uint64Value = value;
    forms.doubleValue = static_cast<double>(value);
    return forms;
}

PlyItemForms PlyItemForms::FromDouble(double value)
{
    PlyItemForms forms;
    forms.doubleValue = value;
    if (std::isnan(value)) return forms;
    const double t = std::trunc(value);
    forms.intValue = t <= INT_MIN ? INT_MIN : t >= INT_MAX ? INT_MAX : static_cast<int>(t);
    forms.uintValue = t <= 0 ? 0u : t >= UINT_MAX ? UINT_MAX : static_cast<unsigned int>(t);
    const double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
    forms.int64Value = t < -two63 ? LLONG_MIN : t >= two63 ? LLONG_MAX : static_cast<long long>(t);
    forms.uint64Value = t <= 0 ? 0ull : t >= two64 ? ULLONG_MAX : static_cast<unsigned long long>(t);
    return forms;
}

void get_stored_item(const void *ptr, int type, PlyItemForms &forms)
{
    const char *p = static_cast<const char *>(ptr);
    switch (ValidTypeCode(type) ? BaseType(type) : PlyTypeCode::Invalid)
    {
    case PlyTypeCode::Char:
    {
        signed char v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromSigned(v);
        break;
    }
    case PlyTypeCode::Short:
    {
        int16_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromSigned(v);
        break;
    }
    case PlyTypeCode::Int:
    {
        int32_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromSigned(v);
        break;
    }
    case PlyTypeCode::LongLong:
    {
        int64_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromSigned(v);
        break;
    }
    case PlyTypeCode::UChar:
    {
        unsigned char v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromUnsigned(v);
        break;
    }
    case PlyTypeCode::UShort:
    {
        uint16_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromUnsigned(v);
        break;
    }
    case PlyTypeCode::UInt:
    {
        uint32_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromUnsigned(v);
        break;
    }
    case PlyTypeCode::ULongLong:
    {
        uint64_t v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromUnsigned(v);
        break;
    }
    case PlyTypeCode::Float:
    {
        float v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromDouble(v);
        break;
    }
    case PlyTypeCode::Double:
    {
        double v;
        std::memcpy(&v, p, sizeof(v));
        forms = PlyItemForms::FromDouble(v);
        break;
    }
    default:
        VELMORA_THROW("Bad type: ", type);
    }
}

namespace
{
// The bytes of one value of a valid type, built from the form that serves it; returns the byte count.
int ItemBytes(int type, const PlyItemForms &forms, unsigned char bytes[8])
{
    switch (BaseType(type))
    {
    case PlyTypeCode::Char:
    {
        const signed char v = static_cast<signed char>(forms.intValue);
        std::memcpy(bytes, &v, 1);
        return 1;
    }
    case PlyTypeCode::Short:
    {
        const int16_t v = static_cast<int16_t>(forms.intValue);
        std::memcpy(bytes, &v, 2);
        return 2;
    }
    case PlyTypeCode::Int:
    {
        const int32_t v = forms.intValue;
        std::memcpy(bytes, &v, 4);
        return 4;
    }
    case PlyTypeCode::LongLong:
    {
        const int64_t v = forms.int64Value;
        std::memcpy(bytes, &v, 8);
        return 8;
    }
    case PlyTypeCode::UChar:
    {
        const unsigned char v = static_cast<unsigned char>(forms.uintValue);
        std::memcpy(bytes, &v, 1);
        return 1;
    }
    case PlyTypeCode::UShort:
    {
        const uint16_t v = static_cast<uint16_t>(forms.uintValue);
        std::memcpy(bytes, &v, 2);
        return 2;
    }
    case PlyTypeCode::UInt:
    {
        const uint32_t v = forms.uintValue;
        std::memcpy(bytes, &v, 4);
        return 4;
    }
    case PlyTypeCode::ULongLong:
    {
        const uint64_t v = forms.uint64Value;
        std::memcpy(bytes, &v, 8);
        return 8;
    }
    case PlyTypeCode::Float:
    {
        const float v = static_cast<float>(forms.doubleValue);
        std::memcpy(bytes, &v, 4);
        return 4;
    }
    default:
    {
        const double v = forms.doubleValue;
        std::memcpy(bytes, &v, 8);
        return 8;
    }
    }
}

// The five forms of the value of a valid type held in bytes (machine order).
PlyItemForms FormsOfBytes(int type, const unsigned char *bytes)
{
    PlyItemForms forms;
    get_stored_item(bytes, type, forms);
    return forms;
}
} // namespace

void store_item(void *ptr, int type, const PlyItemForms &forms)
{
    if (!ValidTypeCode(type)) VELMORA_THROW("Bad type: ", type);
    unsigned char bytes[8];
    const int size = ItemBytes(type, forms, bytes);
    std::memcpy(ptr, bytes, size);
}

void get_binary_item(FILE *fp, int fileType, int type, PlyItemForms &forms)
{
    if (type < 0 || type >= PlyTypeCode::Count) VELMORA_THROW("Bad type: ", type);
    unsigned char bytes[8];
    const int size = plyTypeSizes[type];
    // A type that was not recognised has no size: the read of zero bytes counts as failed.
    if (size == 0 || std::fread(bytes, size, 1, fp) != 1)
        VELMORA_THROW("fread() failed -- aborting: ", plyTypeNames[type]);
    if (SwapBytes(fileType, size)) ReverseBytes(bytes, size);
    forms = FormsOfBytes(type, bytes);
}

void write_binary_item(FILE *fp, int fileType, const PlyItemForms &forms, int type)
{
    if (!ValidTypeCode(type)) VELMORA_THROW("Bad type: ", type);
    unsigned char bytes[8];
    const int size = ItemBytes(type, forms, bytes);
    if (SwapBytes(fileType, size)) ReverseBytes(bytes, size);
    if (std::fwrite(bytes, size, 1, fp) != 1) VELMORA_THROW("Failed to write binary item");
}

void get_ascii_item(const std::string &word, int type, PlyItemForms &forms)
{
    switch (ValidTypeCode(type) ? BaseType(type) : PlyTypeCode::Invalid)
    {
    case PlyTypeCode::Char:
    case PlyTypeCode::Short:
    case PlyTypeCode::Int:
    case PlyTypeCode::UChar:
    case PlyTypeCode::UShort:
        forms = PlyItemForms::FromSigned(
            std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, DecimalPrefix(word.c_str()))));
        break;
    case PlyTypeCode::UInt:
    {
        // An unsigned 32-bit number; values above its range saturate, and a negative value keeps the bits of
        // its 32-bit two's complement (so -1 reads as 4294967295).
        const long long value = DecimalPrefix(word.c_str());
        unsigned int bits;
        if (value > static_cast<long long>(UINT_MAX))
            bits = UINT_MAX;
        else if (value >= INT_MIN)
            bits = static_cast<unsigned int>(value);
        else
            bits = static_cast<unsigned int>(INT_MIN);
        forms = PlyItemForms::FromUnsigned(bits);
        break;
    }
    case PlyTypeCode::LongLong:
        forms = PlyItemForms::FromSigned(ParseInt64(word));
        break;
    case PlyTypeCode::ULongLong:
        forms = PlyItemForms::FromUnsigned(ParseUInt64(word));
        break;
    case PlyTypeCode::Float:
    case PlyTypeCode::Double:
        forms = PlyItemForms::FromDouble(std::strtod(word.c_str(), nullptr));
        break;
    default:
        VELMORA_THROW("Bad type: ", type);
    }
}

void write_ascii_item(FILE *fp, const PlyItemForms &forms, int type)
{
    switch (ValidTypeCode(type) ? BaseType(type) : PlyTypeCode::Invalid)
    {
    case PlyTypeCode::Char:
    case PlyTypeCode::Short:
    case PlyTypeCode::Int:
        CheckedPrint(std::fprintf(fp, "%d ", forms.intValue), VELMORA_CALLER);
        break;
    case PlyTypeCode::LongLong:
        CheckedPrint(std::fprintf(fp, "%lld ", forms.int64Value), VELMORA_CALLER);
        break;
    case PlyTypeCode::UChar:
    case PlyTypeCode::UShort:
    case PlyTypeCode::UInt:
        CheckedPrint(std::fprintf(fp, "%u ", forms.uintValue), VELMORA_CALLER);
        break;
    case PlyTypeCode::ULongLong:
        CheckedPrint(std::fprintf(fp, "%llu ", forms.uint64Value), VELMORA_CALLER);
        break;
    case PlyTypeCode::Float:
    case PlyTypeCode::Double:
        CheckedPrint(std::fprintf(fp, "%g ", forms.doubleValue), VELMORA_CALLER);
        break;
    default:
        VELMORA_THROW("Bad type: ", type);
    }
}

void write_scalar_type(FILE *fp, int code)
{
    if (!ValidTypeCode(code)) VELMORA_THROW("Bad data code: ", code);
    CheckedPrint(std::fprintf(fp, "%s", plyTypeNames[code]), VELMORA_CALLER);
}

bool read_words(FILE *fp, std::vector<std::string> &words, std::string &text)
{
    text.clear();
    bool gotLine = false;
    char chunk[4096];
    // A line of any length is gathered chunk by chunk up to its line feed. (A NUL byte ends what a chunk
    // contributes; such bytes have no place in PLY text.)
    while (std::fgets(chunk, sizeof(chunk), fp))
    {
        gotLine = true;
        const size_t length = std::strlen(chunk);
        if (length > 0 && chunk[length - 1] == '\n')
        {
            text.append(chunk, length - 1);
            break;
        }
        text.append(chunk, length);
    }
    size_t count = 0;
    if (gotLine)
    {
        for (char &c : text)
            if (c == '\t' || c == '\r') c = ' ';
        for (size_t i = 0; i < text.size();)
        {
            if (text[i] == ' ')
            {
                i++;
                continue;
            }
            size_t end = text.find(' ', i);
            if (end == std::string::npos) end = text.size();
            if (count < words.size())
                words[count].assign(text, i, end - i);
            else
                words.emplace_back(text, i, end - i);
            count++;
            i = end;
        }
    }
    words.resize(count);
    return gotLine;
}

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

// --- PlyFile ---

PlyFile::~PlyFile()
{
    if (file) std::fclose(file);
}

void PlyFile::close()
{
    if (!file) return;
    const bool failed = std::fflush(file) != 0 || std::ferror(file) != 0;
    const bool closeFailed = std::fclose(file) != 0;
    file = nullptr;
    if (failed || closeFailed) VELMORA_THROW("Failed to write file");
}

std::unique_ptr<PlyFile> PlyFile::open_for_writing(const std::string &fileName,
                                                   const std::vector<std::string> &elementNames, int fileType,
                                                   float &version)
{
    FILE *fp = std::fopen(PlyFileName(fileName, false).c_str(), "wb");
    if (!fp) return nullptr;
    std::unique_ptr<PlyFile> ply(new PlyFile());
    ply->file = fp;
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
    FILE *fp = std::fopen(PlyFileName(fileName, true).c_str(), "rb");
    if (!fp) return nullptr;
    std::vector<std::string> names;
    std::unique_ptr<PlyFile> ply = _read_header(fp, names);
    if (!ply)
    {
        std::fclose(fp);
        return nullptr;
    }
    ply->file = fp;
    elementNames = names;
    fileType = ply->fileType;
    version = ply->version;
    return ply;
}

std::unique_ptr<PlyFile> PlyFile::_read_header(FILE *fp, std::vector<std::string> &elementNames)
{
    std::unique_ptr<PlyFile> ply(new PlyFile());
    std::vector<std::string> &words = ply->_words;
    std::string &text = ply->_lineText;

    if (!read_words(fp, words, text) || words.empty() || words[0] != "ply") return nullptr;

    bool hasFormat = false;
    bool ended = false;
    while (true)
    {
        // A file that ends inside its header was cut short: it has no records to offer.
        if (!read_words(fp, words, text)) return nullptr;
        if (words.empty())
        {
            ended = true;
            break;
        }
        const std::string &keyword = words[0];
        if (keyword == "format")
        {
            if (words.size() != 3) return nullptr;
            if (words[1] == "ascii")
                ply->fileType = PlyFileType::Ascii;
            else if (words[1] == "binary_big_endian")
                ply->fileType = PlyFileType::BinaryBigEndian;
            else if (words[1] == "binary_little_endian")
                ply->fileType = PlyFileType::BinaryLittleEndian;
            else
                return nullptr;
            ply->version = static_cast<float>(std::strtod(words[2].c_str(), nullptr));
            hasFormat = true;
        }
        else if (keyword == "element")
        {
            PlyElementDesc element;
            if (words.size() < 3 || !ParseCount(words[2], element.count)) return nullptr;
            element.name = words[1];
            ply->elements.push_back(element);
        }
        else if (keyword == "property")
        {
            if (ply->elements.empty() || words.size() < 3) return nullptr;
            PlyStoredPropertyDesc prop;
            if (words[1] == "list")
            {
                if (words.size() < 5) return nullptr;
                prop.countExternalType = ply_type_code(words[2]);
                prop.externalType = ply_type_code(words[3]);
                prop.name = words[4];
                prop.isList = 1;
            }
            else
            {
                prop.externalType = ply_type_code(words[1]);
                prop.name = words[2];
            }
            ply->elements.back().properties.push_back(prop);
        }
        else if (keyword == "comment" || keyword == "obj_info")
        {
            // The text just past a keyword that starts the line, leading blanks skipped.
            size_t start = std::min(text.size(), keyword == "comment" ? size_t(7) : size_t(8));
            while (start < text.size() && text[start] == ' ') start++;
            (keyword == "comment" ? ply->comments : ply->objInfo).push_back(text.substr(start));
        }
        else if (keyword == "end_header")
        {
            ended = true;
            break;
        }
    }
    // Without a format line the body cannot be read.
    if (!hasFormat || !ended) return nullptr;

    elementNames.clear();
    for (const PlyElementDesc &element : ply->elements) elementNames.push_back(element.name);
    return ply;
}

PlyElementDesc *PlyFile::lookup_element(const std::string &name)
{
    for (PlyElementDesc &element : elements)
        if (element.name == name) return &element;
    return nullptr;
}

const PlyElementDesc *PlyFile::lookup_element(const std::string &name) const
{
    for (const PlyElementDesc &element : elements)
        if (element.name == name) return &element;
    return nullptr;
}

void PlyFile::describe_property(const std::string &elementName, const PlyPropertyDesc &desc)
{
    PlyElementDesc *element = lookup_element(elementName);
    if (!element)
    {
        VELMORA_WARN("Can't find element '", elementName, "'");
        return;
    }
    PlyStoredPropertyDesc prop;
    static_cast<PlyPropertyDesc &>(prop) = desc;
    prop.store = true;
    element->properties.push_back(prop);
}

void PlyFile::element_count(const std::string &elementName, uint64_t count)
{
    PlyElementDesc *element = lookup_element(elementName);
    if (!element) VELMORA_THROW("Can't find element '", elementName, "'");
    element->count = count;
}

void PlyFile::header_complete()
{
    const char *format = nullptr;
    switch (fileType)
    {
    case PlyFileType::Ascii:
        format = "ascii";
        break;
    case PlyFileType::BinaryBigEndian:
        format = "binary_big_endian";
        break;
    case PlyFileType::BinaryLittleEndian:
        format = "binary_little_endian";
        break;
    default:
        VELMORA_THROW("Bad file type: ", fileType);
    }
    CheckedPrint(std::fprintf(file, "ply\nformat %s 1.0\n", format), VELMORA_CALLER);
    for (const std::string &comment : comments)
        CheckedPrint(std::fprintf(file, "comment %s\n", comment.c_str()), VELMORA_CALLER);
    for (const std::string &info : objInfo)
        CheckedPrint(std::fprintf(file, "obj_info %s\n", info.c_str()), VELMORA_CALLER);
    for (const PlyElementDesc &element : elements)
    {
        CheckedPrint(std::fprintf(file, "element %s %llu\n", element.name.c_str(),
                                  static_cast<unsigned long long>(element.count)),
                     VELMORA_CALLER);
        for (const PlyStoredPropertyDesc &prop : element.properties)
        {
            CheckedPrint(std::fprintf(file, "property "), VELMORA_CALLER);
            if (prop.isList)
            {
                CheckedPrint(std::fprintf(file, "list "), VELMORA_CALLER);
                write_scalar_type(file, prop.countExternalType);
                CheckedPrint(std::fprintf(file, " "), VELMORA_CALLER);
            }
            write_scalar_type(file, prop.externalType);
            CheckedPrint(std::fprintf(file, " %s\n", prop.name.c_str()), VELMORA_CALLER);
        }
    }
    CheckedPrint(std::fprintf(file, "end_header\n"), VELMORA_CALLER);
}

void PlyFile::put_element_setup(const std::string &elementName)
{
    PlyElementDesc *element = lookup_element(elementName);
    if (!element) VELMORA_THROW("Can't find element '", elementName, "'");
    currentElement = element;
}

std::vector<PlyPropertyDesc> PlyFile::get_element_description(const std::string &elementName, uint64_t &count) const
{
    std::vector<PlyPropertyDesc> descs;
    const PlyElementDesc *element = lookup_element(elementName);
    if (!element) return descs;
    count = element->count;
    for (const PlyStoredPropertyDesc &prop : element->properties) descs.push_back(prop);
    return descs;
}

int PlyFile::request_property(const std::string &elementName, const PlyPropertyDesc &desc)
{
    PlyElementDesc *element = lookup_element(elementName);
    if (!element) return 0;
    currentElement = element;
    for (PlyStoredPropertyDesc &prop : element->properties)
    {
        if (prop.name != desc.name) continue;
        if ((prop.isList != 0) != (desc.isList != 0)) return 0;
        prop.internalType = desc.internalType;
        prop.offset = desc.offset;
        prop.countInternalType = desc.countInternalType;
        prop.countOffset = desc.countOffset;
        prop.store = true;
        return 1;
    }
    return 0;
}

bool PlyFile::set_other_properties(const std::string &elementName, PlyOtherPropsDesc &other)
{
    PlyElementDesc *element = lookup_element(elementName);
    if (!element)
    {
        VELMORA_WARN("Can't find element '", elementName, "'");
        return false;
    }
    currentElement = element;
    element->otherOffset = 0;

    for (PlyStoredPropertyDesc &prop : element->properties)
        if (!prop.store)
        {
            prop.internalType = prop.externalType;
            prop.countInternalType = prop.countExternalType;
        }

    int sum = 0;
    for (int size : {8, 4, 2, 1})
        for (PlyStoredPropertyDesc &prop : element->properties)
        {
            if (prop.store) continue;
            if (prop.isList)
            {
                if (size == 8)
                {
                    prop.offset = sum;
                    sum += 8;
                }
                if (TypeSize(prop.countInternalType) == size)
                {
                    prop.countOffset = sum;
                    sum += size;
                }
            }
            else if (TypeSize(prop.internalType) == size)
            {
                prop.offset = sum;
                sum += size;
            }
        }

    element->otherSize = sum;
    other.size = sum;
    other.properties.clear();
    for (const PlyStoredPropertyDesc &prop : element->properties)
        if (!prop.store) other.properties.push_back(prop);
    if (other.properties.empty()) element->otherOffset = -1;
    return true;
}

void PlyFile::put_element(const void *record)
{
    if (!currentElement) VELMORA_THROW("No current element");
    const PlyElementDesc &element = *currentElement;
    const char *base = static_cast<const char *>(record);
    const char *block =
        element.otherOffset != -1 ? static_cast<const char *>(LoadPointer(base + element.otherOffset)) : nullptr;
    const bool ascii = fileType == PlyFileType::Ascii;
    auto write = [&](const PlyItemForms &forms, int type)
    {
        if (ascii)
            write_ascii_item(file, forms, type);
        else
            write_binary_item(file, fileType, forms, type);
    };

    PlyItemForms forms;
    for (const PlyStoredPropertyDesc &prop : element.properties)
    {
        const char *source = prop.store ? base : block;
        if (!source) VELMORA_THROW("No data for property: ", prop.name);
        if (!prop.isList)
        {
            get_stored_item(source + prop.offset, prop.internalType, forms);
            write(forms, prop.externalType);
            continue;
        }
        get_stored_item(source + prop.countOffset, prop.countInternalType, forms);
        write(forms, prop.countExternalType);
        const int count = forms.intValue;
        if (count <= 0) continue;
        const char *items = static_cast<const char *>(LoadPointer(source + prop.offset));
        if (!items) VELMORA_THROW("No items for list property: ", prop.name);
        const int stride = TypeSize(prop.internalType);
        for (int j = 0; j < count; j++)
        {
            get_stored_item(items + static_cast<size_t>(j) * stride, prop.internalType, forms);
            write(forms, prop.externalType);
        }
    }
    if (ascii && std::fputc('\n', file) == EOF) VELMORA_THROW("fprintf() failed -- aborting");
}

void PlyFile::_ascii_get_element(void *record) { _get_element(record, true, VELMORA_CALLER); }

void PlyFile::_binary_get_element(void *record) { _get_element(record, false, VELMORA_CALLER); }

void PlyFile::_get_element(void *record, bool ascii, const char *caller)
{
    if (!currentElement) VELMORA_THROW_FOR(caller, "No current element");
    const PlyElementDesc &element = *currentElement;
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

    if (ascii && (!read_words(file, _words, _lineText) || _words.empty()))
        VELMORA_THROW_FOR(caller, "Unexpected end of file");
    size_t word = 0;
    PlyItemForms forms;
    auto next = [&](int type)
    {
        if (ascii)
        {
            if (word >= _words.size()) VELMORA_THROW_FOR(caller, "Unexpected end of line");
            get_ascii_item(_words[word++], type, forms);
        }
        else
            get_binary_item(file, fileType, type, forms);
    };

    for (const PlyStoredPropertyDesc &prop : element.properties)
    {
        const bool retained = prop.store || block;
        char *target = prop.store ? base : block.get();
        if (!prop.isList)
        {
            next(prop.externalType);
            if (retained) store_item(target + prop.offset, prop.internalType, forms);
            continue;
        }

        next(prop.countExternalType);
        const int count = ListCount(prop.countExternalType, forms);
        if (retained) store_item(target + prop.countOffset, prop.countInternalType, forms);
        if (ascii && static_cast<size_t>(count) > _words.size() - word)
            VELMORA_THROW_FOR(caller, "Unexpected end of line");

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
            next(prop.externalType);
            if (j == capacity)
            {
                capacity = std::min<size_t>(count, 2 * capacity);
                char *grown = static_cast<char *>(std::realloc(items.get(), capacity * stride));
                if (!grown) throw std::bad_alloc();
                items.release();
                items.reset(grown);
            }
            store_item(items.get() + j * stride, prop.internalType, forms);
        }
        arrays.push_back({target + prop.offset, std::move(items)});
    }

    for (PendingArray &array : arrays) StorePointer(array.at, array.items.release());
    if (block) StorePointer(base + element.otherOffset, block.release());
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

    // Binary records without properties take no bytes: there is nothing to read or hold.
    const bool ascii = fileType == PlyFileType::Ascii;
    if (!ascii && element->properties.empty()) return otherElements.get();
    for (uint64_t i = 0; i < count; i++)
    {
        entry.records.push_back(nullptr);
        _get_element(&entry.records.back(), ascii, VELMORA_CALLER);
    }
    return otherElements.get();
}
} // namespace Velmora
