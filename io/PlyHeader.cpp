// The PLY header: reading it into element and property descriptions, the set-up of elements and properties
// for writing, the requests of the reader (request_property, set_other_properties) and writing the header.
// A header is taken whole or refused with the line that breaks it.

#include "io/PlyFile.h"

#include "core/Exceptions.h"
#include "io/Ply.h"
#include "io/PlyFile.internal.h"
#include "io/PlyInput.h"
#include "io/TextNumbers.h"

#include <cstring>
#include <sstream>

namespace Velmora
{
namespace
{
// An element count: decimal digits only, within 64 bits.
bool ParseCount(const std::string &word, uint64_t &count)
{
    // Without this test an empty word would pass the loop untouched and count as 0.
    if (word.empty()) return false;
    uint64_t value = 0;
    for (char c : word)
    {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests value * 10 + digit against the 64-bit limit without computing it, since the
        // product itself could wrap. With value 1844674407370955161, digit 5 gives the bound
        // 1844674407370955161 and passes as 18446744073709551615; digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // Reached only for a fully valid word, so a refused one leaves the caller's count as it was.
    count = value;
    return true;
}
} // namespace

void write_scalar_type(FILE *fp, int code)
{
    // Must come before the table lookup: a code outside 0 to 20 would index past plyTypeNames, and
    // 0 names no type.
    if (!ValidTypeCode(code)) VELMORA_THROW("Bad data code: ", code);
    CheckedPrint(std::fprintf(fp, "%s", plyTypeNames[code]), VELMORA_CALLER);
}

// Builds the model line by line in a new PlyFile, using that object's own scratch for the words
// and the text. Each rejection drops the half-built object and leaves its reason in problem.
// Names, counts and file types are filled in here; the memory side of each property stays at its
// defaults until request_property or set_other_properties sets it.
std::unique_ptr<PlyFile> PlyFile::_read_header(PlyInput &input, std::vector<std::string> &elementNames,
                                               std::string &problem)
{
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<PlyFile> ply(new PlyFile());
    std::vector<std::string> &words = ply->_words;
    std::string &text = ply->_lineText;
    // The problem, after the number of the line it is on.
    auto reject = [&](uint64_t line, const std::string &what)
    {
        problem = std::to_string(line) + ": " + what;
        return std::unique_ptr<PlyFile>();
    };
    // The next header line into words and text; false at the end of the file or at a NUL byte.
    auto nextLine = [&]
    {
        const char *begin, *end;
        if (!input.line(begin, end))
        {
            // The null that reject returns is dropped here, as only its message is wanted. Callers
            // of nextLine therefore return nullptr themselves and must not call reject again,
            // which would overwrite the message.
            reject(input.lines() + 1, "the file ends before \"end_header\"");
            return false;
        }
        // Names and comments are later printed through "%s" by header_complete, which would cut
        // them off at a NUL.
        if (std::memchr(begin, '\0', static_cast<size_t>(end - begin)))
        {
            reject(input.lines(), "a NUL byte");
            return false;
        }
        // SplitLine turns tabs and carriage returns into blanks in this copy, so the comment
        // branch below needs to skip blanks only.
        text.assign(begin, end);
        SplitLine(text, words);
        return true;
    };

    if (!nextLine()) return nullptr;
    // The empty test has to come first, since words[0] does not exist on a blank line. Comparing
    // words rather than the raw text lets blanks around "ply" pass.
    if (words.empty() || words[0] != "ply") return reject(1, "the first line is not \"ply\"");
    if (words.size() != 1) return reject(1, "words after \"ply\"");

    bool hasFormat = false;
    while (true)
    {
        if (!nextLine()) return nullptr;
        const uint64_t line = input.lines();
        // A blank line ends the header like end_header.
        if (words.empty()) break;
        // Refers into words, so it holds only until the next call of nextLine. A keyword that
        // matches none of the branches below is passed over and the loop goes on.
        const std::string &keyword = words[0];
        if (keyword == "format")
        {
            if (hasFormat) return reject(line, "a second format line");
            if (words.size() != 3) return reject(line, "a format line holds \"format\", the format and the version");
            if (words[1] == "ascii")
                ply->fileType = PlyFileType::Ascii;
            else if (words[1] == "binary_big_endian")
                ply->fileType = PlyFileType::BinaryBigEndian;
            else if (words[1] == "binary_little_endian")
                ply->fileType = PlyFileType::BinaryLittleEndian;
            else
                return reject(line, "unknown format \"" + words[1] + "\"");
            double number = 0;
            // The version is compared as a number, not as text, so another decimal spelling of one
            // is as good as "1.0".
            if (ParseDecimalNumber(words[2], number) != TextNumberProblem::None || number != 1.0)
                return reject(line, "unknown version \"" + words[2] + "\"");
            ply->version = 1.f;
            hasFormat = true;
        }
        else if (keyword == "element")
        {
            PlyElementDesc element;
            if (words.size() != 3) return reject(line, "an element line holds \"element\", a name and a count");
            if (!ParseCount(words[2], element.count))
                return reject(line, "the count \"" + words[2] + "\" is not a decimal number within 64 bits");
            element.name = words[1];
            // Elements of the same name are all kept in header order, because the body holds
            // records for each; lookup_element finds only the first.
            ply->elements.push_back(element);
        }
        else if (keyword == "property")
        {
            // Properties go to the element declared last, and back() on an empty list would be
            // undefined.
            if (ply->elements.empty()) return reject(line, "a property before any element");
            PlyStoredPropertyDesc prop;
            // The size is tested before words[1] is read; a bare "property" falls to the other
            // branch and is refused there for its word count.
            if (words.size() >= 2 && words[1] == "list")
            {
                if (words.size() != 5)
                    return reject(line, "a list property line holds \"property list\", two types and a name");
                // The count's type comes before the items' type: "property list uchar int idx"
                // gives countExternalType UChar (5), externalType Int (3) and the name idx.
                prop.countExternalType = ply_type_code(words[2]);
                prop.externalType = ply_type_code(words[3]);
                prop.name = words[4];
                prop.isList = 1;
            }
            else
            {
                if (words.size() != 3) return reject(line, "a property line holds \"property\", a type and a name");
                prop.externalType = ply_type_code(words[1]);
                prop.name = words[2];
            }
            // store is still false here, so a property counts as unrequested until
            // request_property marks it.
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
            if (words.size() != 1) return reject(line, "words after \"end_header\"");
            break;
        }
    }
    // Without a format line the body cannot be read.
    if (!hasFormat) return reject(input.lines(), "the header has no format line");

    // Touched only once the whole header has been accepted, so a rejected one leaves the caller's
    // list unchanged.
    elementNames.clear();
    for (const PlyElementDesc &element : ply->elements) elementNames.push_back(element.name);
    return ply;
}

// The result points into the elements vector, as do currentElement and _indexedElement after the
// calls below. Adding or removing elements can leave such pointers dangling.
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
    // Assigns the base part only; the store flag is not part of what the caller passes and is set
    // separately. Properties are appended without a check for namesakes, and their order here is
    // their order in the header.
    static_cast<PlyPropertyDesc &>(prop) = desc;
    prop.store = true;
    element->properties.push_back(prop);
}

void PlyFile::element_count(const std::string &elementName, uint64_t count)
{
    PlyElementDesc *element = lookup_element(elementName);
    if (!element) VELMORA_THROW("Can't find element '", elementName, "'");
    // header_complete prints this value, so a later change no longer reaches the header.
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
        // Native ends up here too, as it has no header name; open_for_writing has already replaced
        // it by BinaryLittleEndian. The throw comes before anything is printed.
        VELMORA_THROW("Bad file type: ", fileType);
    }
    CheckedPrint(std::fprintf(file, "ply\nformat %s 1.0\n", format), VELMORA_CALLER);
    // All comments, then all obj_info lines, go ahead of the first element, wherever they stood in
    // a header that was read.
    for (const std::string &comment : comments)
        CheckedPrint(std::fprintf(file, "comment %s\n", comment.c_str()), VELMORA_CALLER);
    for (const std::string &info : objInfo)
        CheckedPrint(std::fprintf(file, "obj_info %s\n", info.c_str()), VELMORA_CALLER);
    for (const PlyElementDesc &element : elements)
    {
        // The cast makes the argument match "%llu" on platforms where uint64_t is unsigned long.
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
    // Each copy drops the store flag, and changing it does not affect the file's own description.
    for (const PlyStoredPropertyDesc &prop : element->properties) descs.push_back(prop);
    return descs;
}

int PlyFile::request_property(const std::string &elementName, const PlyPropertyDesc &desc)
{
    PlyElementDesc *element = lookup_element(elementName);
    if (!element) return 0;
    // Happens before the name is looked up, so the element becomes current even when the result is
    // 0.
    currentElement = element;
    // The index is known to be stale only by a different element or a different number of
    // properties; renaming a property in place would go unnoticed.
    if (_indexedElement != element || _indexedProperties != element->properties.size())
    {
        _propertyIndex.clear();
        // emplace keeps the first of namesakes.
        for (size_t i = 0; i < element->properties.size(); i++) _propertyIndex.emplace(element->properties[i].name, i);
        _indexedElement = element;
        _indexedProperties = element->properties.size();
    }
    const auto found = _propertyIndex.find(desc.name);
    if (found == _propertyIndex.end()) return 0;
    PlyStoredPropertyDesc &prop = element->properties[found->second];
    if ((prop.isList != 0) != (desc.isList != 0)) return 0;
    // Only the memory side is replaced. The external types stay as the header gave them, since
    // they say how the bytes in the file are to be read.
    prop.internalType = desc.internalType;
    prop.offset = desc.offset;
    prop.countInternalType = desc.countInternalType;
    prop.countOffset = desc.countOffset;
    prop.store = true;
    return 1;
}

// Call this after the last request_property for the element: whatever is not stored by then gets a
// slot in the block, and a later request would replace that slot's offset with one in the caller's
// record.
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
            // Unrequested values keep their file type in memory, so they are held without
            // conversion.
            prop.internalType = prop.externalType;
            prop.countInternalType = prop.countExternalType;
        }

    int sum = 0;
    // Placing larger slots first keeps every offset a multiple of its slot's size without padding.
    // For an unrequested uchar a, float b and list of int with a uchar count, in that order, the
    // list pointer goes to 0, b to 8, a to 12 and the count to 13, giving 14 bytes.
    for (int size : {8, 4, 2, 1})
        for (PlyStoredPropertyDesc &prop : element->properties)
        {
            if (prop.store) continue;
            if (prop.isList)
            {
                // A list takes two slots: 8 bytes for the item-array pointer, placed in the first
                // pass, and one for its count in the pass of the count's size. An 8-byte count
                // follows its pointer directly.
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
    // With every property requested there is nothing to pack, and -1 replaces the 0 set above so
    // that no block pointer is expected in the caller's record. The result is still true.
    if (other.properties.empty()) element->otherOffset = -1;
    return true;
}
} // namespace Velmora
