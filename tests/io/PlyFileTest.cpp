/*
 * Exercises the PLY reader and writer from outside, through files in the scratch folder and
 * through the free item and line functions. A test that writes opens a file, gives counts and
 * property descriptions, completes the header, selects an element and then puts its records. One
 * that reads opens a file, requests properties or takes an element whole, and pulls records in
 * file order. The helpers at the top build descriptions, fixtures and a small mesh that the
 * packing, truncation and damage tests share. Failures are compared as message text, and warnings
 * are captured from the error stream. Several tests take the single-item functions as the
 * reference that the record readers and writers must match.
 */
#include "io/PlyFile.h"
#include "core/OutputFile.h"

#include "tests/io/IoTestFiles.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace Velmora
{
using IoTest::ReadBytes;
using IoTest::TempPath;
using IoTest::ThrownMessage;
using IoTest::WriteBytes;
using IoTest::WrittenBytes;

namespace
{
// Asks by opening for reading, because a write mode would create the very file whose absence some
// tests check.
bool Exists(const std::string &path)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp) std::fclose(fp);
    return fp != nullptr;
}

// Returns null when the header is refused. The names, file type and version are dropped, so a test
// that needs them opens the file itself. The file stays at TempPath(name), which lets callers
// predict the path in a warning; a second call with the same name overwrites it.
std::unique_ptr<PlyFile> OpenText(const std::string &name, const std::string &text)
{
    const std::string path = TempPath(name);
    WriteBytes(path, text);
    std::vector<std::string> elements;
    int fileType = 0;
    float version = 0;
    return PlyFile::open_for_reading(path, elements, fileType, version);
}

// Gives the file and the record the same type; tests that want a conversion change internalType
// afterwards. The code is not checked here, which lets tests pass codes such as 21 through to the
// writer. The offset is the byte position of the value in the caller's record.
PlyPropertyDesc Scalar(const std::string &name, int type, int offset)
{
    PlyPropertyDesc desc;
    desc.name = name;
    desc.externalType = desc.internalType = type;
    desc.offset = offset;
    return desc;
}

// A list takes two places in a record: the count at countOffset and, at offset, a pointer to the
// items rather than the items themselves. As in Scalar, file and memory types start out equal, for
// the count as well as for the items.
PlyPropertyDesc List(const std::string &name, int countType, int itemType, int countOffset, int offset)
{
    PlyPropertyDesc desc = Scalar(name, itemType, offset);
    desc.isList = 1;
    desc.countExternalType = desc.countInternalType = countType;
    desc.countOffset = countOffset;
    return desc;
}

// Copies the value in the host's byte order, so the result is little-endian on a little-endian
// host, which the test of the Native file type expects too. There int32_t 2 gives the bytes 02 00
// 00 00.
template <typename T> std::string LittleEndian(T value)
{
    std::string bytes(sizeof(T), '\0');
    std::memcpy(&bytes[0], &value, sizeof(T));
    return bytes;
}

// Reads every element whole into the other-element store; returns the message of a failure, "" on success,
// "rejected" when the header is refused.
std::string ReadEverything(const std::string &path)
{
    std::vector<std::string> names;
    int fileType = 0;
    float version = 0;
    // Opening stays outside ThrownMessage because a refused header is reported by a null result
    // and a warning, not by a message.
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_reading(path, names, fileType, version);
    if (!ply) return "rejected";
    return ThrownMessage(
        [&]
        {
            // The names come in header order, which is also the order of the bodies in the file.
            // Each element has to be consumed before the next one can be read.
            for (const std::string &name : names)
            {
                uint64_t count = 0;
                ply->get_element_description(name, count);
                // The records themselves are not looked at; what counts is whether reading them
                // throws.
                ply->get_other_element(name, count);
            }
        });
}

// A small valid mesh: vertices with a position, a colour byte and an index list, and triangles.
struct MeshVertex
{
    float x, y, z;
    unsigned char red;
    int neighbourCount;
    // Points to neighbourCount items outside the record. They must stay alive until put_element
    // has written the vertex.
    int *neighbours;
};
// One polygon, again with its items outside the record, so that the mesh has a list as its only
// property in one element and as the last of several in the other.
struct MeshFace
{
    int count;
    int *indices;
};

// Returns the path of a finished, closed file. The name has to end in ".ply", since the writer
// would otherwise append it and the returned path would name no file. Truncation, damage and
// packing tests build on these exact contents, so a change here alters their expected values as
// well.
std::string WriteSmallMesh(const std::string &name, int fileType)
{
    const std::string path = TempPath(name);
    float version = 0;
    // The order of the names given here is the order of the elements in the header, and the
    // records below are put in the same order.
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_writing(path, {"vertex", "face"}, fileType, version);
    EXPECT_TRUE(ply);
    // Goes into the header as given, so it has to agree with the number of put_element calls for
    // this element.
    ply->element_count("vertex", 3);
    ply->describe_property("vertex", Scalar("x", PlyTypeCode::Float, offsetof(MeshVertex, x)));
    ply->describe_property("vertex", Scalar("y", PlyTypeCode::Float, offsetof(MeshVertex, y)));
    ply->describe_property("vertex", Scalar("z", PlyTypeCode::Float, offsetof(MeshVertex, z)));
    ply->describe_property("vertex", Scalar("red", PlyTypeCode::UChar, offsetof(MeshVertex, red)));
    ply->describe_property("vertex", List("nbr", PlyTypeCode::Int, PlyTypeCode::Int,
                                          offsetof(MeshVertex, neighbourCount), offsetof(MeshVertex, neighbours)));
    ply->element_count("face", 1);
    ply->describe_property("face", List("vertex_indices", PlyTypeCode::UChar, PlyTypeCode::Int,
                                        offsetof(MeshFace, count), offsetof(MeshFace, indices)));
    // Has to come before header_complete, which writes the comments out with the header.
    ply->comments.push_back("small mesh");
    ply->header_complete();
    int nbrs[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    // The fractions 0.5 and -2.25 are exact in binary and short in decimal, so text and binary
    // files give back the same floats and tests may compare them with equality. The red values
    // include 255, the top of the uchar range.
    MeshVertex vertices[3] = {{0.5f, 0, 0, 10, 2, nbrs[0]}, {1, 0, 0, 20, 2, nbrs[1]}, {0, 1, -2.25f, 255, 2, nbrs[2]}};
    // Selects the element whose descriptions the following put_element calls use; it is called
    // again below before the face is written.
    ply->put_element_setup("vertex");
    for (const MeshVertex &v : vertices) ply->put_element(&v);
    int indices[3] = {0, 1, 2};
    MeshFace face = {3, indices};
    ply->put_element_setup("face");
    ply->put_element(&face);
    // Closing before the return makes the whole file visible to callers, which read it back at
    // once.
    ply->close();
    return path;
}
} // namespace

// --- Header ---

TEST(PlyHeader, AcceptsOrRejectsHeaderFixtures)
{
    // A rejected header warns with the file, the line and what is wrong on it.
    struct Case
    {
        const char *what;
        // Held as a std::string because two of the fixtures contain a NUL byte, which would end a
        // C string early.
        std::string text;
        const char *problem; // null: accepted
    };
    const std::string format = "ply\nformat ascii 1.0\n";
    const Case cases[] = {
        {"minimal", format + "end_header\n", nullptr},
        {"carriage returns and line feeds", "ply\r\nformat ascii 1.0\r\nelement v 1\r\nend_header\r\n", nullptr},
        {"carriage returns alone", "ply\rformat ascii 1.0\relement v 1\rproperty int a\rend_header\r", nullptr},
        {"version written 1", "ply\nformat ascii 1\nend_header\n", nullptr},
        {"further words after ply", "ply  extra words\nformat ascii 1.0\nend_header\n", "line 1: words after \"ply\""},
        {"ply in capitals", "PLY\nformat ascii 1.0\nend_header\n", "line 1: the first line is not \"ply\""},
        {"empty first line", "\nply\nformat ascii 1.0\nend_header\n", "line 1: the first line is not \"ply\""},
        {"empty file", "", "line 1: the file ends before \"end_header\""},
        {"no format line", "ply\nelement vertex 1\nproperty float x\nend_header\n1\n",
         "line 4: the header has no format line"},
        {"format of four words", "ply\nformat ascii 1.0 extra\nend_header\n", "line 2: a format line holds"},
        {"format of two words", "ply\nformat ascii\nend_header\n", "line 2: a format line holds"},
        {"unknown format", "ply\nformat binary 1.0\nend_header\n", "line 2: unknown format \"binary\""},
        {"unknown version", "ply\nformat ascii 2.0\nend_header\n", "line 2: unknown version \"2.0\""},
        {"version 1.1", "ply\nformat binary_little_endian 1.1\nend_header\n", "line 2: unknown version \"1.1\""},
        {"version with letters", "ply\nformat ascii 1.0a\nend_header\n", "line 2: unknown version \"1.0a\""},
        {"two format lines", format + "format ascii 1.0\nend_header\n", "line 3: a second format line"},
        {"two different format lines", format + "comment\nformat binary_big_endian 1.0\nend_header\n",
         "line 4: a second format line"},
        {"element without count", format + "element vertex\nend_header\n", "line 3: an element line holds"},
        {"element without name", format + "element\nend_header\n", "line 3: an element line holds"},
        {"element count with a further word", format + "element vertex 3 00\nend_header\n",
         "line 3: an element line holds"},
        {"negative count", format + "element vertex -1\nend_header\n", "line 3: the count \"-1\" is not"},
        {"count with letters", format + "element vertex 12abc\nend_header\n", "line 3: the count \"12abc\""},
        {"count not a number", format + "element vertex many\nend_header\n", "line 3: the count \"many\""},
        {"count beyond 64 bits", format + "element vertex 18446744073709551616\nend_header\n",
         "line 3: the count \"18446744073709551616\""},
        {"largest 64-bit count", format + "element vertex 18446744073709551615\nend_header\n", nullptr},
        {"property before element", format + "property float x\nelement vertex 1\nend_header\n",
         "line 3: a property before any element"},
        {"property without name", format + "element vertex 1\nproperty float\nend_header\n",
         "line 4: a property line holds"},
        {"property with a further word", format + "element vertex 1\nproperty float x y\nend_header\n",
         "line 4: a property line holds"},
        {"bare property", format + "element vertex 1\nproperty\nend_header\n", "line 4: a property line holds"},
        {"short list property", format + "element f 1\nproperty list uchar int\nend_header\n",
         "line 4: a list property line holds"},
        {"long list property", format + "element f 1\nproperty list uchar int idx more\nend_header\n",
         "line 4: a list property line holds"},
        {"unknown keyword skipped", format + "foo bar\nelement vertex 0\nend_header\n", nullptr},
        {"end_header with a further word", format + "end_header now\n", "line 3: words after \"end_header\""},
        {"no end_header", format + "element vertex 0\n", "line 4: the file ends before \"end_header\""},
        {"blank line ends the header", format + "element vertex 0\n\n", nullptr},
        {"NUL byte in a comment", format + std::string("comment a\0b\n", 12) + "end_header\n", "line 3: a NUL byte"},
        {"NUL byte in the magic word", std::string("pl\0y\nformat ascii 1.0\nend_header\n", 32), "line 1: a NUL byte"},
    };
    for (const Case &c : cases)
    {
        std::unique_ptr<PlyFile> ply;
        // The capture covers the opening alone, and ply is declared outside the lambda so that the
        // result outlives it.
        const std::string warnings = IoTest::CapturedWarnings([&] { ply = OpenText("header.ply", c.text); });
        EXPECT_EQ(static_cast<bool>(ply), c.problem == nullptr) << c.what;
        // The problem must follow the path directly, which ties it to the right file and line. It
        // is searched for rather than compared whole, as the fixtures give only the beginning of
        // some reports.
        if (c.problem)
            EXPECT_NE(warnings.find("Malformed header in " + TempPath("header.ply") + ", " + c.problem),
                      std::string::npos)
                << c.what << "\n"
                << warnings;
        else
            EXPECT_EQ(warnings, "") << c.what;
    }
}

// Covers what a header leaves behind in the PlyFile: texts, type codes, list flags and the
// defaults of properties nobody has requested. The body is absent on purpose, as opening reads the
// header alone and no record is fetched.
TEST(PlyHeader, RecordsFormatElementsPropertiesAndTexts)
{
    // The fixture mixes spellings: a type name with a capital, a line ending in a carriage return,
    // an indented comment and two elements of one name.
    const std::string text = "ply\n"
                             "format binary_little_endian 1.0\n"
                             "comment   three blanks\n"
                             "comment ends in crlf\r\n"
                             "  comment indented\n"
                             "obj_info scanner 7\n"
                             "element vertex 2\n"
                             "property float32 x\n"
                             "property Float y\n"
                             "property list uchar int idx\n"
                             "element vertex 5\n"
                             "end_header\n";
    const std::string path = TempPath("fields.ply");
    WriteBytes(path, text);
    std::vector<std::string> names;
    int fileType = 0;
    float version = 0;
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_reading(path, names, fileType, version);
    ASSERT_TRUE(ply);
    EXPECT_EQ(fileType, PlyFileType::BinaryLittleEndian);
    EXPECT_EQ(version, 1.f);
    // Both namesakes are listed, although a lookup by name reaches just the first of them.
    EXPECT_EQ(names, (std::vector<std::string>{"vertex", "vertex"}));
    // The text begins after the first seven characters of the line, the length of "comment", and
    // then skips blanks. The indented line therefore loses "  comme" and keeps "nt indented". The
    // carriage return has become a blank, which stays at the end of "ends in crlf ".
    EXPECT_EQ(ply->comments, (std::vector<std::string>{"three blanks", "ends in crlf ", "nt indented"}));
    EXPECT_EQ(ply->objInfo, (std::vector<std::string>{"scanner 7"}));

    uint64_t count = 0;
    const std::vector<PlyPropertyDesc> props = ply->get_element_description("vertex", count);
    EXPECT_EQ(count, 2u); // the first of two elements of one name
    ASSERT_EQ(props.size(), 3u);
    // Code 19 is kept for "float32" instead of being folded into the code of "float"; the writing
    // half of this test depends on that.
    EXPECT_EQ(props[0].externalType, 19);
    // Type names are case-sensitive. "Float" gets code 0, the invalid type, and the header is
    // accepted all the same; an error comes only when a value of that type is read.
    EXPECT_EQ(props[1].externalType, 0);
    EXPECT_EQ(props[2].countExternalType, 5);
    EXPECT_EQ(props[2].externalType, 3);
    EXPECT_EQ(props[2].isList, 1);
    // Right after opening, no property is marked for storing and no element has a place for a
    // block of other properties. Requests and set_other_properties change this later.
    for (const PlyElementDesc &element : ply->elements)
    {
        EXPECT_EQ(element.otherOffset, -1);
        for (const PlyStoredPropertyDesc &prop : element.properties) EXPECT_FALSE(prop.store);
    }

    // A property read as float32 is written back under that name.
    float unused = 0;
    std::unique_ptr<PlyFile> out = PlyFile::open_for_writing(TempPath("f32.ply"), {"vertex"}, 1, unused);
    // No element_count is given, which is enough here because the header is written with a count
    // of 0 and no records follow.
    out->describe_property("vertex", Scalar("x", 19, 0));
    out->header_complete();
    out->close();
    EXPECT_NE(ReadBytes(TempPath("f32.ply")).find("property float32 x\n"), std::string::npos);
}

TEST(PlyHeader, BlankLineEndsHeaderAndBodyFollows)
{
    const std::string path = TempPath("blank.ply");
    std::unique_ptr<PlyFile> ply = OpenText("blank.ply", "ply\nformat ascii 1.0\nelement v 1\nproperty int a\n\n"
                                                         "end_header\n7\n");
    ASSERT_TRUE(ply);
    int value = 0;
    // A request does two things: it marks the property for storing and makes its element the
    // current one, from which _ascii_get_element reads.
    ASSERT_EQ(ply->request_property("v", Scalar("a", PlyTypeCode::Int, 0)), 1);
    // "end_header" is the first body line.
    EXPECT_EQ(ThrownMessage([&] { ply->_ascii_get_element(&value); }),
              path + ", line 6, element 'v' record 1 of 1, property 'a' (int): Not an integer: end_header");
}

// Follows a header from its descriptions to the exact bytes, including the order of its parts:
// format, comments, obj_info, then the elements each with their properties.
TEST(PlyHeader, WrittenHeaderNamesTypesAndResolvesNativeOrder)
{
    // Given without an extension; the writer appends ".ply", which is why the bytes are read from
    // path + ".ply" below.
    const std::string path = TempPath("written");
    float version = 0;
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_writing(path, {"vertex", "face"}, PlyFileType::Native, version);
    ASSERT_TRUE(ply);
    EXPECT_EQ(version, 1.f);
    // Native is replaced by a concrete byte order when the file is opened, since the format line
    // has to name one. The expected value holds on a little-endian host.
    EXPECT_EQ(ply->fileType, PlyFileType::BinaryLittleEndian);
    ply->element_count("vertex", 0);
    ply->describe_property("vertex", Scalar("x", PlyTypeCode::Float, 0));
    // The face element gets no element_count and appears with 0 records. No record is put, so the
    // offsets 0 and 8 are not used to reach any memory.
    ply->describe_property("face", List("vertex_indices", PlyTypeCode::Int, PlyTypeCode::Int, 0, 8));
    ply->comments.push_back("made here");
    ply->objInfo.push_back("info");
    ply->header_complete();
    ply->close();
    EXPECT_EQ(ReadBytes(path + ".ply"), "ply\nformat binary_little_endian 1.0\ncomment made here\nobj_info info\n"
                                        "element vertex 0\nproperty float x\nelement face 0\n"
                                        "property list int int vertex_indices\nend_header\n");
}

// Opening and describing take any code without complaint. The bad value surfaces in
// header_complete, where it would have to be turned into a word.
TEST(PlyHeader, BadFileTypeAndTypeCodesFailWhenWritten)
{
    float version = 0;
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_writing(TempPath("bad.ply"), {"vertex"}, 0, version);
    EXPECT_EQ(ThrownMessage([&] { ply->header_complete(); }), "Bad file type: 0");
    ply = PlyFile::open_for_writing(TempPath("bad.ply"), {"vertex"}, PlyFileType::Ascii, version);
    // 21 is one past the last type code, 20.
    ply->describe_property("vertex", Scalar("x", 21, 0));
    EXPECT_EQ(ThrownMessage([&] { ply->header_complete(); }), "Bad data code: 21");
}

// Pins how each call treats an unknown element. describe_property warns and goes on, while
// element_count, put_element_setup and get_other_element throw. set_other_properties returns
// false, and get_element_description returns an empty list.
TEST(PlyHeader, MissingElementsWarnOrFail)
{
    float version = 0;
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_writing(TempPath("miss.ply"), {"vertex"}, 1, version);
    const std::string warning = IoTest::CapturedWarnings([&] { ply->describe_property("edge", Scalar("a", 3, 0)); });
    EXPECT_NE(warning.find("Can't find element 'edge'"), std::string::npos);
    EXPECT_EQ(ThrownMessage([&] { ply->element_count("edge", 1); }), "Can't find element 'edge'");
    EXPECT_EQ(ThrownMessage([&] { ply->put_element_setup("edge"); }), "Can't find element 'edge'");
    EXPECT_EQ(ThrownMessage([&] { ply->get_other_element("edge", 1); }), "Can't find element 'edge'");
    PlyOtherPropsDesc other;
    // Starts as true so that the false checked below must come from the call.
    bool result = true;
    IoTest::CapturedWarnings([&] { result = ply->set_other_properties("edge", other); });
    EXPECT_FALSE(result);
    // A value no lookup here would produce, to show that the count is left alone when the element
    // is not found.
    uint64_t count = 42;
    EXPECT_TRUE(ply->get_element_description("edge", count).empty());
    EXPECT_EQ(count, 42u);
}

// The extension test is case-sensitive when writing: "mesh.PLY" becomes "mesh.PLY.ply". When
// reading, a name in capitals is tried as it stands, and a name without extension still finds the
// file with ".ply" appended.
TEST(PlyFileName, PlyIsAppendedUnlessTheNameEndsInIt)
{
    float version = 0;
    // A prefix for file names rather than a folder: dir + "a" ends in "names_a".
    const std::string dir = TempPath("names_");
    EXPECT_TRUE(PlyFile::open_for_writing(dir + "mesh.PLY", {}, 1, version));
    EXPECT_TRUE(Exists(dir + "mesh.PLY.ply"));
    EXPECT_TRUE(PlyFile::open_for_writing(dir + "a", {}, 1, version));
    EXPECT_TRUE(Exists(dir + "a.ply"));
    EXPECT_TRUE(PlyFile::open_for_writing(dir + "b.ply", {}, 1, version));
    EXPECT_TRUE(Exists(dir + "b.ply"));
    EXPECT_FALSE(Exists(dir + "b.ply.ply"));
    // A target that cannot be created is reported by a null result, not by an exception.
    EXPECT_TRUE(PlyFile::open_for_writing(dir + "missing_folder/c.ply", {}, 1, version) == nullptr);

    // An input named in capitals is opened under its own name.
    WriteBytes(dir + "scan.PLY", "ply\nformat ascii 1.0\nend_header\n");
    std::vector<std::string> names;
    int fileType = 0;
    EXPECT_TRUE(PlyFile::open_for_reading(dir + "scan.PLY", names, fileType, version));
    // Differs from the file written above in case alone, so the null result holds on a
    // case-sensitive file system.
    EXPECT_TRUE(PlyFile::open_for_reading(dir + "scan.Ply", names, fileType, version) == nullptr);
    WriteBytes(dir + "plain.ply", "ply\nformat ascii 1.0\nend_header\n");
    EXPECT_TRUE(PlyFile::open_for_reading(dir + "plain", names, fileType, version));
}

// The mesh writer opens its output's temporary again by name. A temporary removed in between (by a process that
// is ending) is not made again: the write fails and leaves nothing, neither the temporary nor the target.
TEST(PlyOpenForWriting, AnOutputsTemporaryIsOpenedAgainButNeverCreated)
{
    for (const bool removed : {false, true})
    {
        SCOPED_TRACE(removed ? "temporary removed" : "temporary present");
        const std::string path = TempPath("reopened.ply");
        // Clears the target of an earlier run or of the previous round, so that its presence
        // afterwards is the work of this round.
        std::remove(path.c_str());
        std::string temporary;
        const std::string message = ThrownMessage(
            [&]
            {
                // Lives inside the lambda so that it is destroyed, and its temporary dealt with,
                // before the checks below look at the disk.
                OutputFile output(path, OutputFile::Access::ByName, ".ply");
                // A failed ASSERT leaves the lambda, not the test; the checks after it still run.
                ASSERT_TRUE(output.created());
                temporary = output.temporaryPath();
                // The final contents start with "ply" and hold nothing of this text, so reopening
                // by name must empty the file and not write over its beginning.
                WriteBytes(temporary, "stale bytes");
                if (removed)
                {
                    ASSERT_EQ(std::remove(temporary.c_str()), 0);
                }
                // The callback fills the temporary. When it returns normally the result appears
                // under the target's name; when it throws, neither file is left.
                output.write(
                    [&]
                    {
                        float version = 0;
                        std::unique_ptr<PlyFile> ply =
                            PlyFile::open_for_writing(temporary, {"vertex"}, PlyFileType::Ascii, version, false);
                        // The writer reports failure by null alone, so it is turned into an
                        // exception here to make the surrounding write fail too. The message names
                        // the target, because the temporary's name would mean nothing to a user.
                        if (!ply) VELMORA_THROW("Could not create ply file for writing: ", path);
                        ply->header_complete();
                        ply->close();
                    });
            });
        EXPECT_FALSE(Exists(temporary));
        if (removed)
        {
            EXPECT_EQ(message, "Could not create ply file for writing: " + path);
            EXPECT_FALSE(Exists(path));
        }
        else
        {
            EXPECT_EQ(message, "");
            EXPECT_EQ(ReadBytes(path), "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n");
        }
    }
}

// --- Items ---

TEST(PlyItems, TextFormOfValues)
{
    // Each value ends with a blank, which is how text records separate their words. Type 9 prints
    // six significant digits, so a third becomes 0.333333; types 10 and 20 print sixteen.
    EXPECT_EQ(WrittenBytes([](FILE *fp) { write_ascii_item(fp, PlyItemForms::FromDouble(1.f / 3.f), 9); }),
              "0.333333 ");
    EXPECT_EQ(WrittenBytes([](FILE *fp) { write_ascii_item(fp, PlyItemForms::FromDouble(1e-7f), 9); }), "1e-07 ");
    // Six digits would give 3e+06 here, so the ".1" shows that the higher precision is in force.
    EXPECT_EQ(WrittenBytes([](FILE *fp) { write_ascii_item(fp, PlyItemForms::FromDouble(3e6 + 0.1), 10); }),
              "3000000.1 ");
    EXPECT_EQ(WrittenBytes([](FILE *fp) { write_ascii_item(fp, PlyItemForms::FromDouble(-1.0 / 3.0), 20); }),
              "-0.3333333333333333 ");
    EXPECT_EQ(WrittenBytes([](FILE *fp) { write_ascii_item(fp, PlyItemForms::FromDouble(1e-7), 10); }), "1e-07 ");
    EXPECT_EQ(WrittenBytes([](FILE *fp) { write_ascii_item(fp, PlyItemForms::FromSigned(-5), 1); }), "-5 ");
    // The type decides which form of the value is printed. The same -1 appears as 4294967295
    // through a 32-bit unsigned type and as 18446744073709551615 through a 64-bit one.
    EXPECT_EQ(WrittenBytes([](FILE *fp) { write_ascii_item(fp, PlyItemForms::FromSigned(-1), 7); }), "4294967295 ");
    EXPECT_EQ(WrittenBytes([](FILE *fp) { write_ascii_item(fp, PlyItemForms::FromSigned(-1), 8); }),
              "18446744073709551615 ");
    EXPECT_EQ(WrittenBytes([](FILE *fp) { write_ascii_item(fp, PlyItemForms::FromSigned(-7), 17); }), "-7 ");
}

// Expected bytes are built with an explicit length, since they contain NUL bytes. The value 1
// makes the order visible: as type 3 it is 00 00 00 01 big-endian and 01 00 00 00 little-endian,
// while type 5 is one byte and has no order.
TEST(PlyItems, BinaryByteOrder)
{
    const PlyItemForms one = PlyItemForms::FromSigned(1);
    EXPECT_EQ(WrittenBytes([&](FILE *fp) { write_binary_item(fp, PlyFileType::BinaryBigEndian, one, 3); }),
              std::string("\0\0\0\1", 4));
    EXPECT_EQ(WrittenBytes([&](FILE *fp) { write_binary_item(fp, PlyFileType::BinaryLittleEndian, one, 3); }),
              std::string("\1\0\0\0", 4));
    EXPECT_EQ(WrittenBytes([&](FILE *fp) { write_binary_item(fp, PlyFileType::BinaryBigEndian, one, 5); }),
              std::string("\1", 1));
    EXPECT_EQ(WrittenBytes([&](FILE *fp) { write_binary_item(fp, PlyFileType::BinaryBigEndian, one, 14); }),
              std::string("\0\1", 2));

    // Big-endian values read back through the reversing reader, for every type.
    for (int type = 1; type <= 20; type++)
    {
        // 100 fits each of the 20 types, the signed one-byte ones included, and is exact in
        // floating point, so one expected value serves them all.
        const PlyItemForms value = PlyItemForms::FromSigned(100);
        FILE *fp = std::tmpfile();
        write_binary_item(fp, PlyFileType::BinaryBigEndian, value, type);
        // C requires a repositioning between writing and reading on the same stream; this also
        // goes back to the value's first byte.
        std::rewind(fp);
        PlyItemForms back;
        get_binary_item(fp, PlyFileType::BinaryBigEndian, type, back);
        std::fclose(fp);
        // The integer and the floating form are both checked, because reading an item of any type
        // has to fill all forms.
        EXPECT_EQ(back.intValue, 100) << plyTypeNames[type];
        EXPECT_EQ(back.doubleValue, 100.0) << plyTypeNames[type];
    }
}

TEST(PlyItems, TextWordsByType)
{
    // A word is a whole number of the type in the file, within its range.
    struct Case
    {
        // Each word goes through the three steps of a text value: parsed by its type in the file,
        // stored as the type in memory, then loaded back for the comparison.
        const char *word;
        int readType;  // type in the file
        int storeType; // type in memory
        double expected;
    };
    // Floating words stored as int are cut toward zero: 2.75 gives 2 and -2.75 gives -2. The word
    // 0.1 read as float and stored as double gives the full double 0.1, so parsing does not round
    // to float first. 1e-50 is too small for a float and becomes 0 without an error, whereas a
    // value too large is an error, as the failures below show.
    const Case cases[] = {
        {"4294967295", PlyTypeCode::UInt, PlyTypeCode::UInt, 4294967295.0},
        {"3000000000", PlyTypeCode::UInt32, PlyTypeCode::ULongLong, 3000000000.0},
        {"-2147483648", PlyTypeCode::Int, PlyTypeCode::LongLong, -2147483648.0},
        {"255", PlyTypeCode::UChar, PlyTypeCode::UChar, 255},
        {"-0", PlyTypeCode::UChar, PlyTypeCode::UChar, 0},
        {"+7", PlyTypeCode::Short, PlyTypeCode::Int, 7},
        {"007", PlyTypeCode::Int, PlyTypeCode::Int, 7},
        {"-128", PlyTypeCode::Char, PlyTypeCode::Short, -128},
        {"-3", PlyTypeCode::Int8, PlyTypeCode::Float, -3},
        {"65535", PlyTypeCode::UShort, PlyTypeCode::Double, 65535},
        {"-12", PlyTypeCode::Int64, PlyTypeCode::Int, -12},
        {"2.75", PlyTypeCode::Float, PlyTypeCode::Int, 2},
        {"-2.75", PlyTypeCode::Double, PlyTypeCode::Int, -2},
        {"0.1", PlyTypeCode::Float, PlyTypeCode::Double, 0.1},
        {"8.", PlyTypeCode::Float, PlyTypeCode::Float, 8},
        {"-.5e+1", PlyTypeCode::Double, PlyTypeCode::Double, -5},
        {"1e39", PlyTypeCode::Double, PlyTypeCode::Double, 1e39},
        {"1e-50", PlyTypeCode::Float, PlyTypeCode::Float, 0},
        // The values a binary file holds in its bits, as some writers print them.
        {"inf", PlyTypeCode::Float, PlyTypeCode::Float, HUGE_VAL},
        {"-Infinity", PlyTypeCode::Double, PlyTypeCode::Double, -HUGE_VAL},
        {"nan", PlyTypeCode::Double, PlyTypeCode::Double, NAN},
        {"-NaN", PlyTypeCode::Float32, PlyTypeCode::Float, NAN},
    };
    for (const Case &c : cases)
    {
        PlyItemForms forms;
        get_ascii_item(c.word, c.readType, forms);
        // Eight bytes hold the widest of the types.
        unsigned char stored[8] = {};
        store_item(stored, c.storeType, forms);
        PlyItemForms back;
        get_stored_item(stored, c.storeType, back);
        // NaN compares unequal even to itself, so it needs its own check.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(back.doubleValue)) << c.word << " as " << plyTypeNames[c.readType];
        else
            EXPECT_EQ(back.doubleValue, c.expected) << c.word << " as " << plyTypeNames[c.readType];
    }
    // The 64-bit extremes, exactly.
    PlyItemForms forms;
    // The integer forms are compared here because a double has 53 bits of precision and would
    // round 9223372036854775807 up to 2^63, hiding an error in the last digits.
    get_ascii_item("9223372036854775807", PlyTypeCode::LongLong, forms);
    EXPECT_EQ(forms.int64Value, LLONG_MAX);
    get_ascii_item("-9223372036854775808", PlyTypeCode::Int64, forms);
    EXPECT_EQ(forms.int64Value, LLONG_MIN);
    get_ascii_item("18446744073709551615", PlyTypeCode::UInt64, forms);
    EXPECT_EQ(forms.uint64Value, ULLONG_MAX);

    struct Failure
    {
        // A std::string so that a word with a NUL byte keeps its full length. In the message that
        // byte is shown as "?".
        std::string word;
        int type;
        const char *message;
    };
    // The form of a word is judged before its size: "12abc" is not an integer, while
    // "99999999999999999999" is a proper integer that is too large even for 64 bits. Limits are
    // tried one step outside the range, such as -129 for char and 32768 for int16. Integer types
    // refuse "1e3" and "0x10", whatever whole number these might stand for.
    const Failure failures[] = {
        {"abc", PlyTypeCode::Float, "Not a number: abc"},
        {"1,5", PlyTypeCode::Float, "Not a number: 1,5"},
        {"1.2.3", PlyTypeCode::Double, "Not a number: 1.2.3"},
        {"", PlyTypeCode::Float, "Not a number: "},
        {" 1", PlyTypeCode::Float, "Not a number:  1"},
        {std::string("1\0", 2), PlyTypeCode::Float, "Not a number: 1?"},
        // Decimal numbers only, although the C library's conversion takes these.
        {"0x1p3", PlyTypeCode::Float, "Not a number: 0x1p3"},
        {"infinite", PlyTypeCode::Float, "Not a number: infinite"},
        {"+-inf", PlyTypeCode::Double, "Not a number: +-inf"},
        {"nan(1)", PlyTypeCode::Double, "Not a number: nan(1)"},
        {"nan", PlyTypeCode::Int, "Not an integer: nan"},
        {".", PlyTypeCode::Float, "Not a number: ."},
        {"1e", PlyTypeCode::Float, "Not a number: 1e"},
        {"1e+", PlyTypeCode::Double, "Not a number: 1e+"},
        {"1e39", PlyTypeCode::Float, "Number out of range: 1e39"},
        {"-1e400", PlyTypeCode::Double, "Number out of range: -1e400"},
        {"12abc", PlyTypeCode::Int, "Not an integer: 12abc"},
        {"abc", PlyTypeCode::Int, "Not an integer: abc"},
        {"2.5", PlyTypeCode::UChar, "Not an integer: 2.5"},
        {"1e3", PlyTypeCode::Int, "Not an integer: 1e3"},
        {"0x10", PlyTypeCode::Int, "Not an integer: 0x10"},
        {"-", PlyTypeCode::Int, "Not an integer: -"},
        {"300", PlyTypeCode::UChar, "Integer out of range: 300"},
        {"-1", PlyTypeCode::UInt, "Integer out of range: -1"},
        {"4294967296", PlyTypeCode::UInt32, "Integer out of range: 4294967296"},
        {"-129", PlyTypeCode::Char, "Integer out of range: -129"},
        {"32768", PlyTypeCode::Int16, "Integer out of range: 32768"},
        {"-2147483649", PlyTypeCode::Int, "Integer out of range: -2147483649"},
        {"99999999999999999999", PlyTypeCode::Int64, "Integer out of range: 99999999999999999999"},
        {"9223372036854775808", PlyTypeCode::LongLong, "Integer out of range: 9223372036854775808"},
        {"x1", PlyTypeCode::ULongLong, "Not an integer: x1"},
        {"-5", PlyTypeCode::UInt64, "Integer out of range: -5"},
        {"1", 0, "Bad type: 0"},
        {"1", 21, "Bad type: 21"},
    };
    for (const Failure &f : failures)
        EXPECT_EQ(ThrownMessage([&] { get_ascii_item(f.word, f.type, forms); }), f.message) << f.word;
}

// Converting a double outside an integer type's range is undefined in C++, so FromDouble has to
// clamp before it converts. NaN, which has no nearest integer, gives 0 in each form.
TEST(PlyItems, FloatingValuesGiveClampedIntegerForms)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double value;
        int i;
        unsigned int u;
        long long ll;
        unsigned long long ull;
    };
    // The values lie around the limits. 3e9 is above INT_MAX, 2147483647, yet fits an unsigned
    // int, so only the int form is clamped. 9.3e18 lies between 2^63 and 2^64 and clamps the
    // signed 64-bit form alone. 1.8446744073709552e19 is 2^64 itself, one more than ULLONG_MAX.
    // -1.9 is cut to -1 in signed forms and clamped to 0 in unsigned ones.
    const Case cases[] = {
        {nan, 0, 0, 0, 0},
        {1e30, INT_MAX, UINT_MAX, LLONG_MAX, ULLONG_MAX},
        {-1e30, INT_MIN, 0, LLONG_MIN, 0},
        {-1.9, -1, 0, -1, 0},
        {3e9, INT_MAX, 3000000000u, 3000000000LL, 3000000000ull},
        {1.8446744073709552e19, INT_MAX, UINT_MAX, LLONG_MAX, ULLONG_MAX},
        {9.3e18, INT_MAX, UINT_MAX, LLONG_MAX, 9300000000000000000ull},
    };
    for (const Case &c : cases)
    {
        const PlyItemForms forms = PlyItemForms::FromDouble(c.value);
        EXPECT_EQ(forms.intValue, c.i) << c.value;
        EXPECT_EQ(forms.uintValue, c.u) << c.value;
        EXPECT_EQ(forms.int64Value, c.ll) << c.value;
        EXPECT_EQ(forms.uint64Value, c.ull) << c.value;
    }
}

// Valid codes run from 1 to 20. The codes tried lie directly outside that range and further away,
// so that no function uses one of them as an index into the type tables.
TEST(PlyItems, TypeCodesOutsideTheTableAreErrors)
{
    unsigned char bytes[8] = {};
    PlyItemForms forms;
    EXPECT_EQ(ThrownMessage([&] { get_stored_item(bytes, 0, forms); }), "Bad type: 0");
    EXPECT_EQ(ThrownMessage([&] { store_item(bytes, 21, forms); }), "Bad type: 21");
    EXPECT_EQ(ThrownMessage([&] { write_ascii_item(stdout, forms, -1); }), "Bad type: -1");
    EXPECT_EQ(ThrownMessage([&] { write_binary_item(stdout, 3, forms, 22); }), "Bad type: 22");
    FILE *fp = std::tmpfile();
    EXPECT_EQ(ThrownMessage([&] { get_binary_item(fp, 3, 99, forms); }), "Bad type: 99");
    // The binary reader treats code 0 differently from 99: it reports a failed read of the type
    // "invalid". The test of malformed bodies expects the same text for an unrecognised property
    // type.
    EXPECT_EQ(ThrownMessage([&] { get_binary_item(fp, 3, 0, forms); }), "fread() failed -- aborting: invalid");
    std::fclose(fp);
    EXPECT_EQ(ply_type_code("uint16"), 14);
    // Matches the header test, where a property of type "Float" ends up with code 0.
    EXPECT_EQ(ply_type_code("Float"), 0);
}

TEST(PlyRecords, ReportsNameTheFunctionThatReadsOrWrites)
{
    // Line 2 of a report names the function that meets the failure, also where a shared step raises it.
    const std::string path = TempPath("short_text.ply");
    // Announces two records but holds one line, so the second read meets the end of the file.
    WriteBytes(path, "ply\nformat ascii 1.0\nelement v 2\nproperty float x\nend_header\n1\n");
    // Each case gets its own PlyFile, since reading moves the position in the file.
    auto open = [&]
    {
        std::vector<std::string> names;
        int fileType = 0;
        float version = 0;
        return PlyFile::open_for_reading(path, names, fileType, version);
    };
    struct Case
    {
        const char *what;
        std::function<void()> body;
        const char *function, *message;
    };
    const Case cases[] = {
        {"text records",
         [&]
         {
             std::unique_ptr<PlyFile> ply = open();
             // Makes "v" the current element without requesting a property; the text reader takes
             // its element from there.
             ply->put_element_setup("v");
             // With no property requested and no block for the others, the reader has nothing to
             // store in the record, so one char is enough.
             char unused = 0;
             for (int i = 0; i < 2; i++) ply->_ascii_get_element(&unused);
         },
         "Velmora::PlyFile::_ascii_get_element", "Unexpected end of file"},
        {"other element", [&] { open()->get_other_element("v", 2); }, "Velmora::PlyFile::get_other_element",
         "Unexpected end of file"},
        {"text item",
         [&]
         {
             // A stream opened for reading refuses every write.
             std::unique_ptr<FILE, int (*)(FILE *)> readOnly(std::fopen(path.c_str(), "r"), &std::fclose);
             write_ascii_item(readOnly.get(), PlyItemForms::FromSigned(7), PlyTypeCode::Int);
         },
         "Velmora::write_ascii_item", "fprintf() failed -- aborting"},
    };
    // The report puts the function and the message on lines of their own, each indented by twelve
    // blanks. Both are searched for together below, so the message must directly follow the
    // function's name.
    const std::string indent(12, ' ');
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        try
        {
            c.body();
            ADD_FAILURE() << "no exception";
        }
        catch (const Exception &e)
        {
            const std::string text = e.what();
            EXPECT_NE(text.find("\n" + indent + c.function + "\n" + indent + c.message), std::string::npos) << text;
        }
    }
    std::remove(path.c_str());
}

// --- Lines ---

TEST(PlyLines, LinesOfAnyLengthAreReadWhole)
{
    // The lengths surround 4096 and go well beyond it, to catch a line that is cut or joined
    // wrongly where a fixed-size read buffer would end.
    for (size_t length : {size_t(4093), size_t(4094), size_t(4095), size_t(4096), size_t(5000), size_t(20000)})
    {
        std::string line;
        // Puts a blank at each seventh place, so the words have six letters. For 4095, a multiple
        // of seven, the line ends in a blank, which must be kept in the text.
        for (size_t i = 0; i < length; i++) line.push_back(i % 7 == 6 ? ' ' : static_cast<char>('a' + i % 26));
        FILE *fp = std::tmpfile();
        std::fputs((line + "\nnext\n").c_str(), fp);
        std::rewind(fp);
        std::vector<std::string> words;
        std::string text;
        ASSERT_TRUE(read_words(fp, words, text));
        EXPECT_EQ(text, line) << length;
        size_t letters = 0;
        for (const std::string &w : words) letters += w.size();
        // A line has length / 7 blanks and the rest are letters: for 5000 that is 714 blanks and
        // 4286 letters. A character lost or doubled at a buffer's end would upset the sum.
        EXPECT_EQ(letters + length / 7, length);
        ASSERT_TRUE(read_words(fp, words, text));
        EXPECT_EQ(text, "next");
        // At the end of the file the call returns false and also empties the words, so a caller
        // cannot take the previous line's words for new ones.
        EXPECT_FALSE(read_words(fp, words, text));
        EXPECT_TRUE(words.empty());
        std::fclose(fp);
    }
}

// Tabs and carriage returns turn into blanks in the text, and runs of blanks separate words
// without making empty ones. The last line counts although it has no line end.
TEST(PlyLines, TabsAndCarriageReturnsSeparateWords)
{
    FILE *fp = std::tmpfile();
    std::fputs("  a\tb\r\nc  d\n\nlast", fp);
    std::rewind(fp);
    std::vector<std::string> words;
    std::string text;
    ASSERT_TRUE(read_words(fp, words, text));
    EXPECT_EQ(words, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(text, "  a b ");
    ASSERT_TRUE(read_words(fp, words, text));
    EXPECT_EQ(words, (std::vector<std::string>{"c", "d"}));
    // A blank line is a success with no words. This keeps it apart from the end of the file, which
    // returns false.
    ASSERT_TRUE(read_words(fp, words, text));
    EXPECT_TRUE(words.empty());
    ASSERT_TRUE(read_words(fp, words, text));
    EXPECT_EQ(words, (std::vector<std::string>{"last"}));
    EXPECT_FALSE(read_words(fp, words, text));
    std::fclose(fp);
}

// --- Records ---

TEST(PlyRecords, ValuesSurviveWriteAndReadInEveryFileType)
{
    // One record of a scalar of every type and a list with each count type, written and read back.
    for (int fileType : {PlyFileType::Ascii, PlyFileType::BinaryBigEndian, PlyFileType::BinaryLittleEndian})
        for (int countType = 1; countType <= 20; countType++)
        {
            // Holds the scalars as doubles whatever their type in the file, so each value passes
            // through a conversion when written and another when read.
            struct Record
            {
                double scalars[20];
                int count;
                double *items;
            };
            const std::string path = TempPath("roundtrip.ply");
            float version = 0;
            std::unique_ptr<PlyFile> out = PlyFile::open_for_writing(path, {"thing"}, fileType, version);
            out->element_count("thing", 2);
            for (int type = 1; type <= 20; type++)
            {
                // Type codes start at 1, so type t is described at byte 8 * (t - 1): code 1 at 0,
                // code 20 at 152.
                PlyPropertyDesc desc = Scalar("s" + std::to_string(type), type, 8 * (type - 1));
                desc.internalType = PlyTypeCode::Double;
                out->describe_property("thing", desc);
            }
            PlyPropertyDesc list =
                List("items", countType, PlyTypeCode::Short, offsetof(Record, count), offsetof(Record, items));
            // The file's count type varies with the loop while the record keeps an int, so the two
            // sides of the description are set apart here.
            list.countInternalType = PlyTypeCode::Int;
            list.internalType = PlyTypeCode::Double;
            out->describe_property("thing", list);
            out->comments.push_back("round trip");
            out->header_complete();
            // All three fit a short, the item type in the file, and -7 shows whether the sign
            // survives.
            double items[3] = {-7, 0, 30000};
            Record written[2];
            for (int r = 0; r < 2; r++)
            {
                // The largest value is 100 + 20 + 1 = 121, still within a signed char, so no type
                // changes it. Adding type and r gives neighbouring properties and records
                // different values, which exposes a mix-up.
                for (int type = 1; type <= 20; type++) written[r].scalars[type - 1] = 100 + type + r;
                // The second record has an empty list with a null pointer, so the writer must not
                // touch the items when the count is 0.
                written[r].count = r == 0 ? 3 : 0;
                written[r].items = r == 0 ? items : nullptr;
            }
            // Fractions for two floating types, both exact in binary and short enough for the text
            // form.
            written[0].scalars[PlyTypeCode::Float - 1] = 0.5;
            written[0].scalars[PlyTypeCode::Double - 1] = -1.25;
            out->put_element_setup("thing");
            for (const Record &r : written) out->put_element(&r);
            out->close();

            std::vector<std::string> names;
            int readType = 0;
            std::unique_ptr<PlyFile> in = PlyFile::open_for_reading(path, names, readType, version);
            ASSERT_TRUE(in);
            EXPECT_EQ(readType, fileType);
            EXPECT_EQ(in->comments, std::vector<std::string>{"round trip"});
            uint64_t count = 0;
            const std::vector<PlyPropertyDesc> props = in->get_element_description("thing", count);
            ASSERT_EQ(count, 2u);
            ASSERT_EQ(props.size(), 21u);
            for (int type = 1; type <= 20; type++)
            {
                EXPECT_EQ(props[type - 1].externalType, type);
                // Starts from the description read from the file and changes the memory side
                // alone, the type and the offset.
                PlyPropertyDesc desc = props[type - 1];
                desc.internalType = PlyTypeCode::Double;
                desc.offset = 8 * (type - 1);
                ASSERT_EQ(in->request_property("thing", desc), 1);
            }
            EXPECT_EQ(props[20].countExternalType, countType);
            // The description used for writing serves for reading as well, because the record has
            // the same layout.
            ASSERT_EQ(in->request_property("thing", list), 1);
            for (int r = 0; r < 2; r++)
            {
                // Zeroed so that the pointer is null unless the reader stores one, which the check
                // for the empty list relies on.
                Record read = {};
                if (fileType == PlyFileType::Ascii)
                    in->_ascii_get_element(&read);
                else
                    in->_binary_get_element(&read);
                for (int type = 1; type <= 20; type++)
                    EXPECT_EQ(read.scalars[type - 1], written[r].scalars[type - 1])
                        << "file type " << fileType << " " << plyTypeNames[type];
                ASSERT_EQ(read.count, written[r].count) << plyTypeNames[countType];
                if (r == 0)
                {
                    ASSERT_NE(read.items, nullptr);
                    for (int j = 0; j < 3; j++) EXPECT_EQ(read.items[j], items[j]);
                    // The reader allocates the items of a list and leaves them to the caller, who
                    // releases them with free.
                    std::free(read.items);
                }
                else
                    EXPECT_EQ(read.items, nullptr);
            }
        }
}

// Pins the text layout: one line per record and a blank after each value, the last included. In
// "0.5 0 0 10 2 1 2 " come x, y, z and red, then the count 2 and the items 1 and 2.
TEST(PlyRecords, TextRecordsAreOneLineOfValues)
{
    const std::string path = WriteSmallMesh("text_mesh.ply", PlyFileType::Ascii);
    EXPECT_EQ(ReadBytes(path), "ply\nformat ascii 1.0\ncomment small mesh\nelement vertex 3\nproperty float x\n"
                               "property float y\nproperty float z\nproperty uchar red\nproperty list int int nbr\n"
                               "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
                               "0.5 0 0 10 2 1 2 \n1 0 0 20 2 0 2 \n0 1 -2.25 255 2 0 1 \n3 0 1 2 \n");
}

TEST(PlyRecords, UnrequestedPropertiesGoToThePackedBlock)
{
    for (int fileType : {PlyFileType::Ascii, PlyFileType::BinaryBigEndian})
    {
        const std::string path = WriteSmallMesh("packed.ply", fileType);
        std::vector<std::string> names;
        int type = 0;
        float version = 0;
        std::unique_ptr<PlyFile> ply = PlyFile::open_for_reading(path, names, type, version);
        ASSERT_TRUE(ply);
        // Only y is requested; the rest lands in the packed block at the offsets of the layout.
        struct Record
        {
            // The requested value is stored directly in the record; the pointer after it receives
            // a block the reader allocates for each record.
            float y;
            void *block;
        };
        ASSERT_EQ(ply->request_property("vertex", Scalar("y", PlyTypeCode::Float, offsetof(Record, y))), 1);
        PlyOtherPropsDesc other;
        // Has to follow the requests, as it packs the properties not requested by then.
        ASSERT_TRUE(ply->set_other_properties("vertex", other));
        // Tells the reader where in the record the block's pointer goes. currentElement is still
        // "vertex" from the request above.
        ply->currentElement->otherOffset = offsetof(Record, block);
        // The block is laid out by size, largest first, and in file order among equals: the list
        // pointer at 0, x at 8, z at 12, the count at 16 and red at 20, 21 bytes in all. The list
        // of properties itself stays in file order, which is why nbr comes last although its
        // pointer lies first.
        EXPECT_EQ(other.size, 8 + 4 + 4 + 4 + 1); // list pointer, x, z, list count, red
        ASSERT_EQ(other.properties.size(), 4u);
        EXPECT_EQ(other.properties[0].offset, 8);  // x
        EXPECT_EQ(other.properties[1].offset, 12); // z
        EXPECT_EQ(other.properties[2].offset, 20); // red
        EXPECT_EQ(other.properties[3].offset, 0);  // nbr item pointer
        EXPECT_EQ(other.properties[3].countOffset, 16);
        for (int v = 0; v < 3; v++)
        {
            Record record = {};
            if (type == PlyFileType::Ascii)
                ply->_ascii_get_element(&record);
            else
                ply->_binary_get_element(&record);
            ASSERT_NE(record.block, nullptr);
            const char *block = static_cast<const char *>(record.block);
            float x, z;
            int count;
            int *nbrs;
            // The block is raw bytes, so values are copied out instead of being read through a
            // cast pointer. The eight bytes taken for the pointer below assume a 64-bit build.
            std::memcpy(&x, block + 8, 4);
            std::memcpy(&z, block + 12, 4);
            std::memcpy(&count, block + 16, 4);
            std::memcpy(&nbrs, block, 8);
            EXPECT_EQ(static_cast<unsigned char>(block[20]), v == 0 ? 10 : v == 1 ? 20 : 255);
            EXPECT_EQ(x, v == 0 ? 0.5f : v == 1 ? 1.f : 0.f);
            EXPECT_EQ(record.y, v == 2 ? 1.f : 0.f);
            EXPECT_EQ(z, v == 2 ? -2.25f : 0.f);
            ASSERT_EQ(count, 2);
            EXPECT_EQ(nbrs[0], v == 0 ? 1 : 0);
            // The items are an allocation of their own, separate from the block that holds their
            // pointer, so both have to be freed.
            std::free(nbrs);
            std::free(record.block);
        }
        // The face element read whole into the store.
        PlyOtherElements *store = ply->get_other_element("face", 1);
        // The faces follow the vertices in the body, so this works only after all three vertices
        // have been read.
        ASSERT_EQ(store->size(), 1u);
        EXPECT_EQ((*store)[0].name, "face");
        ASSERT_EQ((*store)[0].records.size(), 1u);
    }
}

// With nothing requested, the whole record goes into the block. The pointer takes 0 to 7, x 8 to
// 11, flags byte 12 and the list's uchar count byte 13, which makes 14. No padding is added at the
// end.
TEST(PlyRecords, OtherPropertiesLayoutBySize)
{
    std::unique_ptr<PlyFile> ply =
        OpenText("layout.ply", "ply\nformat ascii 1.0\nelement v 1\nproperty float x\nproperty uchar flags\n"
                               "property list uchar uint idx\nend_header\n");
    ASSERT_TRUE(ply);
    PlyOtherPropsDesc other;
    ASSERT_TRUE(ply->set_other_properties("v", other));
    EXPECT_EQ(other.size, 14);
    ASSERT_EQ(other.properties.size(), 3u);
    EXPECT_EQ(other.properties[2].offset, 0);
    EXPECT_EQ(other.properties[0].offset, 8);
    EXPECT_EQ(other.properties[1].offset, 12);
    EXPECT_EQ(other.properties[2].countOffset, 13);
    EXPECT_EQ(ply->lookup_element("v")->otherSize, 14);
}

// A request returns 1 when a property of that name and shape is taken and 0 otherwise. The type
// does not have to agree: x is a float in the file and is requested as a double.
TEST(PlyRecords, RequestsMatchNamesAndListShapes)
{
    std::unique_ptr<PlyFile> ply =
        OpenText("request.ply", "ply\nformat ascii 1.0\nelement a 1\nproperty float x\nelement b 1\n"
                                "property list uchar int vertex_indices\nproperty float y\nproperty int y\n"
                                "end_header\n");
    ASSERT_TRUE(ply);
    // The element is found although the property is not, so "b" becomes the current element all
    // the same.
    EXPECT_EQ(ply->request_property("b", Scalar("nx", PlyTypeCode::Float, 0)), 0);
    EXPECT_EQ(ply->currentElement, ply->lookup_element("b"));
    // An unknown element returns 0 too, but leaves the current element as it was.
    EXPECT_EQ(ply->request_property("c", Scalar("x", PlyTypeCode::Float, 0)), 0);
    EXPECT_EQ(ply->currentElement, ply->lookup_element("b"));
    // A scalar request of a list property, or a list request of a scalar one, is not taken.
    EXPECT_EQ(ply->request_property("b", Scalar("vertex_indices", PlyTypeCode::Int, 0)), 0);
    EXPECT_EQ(ply->request_property("b", List("y", PlyTypeCode::Int, PlyTypeCode::Int, 0, 8)), 0);
    EXPECT_EQ(ply->request_property("a", Scalar("x", PlyTypeCode::Double, 0)), 1);
    EXPECT_EQ(ply->currentElement, ply->lookup_element("a"));
    EXPECT_TRUE(ply->lookup_element("a")->properties[0].store);
    // Of two namesakes the first is taken, also after another element was asked.
    EXPECT_EQ(ply->request_property("b", Scalar("y", PlyTypeCode::Double, 4)), 1);
    // The list is property 0 of "b", so the first y is at index 1 and the second at index 2.
    EXPECT_TRUE(ply->lookup_element("b")->properties[1].store);
    EXPECT_FALSE(ply->lookup_element("b")->properties[2].store);
    // "a" has no y. The y found in "b" just before must not answer for it.
    EXPECT_EQ(ply->request_property("a", Scalar("y", PlyTypeCode::Double, 0)), 0);
}

TEST(PlyRecords, MalformedBodiesGiveClearErrors)
{
    // In message and warning, "@" stands for the file's path. A message that has no text of its own names the
    // place itself; the others are preceded by a warning that does.
    const std::string binaryHeader = "ply\nformat binary_little_endian 1.0\nelement v 2\nproperty float x\n"
                                     "property list int uchar l\nend_header\n";
    const std::string textHeader = "ply\nformat ascii 1.0\nelement v 2\nproperty float x\n"
                                   "property list int uchar l\nend_header\n";
    const std::string colourHeader = "ply\nformat ascii 1.0\nelement v 2\nproperty float x\nproperty uchar red\n"
                                     "end_header\n";
    // Ten bytes: a float of four, a count of four and two one-byte items. The second record
    // therefore begins at byte 10 of the body, with its count at 14 and its items from 18.
    const std::string goodRecord = LittleEndian(1.f) + LittleEndian<int32_t>(2) + "ab";
    // Positions in the messages count from the start of the file, so the length of the header is
    // added to the offset in the body.
    auto byte = [&](size_t offset) { return "@, byte " + std::to_string(binaryHeader.size() + offset); };
    const std::string l = " property 'l' (list int uchar): ";
    const std::string red = " property 'red' (uchar): ";
    const std::string x = " property 'x' (float): ";
    struct Case
    {
        // Each case is read twice, first whole into the store and then into requested properties;
        // one expected message covers both ways.
        const char *what;
        std::string bytes;
        std::string message;
        std::string warning;
    };
    const Case cases[] = {
        {"whole binary", binaryHeader + goodRecord + goodRecord, "", ""},
        {"binary cut in a float", binaryHeader + goodRecord + LittleEndian(1.f).substr(0, 2),
         "fread() failed -- aborting: float",
         byte(10) + ", element 'v' record 2 of 2," + x + "the file ends inside the value, which has 2 of its 4 bytes"},
        {"binary cut in the items", binaryHeader + goodRecord + LittleEndian(1.f) + LittleEndian<int32_t>(2) + "a",
         "fread() failed -- aborting: uchar",
         byte(19) + ", element 'v' record 2 of 2," + l + "the file ends inside the value, which has 0 of its 1 bytes"},
        {"binary negative count", binaryHeader + LittleEndian(1.f) + LittleEndian<int32_t>(-1) + goodRecord,
         byte(4) + ", element 'v' record 1 of 2," + l + "Bad list count: -1", ""},
        {"binary huge count", binaryHeader + goodRecord + LittleEndian(1.f) + LittleEndian<int32_t>(2147483647) + "xy",
         "fread() failed -- aborting: uchar", byte(20) + ", element 'v' record 2 of 2," + l},
        {"binary empty body", binaryHeader, "fread() failed -- aborting: float",
         byte(0) + ", element 'v' record 1 of 2," + x + "the file ends"},
        {"whole text", textHeader + "1 2 3 4\n0.5 0\n", "", ""},
        {"text blank lines between records", textHeader + "\n1 2 3 4\n\n \t \n1 0\n\n", "", ""},
        {"text with carriage returns and tabs",
         "ply\r\nformat ascii 1.0\r\nelement v 2\r\nproperty float x\r\nproperty list int uchar l\r\nend_header\r\n"
         "1\t2 3 4\r\n0.5 0\r\n",
         "", ""},
        {"text lines ending in carriage returns", textHeader + "1 2 3 4\r0.5 0\r", "", ""},
        {"text list longer than its line", textHeader + "1 2 3 4\n1 5 1 2\n",
         "@, line 8, element 'v' record 2 of 2," + l +
             "the line ends inside the list (items: 5, values left on the line: 2)",
         ""},
        {"text line without the list", textHeader + "1 2 3 4\n1\n",
         "@, line 8, element 'v' record 2 of 2," + l + "the line ends before the value (values on the line: 1)", ""},
        {"text huge count", textHeader + "1 2147483647 1\n1 0\n",
         "@, line 7, element 'v' record 1 of 2," + l +
             "the line ends inside the list (items: 2147483647, values left on the line: 1)",
         ""},
        {"text count beyond int", textHeader + "1 4294967296 1\n1 0\n",
         "@, line 7, element 'v' record 1 of 2," + l + "Integer out of range: 4294967296", ""},
        {"text negative count", textHeader + "1 -3 1 2 3\n1 0\n",
         "@, line 7, element 'v' record 1 of 2," + l + "Bad list count: -3", ""},
        {"text list item out of range", textHeader + "1 2 3 256\n1 0\n",
         "@, line 7, element 'v' record 1 of 2," + l + "Integer out of range: 256", ""},
        {"text too few records", textHeader + "1 2 3 4\n\n", "Unexpected end of file",
         "@ ends after line 8, before element 'v' record 2 of 2"},
        {"text values after the record", textHeader + "1 0 extra words\n2 1 9\n",
         "@, line 7, element 'v' record 1 of 2," + l +
             "the line holds more values than the record (values on the line: 4, values taken: 2)",
         ""},
        {"text not a number", colourHeader + "abc 1\n1 2\n",
         "@, line 7, element 'v' record 1 of 2," + x + "Not a number: abc", ""},
        {"text decimal comma", colourHeader + "1,5 1\n1 2\n",
         "@, line 7, element 'v' record 1 of 2," + x + "Not a number: 1,5", ""},
        {"text two decimal points", colourHeader + "1 1\n1.2.3 1\n",
         "@, line 8, element 'v' record 2 of 2," + x + "Not a number: 1.2.3", ""},
        {"text colour out of range", colourHeader + "1 300\n1 2\n",
         "@, line 7, element 'v' record 1 of 2," + red + "Integer out of range: 300", ""},
        {"text negative colour", colourHeader + "1 -1\n1 2\n",
         "@, line 7, element 'v' record 1 of 2," + red + "Integer out of range: -1", ""},
        {"text float in a colour", colourHeader + "1 2.5\n1 2\n",
         "@, line 7, element 'v' record 1 of 2," + red + "Not an integer: 2.5", ""},
        {"text NUL in a value", colourHeader + std::string("1 2\0\n1 2\n", 9),
         "@, line 7, element 'v' record 1 of 2," + red + "Not an integer: 2?", ""},
        {"text one value short", colourHeader + "1\n1 2\n",
         "@, line 7, element 'v' record 1 of 2," + red + "the line ends before the value (values on the line: 1)", ""},
        {"text hexadecimal float", colourHeader + "1 255\n0x1p3 0\n",
         "@, line 8, element 'v' record 2 of 2," + x + "Not a number: 0x1p3", ""},
        {"unrecognised type, text", "ply\nformat ascii 1.0\nelement v 1\nproperty floot x\nend_header\n1\n",
         "Bad type: 0", "@, line 6, element 'v' record 1 of 1, property 'x' (invalid): the type of the property"},
        {"unrecognised type, binary",
         "ply\nformat binary_little_endian 1.0\nelement v 1\nproperty floot x\nend_header\n1234",
         "fread() failed -- aborting: invalid", "@, byte 76, element 'v' record 1 of 1, property 'x' (invalid)"},
        {"text 64-bit word", "ply\nformat ascii 1.0\nelement v 1\nproperty int64 x\nend_header\nabc\n",
         "@, line 6, element 'v' record 1 of 1, property 'x' (int64): Not an integer: abc", ""},
        {"uint count beyond int",
         "ply\nformat binary_big_endian 1.0\nelement v 1\nproperty list uint char l\n"
         "end_header\n\xff\xff\xff\xf0",
         "@, byte 82, element 'v' record 1 of 1, property 'l' (list uint char): Bad list count: 4294967280", ""},
        {"float count", "ply\nformat ascii 1.0\nelement v 1\nproperty list float int l\nend_header\nnan\n",
         "@, line 6, element 'v' record 1 of 1, property 'l' (list float int): Bad list count: nan", ""},
        {"fractional count", "ply\nformat ascii 1.0\nelement v 1\nproperty list double int l\nend_header\n1.5 7\n",
         "@, line 6, element 'v' record 1 of 1, property 'l' (list double int): Bad list count: 1.5", ""},
    };
    const std::string path = TempPath("malformed.ply");
    auto withPath = [&](std::string text)
    {
        // Searches from the start after each replacement, so the path itself must not contain "@".
        for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, path);
        return text;
    };
    for (const Case &c : cases)
    {
        WriteBytes(path, c.bytes);
        std::string outcome;
        const std::string warnings = IoTest::CapturedWarnings([&] { outcome = ReadEverything(path); });
        EXPECT_EQ(outcome, withPath(c.message)) << c.what;
        EXPECT_NE(warnings.find(withPath(c.warning)), std::string::npos) << c.what << "\n" << warnings;

        // The same file read into requested properties: the same outcome, and nothing leaks.
        std::vector<std::string> names;
        int fileType = 0;
        float version = 0;
        std::unique_ptr<PlyFile> ply = PlyFile::open_for_reading(path, names, fileType, version);
        ASSERT_TRUE(ply) << c.what;
        // Stands for the records of "v", the element each case uses; the reading loop below takes
        // its length from it.
        uint64_t count = 0;
        const std::vector<PlyPropertyDesc> props = ply->get_element_description("v", count);
        // Has a single slot for scalars. In the cases with a colour, x and red both land in it;
        // that does no harm, as the values are not compared.
        struct Record
        {
            double x;
            int n;
            unsigned char *items;
        } record;
        for (const PlyPropertyDesc &p : props)
        {
            PlyPropertyDesc desc = p.isList ? List(p.name, PlyTypeCode::Int, PlyTypeCode::UChar, offsetof(Record, n),
                                                   offsetof(Record, items))
                                            : Scalar(p.name, PlyTypeCode::Double, offsetof(Record, x));
            ply->request_property("v", desc);
        }
        std::string message;
        // The warnings of this second pass are captured just to keep them out of the test's
        // output; the first pass has checked them.
        IoTest::CapturedWarnings(
            [&]
            {
                message = ThrownMessage(
                    [&]
                    {
                        for (uint64_t i = 0; i < count; i++)
                        {
                            // Resets the pointer before each record, so the free below gets either
                            // this record's items or null, which free accepts.
                            record = {};
                            if (fileType == PlyFileType::Ascii)
                                ply->_ascii_get_element(&record);
                            else
                                ply->_binary_get_element(&record);
                            // Not reached when the record throws. A list begun in a failed record
                            // therefore has to be released by the reader itself.
                            std::free(record.items);
                        }
                    });
            });
        // Reading into requested properties must name the same place and cause as reading the
        // element whole.
        EXPECT_EQ(message, withPath(c.message)) << c.what;
    }
}

TEST(PlyRecords, TextValuesAreStoredExactly)
{
    // Each value as its type in the file reads it, stored in the record's types.
    const std::string path = TempPath("values.ply");
    // The first line holds x, d, red and u, then the count 2 and its items -5 and 7. A blank line
    // separates the records, and the second one ends in a carriage return, which must not become
    // part of its last value.
    WriteBytes(path, "ply\nformat ascii 1.0\nelement v 2\nproperty float x\nproperty double d\nproperty uchar red\n"
                     "property uint u\nproperty list uchar int l\nend_header\n"
                     "8e0 0.1 255 4294967295 2 -5 7\n\n-0.5 1e300 0 0 0\r\n");
    std::vector<std::string> names;
    int fileType = 0;
    float version = 0;
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_reading(path, names, fileType, version);
    ASSERT_TRUE(ply);
    struct Record
    {
        float x;
        double d;
        // A uchar in the file but a float here, so 255 has to be converted and not copied as a
        // byte.
        float red;
        unsigned int u;
        int n;
        int *items;
    };
    ASSERT_EQ(ply->request_property("v", Scalar("x", PlyTypeCode::Float, offsetof(Record, x))), 1);
    ASSERT_EQ(ply->request_property("v", Scalar("d", PlyTypeCode::Double, offsetof(Record, d))), 1);
    ASSERT_EQ(ply->request_property("v", Scalar("red", PlyTypeCode::Float, offsetof(Record, red))), 1);
    ASSERT_EQ(ply->request_property("v", Scalar("u", PlyTypeCode::UInt, offsetof(Record, u))), 1);
    ASSERT_EQ(ply->request_property(
                  "v", List("l", PlyTypeCode::Int, PlyTypeCode::Int, offsetof(Record, n), offsetof(Record, items))),
              1);
    Record first = {}, second = {};
    ply->_ascii_get_element(&first);
    ply->_ascii_get_element(&second);
    EXPECT_EQ(first.x, 8.f);
    // Equal to the double 0.1, which shows that the word was not rounded to float on the way.
    EXPECT_EQ(first.d, 0.1);
    EXPECT_EQ(first.red, 255.f);
    EXPECT_EQ(first.u, 4294967295u);
    ASSERT_EQ(first.n, 2);
    EXPECT_EQ(first.items[0], -5);
    EXPECT_EQ(first.items[1], 7);
    EXPECT_EQ(second.x, -0.5f);
    EXPECT_EQ(second.d, 1e300);
    EXPECT_EQ(second.n, 0);
    // An empty list stores a null pointer, so there is nothing to free for the second record.
    EXPECT_EQ(second.items, nullptr);
    std::free(first.items);
}

TEST(PlyRecords, ReadersConvertLikeTheFiveForms)
{
    // The record reader stores straight from the file's type into the record's; the result must be what the
    // five forms give (get_stored_item, then store_item), for every pair of types.
    const double samples[] = {0,     1,           -1,           2.75, -2.75, 127,  -128,  255,      300,
                              65535, -32769,      4294967295.0, 3e9,  -3e9,  1e19, -1e19, 16777217, 9007199254740993.0,
                              1e30,  std::nan("")};
    for (int fileType : {PlyFileType::Ascii, PlyFileType::BinaryBigEndian, PlyFileType::BinaryLittleEndian})
        for (int external = 1; external <= 20; external++)
        {
            // One record per sample, each value written in the external type from its double form.
            const std::string path = TempPath("convert.ply");
            float version = 0;
            std::unique_ptr<PlyFile> out = PlyFile::open_for_writing(path, {"v"}, fileType, version);
            // A text body holds decimal numbers only: NaN has no text form there.
            std::vector<double> values;
            // NaN is the last sample. Leaving it out keeps the remaining indices in step with
            // samples, which the failure text below uses.
            for (double sample : samples)
                if (fileType != PlyFileType::Ascii || !std::isnan(sample)) values.push_back(sample);
            const size_t count = values.size();
            out->element_count("v", count);
            PlyPropertyDesc desc = Scalar("a", external, 0);
            // The record handed to the writer is a single double, whatever type the file gets.
            desc.internalType = PlyTypeCode::Double;
            out->describe_property("v", desc);
            out->header_complete();
            out->put_element_setup("v");
            std::vector<PlyItemForms> expected;
            for (double sample : values)
            {
                // Written as the external type holds it; the text form of floating types is rounded to six
                // digits, so the expected value is what that text reads back as.
                unsigned char held[8];
                // The sample is first cut down to what the external type can hold, so the writer
                // gets a value that the file can represent.
                store_item(held, external, PlyItemForms::FromDouble(sample));
                PlyItemForms heldForms;
                get_stored_item(held, external, heldForms);
                out->put_element(&heldForms.doubleValue);
                if (fileType == PlyFileType::Ascii)
                {
                    // For a float, 16777217 is held as 16777216, prints as 1.67772e+07 and reads
                    // back as 16777200. The expectation has to go through the same text to arrive
                    // at the same value.
                    const std::string text = WrittenBytes([&](FILE *fp) { write_ascii_item(fp, heldForms, external); });
                    // write_ascii_item ends with a blank. It is cut off because get_ascii_item
                    // takes a bare word, the way read_words delivers it.
                    get_ascii_item(text.substr(0, text.size() - 1), external, heldForms);
                }
                expected.push_back(heldForms);
            }
            out->close();

            for (int internal = 1; internal <= 20; internal++)
            {
                std::vector<std::string> names;
                int readType = 0;
                // Opened anew for each type in memory, so that reading starts at the first record
                // again and the earlier request is forgotten.
                std::unique_ptr<PlyFile> in = PlyFile::open_for_reading(path, names, readType, version);
                ASSERT_TRUE(in);
                ASSERT_EQ(in->request_property("v", Scalar("a", internal, 0)), 1);
                for (size_t i = 0; i < count; i++)
                {
                    unsigned char read[8] = {}, wanted[8] = {};
                    if (fileType == PlyFileType::Ascii)
                        in->_ascii_get_element(read);
                    else
                        in->_binary_get_element(read);
                    store_item(wanted, internal, expected[i]);
                    // Compares bytes rather than values, so NaN can match and a difference in the
                    // sign of zero would show. Only the size of the internal type counts.
                    EXPECT_EQ(std::memcmp(read, wanted, static_cast<size_t>(plyTypeSizes[internal])), 0)
                        << "file type " << fileType << ", " << plyTypeNames[external] << " to "
                        << plyTypeNames[internal] << ", sample " << samples[i];
                }
            }
        }
}

// The binary writer's bytes are those of write_binary_item for the forms of each stored value, whatever the
// stored and written types (the same type is copied, another one converted), also in records longer than the
// writer's buffer (a list of 40 eight-byte items).
TEST(PlyRecords, BinaryRecordsHoldTheBytesOfTheFiveForms)
{
    // Mixes values that many types hold with ones outside the range of most integer types, and
    // NaN, so both copying and clamping are reached.
    const double samples[] = {0, 1, -1, 2.75, 255, -32769, 3e9, -1e19, 1e30, std::nan("")};
    struct Record
    {
        unsigned char slots[20][8]; // slot e - 1 holds the sample in the stored type, written as type e
        int count;
        unsigned char *items; // 40 items of the stored type, written as double
    };
    for (int fileType : {PlyFileType::BinaryBigEndian, PlyFileType::BinaryLittleEndian})
        for (int stored = 1; stored <= 20; stored++)
        {
            SCOPED_TRACE(std::string(plyTypeNames[stored]) +
                         (fileType == PlyFileType::BinaryBigEndian ? " BE" : " LE"));
            const std::string path = TempPath("stored_types.ply");
            float version = 0;
            std::unique_ptr<PlyFile> out = PlyFile::open_for_writing(path, {"v"}, fileType, version);
            const size_t count = sizeof(samples) / sizeof(samples[0]);
            out->element_count("v", count);
            for (int external = 1; external <= 20; external++)
            {
                PlyPropertyDesc desc = Scalar("s" + std::to_string(external), external, 8 * (external - 1));
                // All scalars of a round are stored in one type and written in 20 different ones.
                // In one of them the stored type equals the written one and the bytes need no
                // conversion.
                desc.internalType = stored;
                out->describe_property("v", desc);
            }
            PlyPropertyDesc list = List("items", PlyTypeCode::UChar, PlyTypeCode::Double, offsetof(Record, count),
                                        offsetof(Record, items));
            list.countInternalType = PlyTypeCode::Int;
            list.internalType = stored;
            out->describe_property("v", list);
            out->header_complete();
            out->put_element_setup("v");
            std::string expected;
            const int size = plyTypeSizes[stored];
            for (double sample : samples)
            {
                Record record = {};
                // The items lie packed at their own size, so item j is at j * size. The vector
                // must live until put_element has returned, as the record holds just a pointer
                // into it.
                std::vector<unsigned char> items(40 * static_cast<size_t>(size));
                for (auto &slot : record.slots) store_item(slot, stored, PlyItemForms::FromDouble(sample));
                // Adding j makes neighbouring items differ where the type can show it, so items
                // written in the wrong order are noticed.
                for (size_t j = 0; j < 40; j++)
                    store_item(&items[j * size], stored, PlyItemForms::FromDouble(sample + static_cast<double>(j)));
                record.count = 40;
                record.items = items.data();
                out->put_element(&record);
                PlyItemForms forms;
                // The expected bytes are collected in the order of the descriptions: the 20
                // scalars, then the list's count, then its items. No separators or padding come in
                // between.
                for (int external = 1; external <= 20; external++)
                {
                    get_stored_item(record.slots[external - 1], stored, forms);
                    expected += WrittenBytes([&](FILE *fp) { write_binary_item(fp, fileType, forms, external); });
                }
                // The count is an int in the record but one byte in the file. The 40 doubles after
                // it take 320 bytes.
                expected += WrittenBytes(
                    [&](FILE *fp)
                    { write_binary_item(fp, fileType, PlyItemForms::FromSigned(40), PlyTypeCode::UChar); });
                for (size_t j = 0; j < 40; j++)
                {
                    get_stored_item(&items[j * size], stored, forms);
                    expected +=
                        WrittenBytes([&](FILE *fp) { write_binary_item(fp, fileType, forms, PlyTypeCode::Double); });
                }
            }
            out->close();
            const std::string bytes = ReadBytes(path);
            // The first match is the end of the header, because the header comes before any body
            // byte.
            const size_t body = bytes.find("end_header\n");
            ASSERT_NE(body, std::string::npos);
            // Compared inside EXPECT_TRUE so that a failure does not print two long binary
            // strings.
            EXPECT_TRUE(bytes.substr(body + std::strlen("end_header\n")) == expected);
        }
}

TEST(PlyRecords, ElementsWithoutPropertiesAndHugeCountsEndPromptly)
{
    // A binary element without properties takes no bytes, whatever its count.
    WriteBytes(TempPath("e1.ply"), "ply\nformat binary_little_endian 1.0\nelement e 18446744073709551615\n"
                                   "element v 1\nproperty uchar a\nend_header\n\x07");
    // The count is 2^64 - 1, so the reader must neither step through the records nor allocate for
    // them. The byte after the header belongs to "v".
    EXPECT_EQ(ReadEverything(TempPath("e1.ply")), "");
    // Nor do text records without properties take lines: no line could hold their values.
    WriteBytes(TempPath("e2.ply"), "ply\nformat ascii 1.0\nelement e 18446744073709551615\nelement v 1\n"
                                   "property uchar a\nend_header\n\n7\n");
    // The blank line in this body is skipped like any other, and the 7 is read as the value of
    // "v".
    EXPECT_EQ(ReadEverything(TempPath("e2.ply")), "");
    WriteBytes(TempPath("e3.ply"), "ply\nformat binary_big_endian 1.0\nelement v 1000000000000\n"
                                   "property uchar a\nend_header\n\x07\x08");
    // Two bytes stand against a trillion announced records, so reading must fail at the third.
    // Memory reserved from the announced count would fail first, and with a different message.
    EXPECT_EQ(ReadEverything(TempPath("e3.ply")), "fread() failed -- aborting: uchar");
}

// Cuts the small mesh at each possible length and checks that the outcome fits the place of the
// cut. A cut in the header is refused, and one in a binary body names the byte. One in a text body
// names the line, unless the part left over is still a complete record set.
TEST(PlyRecords, EveryTruncationOfAValidFileFailsCleanly)
{
    for (int fileType : {PlyFileType::Ascii, PlyFileType::BinaryLittleEndian, PlyFileType::BinaryBigEndian})
    {
        const std::string whole = ReadBytes(WriteSmallMesh("whole.ply", fileType));
        const std::string path = TempPath("cut.ply");
        // "end_header" without its line end is a whole header.
        const size_t headerEnd = whole.find("end_header") + std::strlen("end_header");
        WriteBytes(path, whole);
        // The uncut file has to read without error, or the results of the cuts would prove
        // nothing.
        EXPECT_EQ(ReadEverything(path), "") << fileType;
        for (size_t length = 0; length < whole.size(); length++)
        {
            WriteBytes(path, whole.substr(0, length));
            std::string outcome;
            // A text file may still read well after a cut: without its final blank and line end,
            // the last record is "3 0 1 2", which is complete.
            const std::string warnings = IoTest::CapturedWarnings([&] { outcome = ReadEverything(path); });
            const std::string where = " cut at " + std::to_string(length) + "\n" + warnings;
            if (length < headerEnd)
            {
                // A header cut short is rejected with its reason, unless it ends at a line end before the
                // first element line.
                if (outcome != "")
                {
                    EXPECT_EQ(outcome, "rejected") << where;
                    EXPECT_NE(warnings.find("Malformed header in " + path + ", line "), std::string::npos) << where;
                }
            }
            else if (fileType != PlyFileType::Ascii)
            {
                // Every byte of a binary body is needed; the warning says where the file ends.
                EXPECT_EQ(outcome.rfind("fread() failed -- aborting: ", 0), 0u) << where;
                EXPECT_NE(warnings.find(path + ", byte "), std::string::npos) << where;
                EXPECT_NE(warnings.find("the file ends inside the value"), std::string::npos) << where;
            }
            else if (outcome == "Unexpected end of file")
            {
                // The cut fell between two records. The message itself gives no place, so the
                // warning has to.
                EXPECT_NE(warnings.find(path + " ends after line "), std::string::npos) << where;
            }
            else if (outcome != "")
            {
                // A text record cut inside its line: short of values, or a number cut to nothing valid.
                EXPECT_EQ(outcome.rfind(path + ", line ", 0), 0u) << where;
                EXPECT_NE(outcome.find("element '"), std::string::npos) << where;
            }
        }
    }
}

// Damages valid files at random and reads them whole. The damage can hit header or body, so a
// refusal, an error message and a normal read are all acceptable.
TEST(PlyRecords, RandomlyDamagedFilesFailCleanly)
{
    // The fixed seed makes each run produce the same sequence of damage, so a failure can be
    // repeated.
    std::mt19937 random(20240611);
    for (int fileType : {PlyFileType::Ascii, PlyFileType::BinaryLittleEndian})
    {
        const std::string whole = ReadBytes(WriteSmallMesh("fuzz_source.ply", fileType));
        const std::string path = TempPath("fuzz.ply");
        for (int trial = 0; trial < 1500; trial++)
        {
            std::string bytes = whole;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; e++)
            {
                // Needs at least one byte, which the check at the end of each edit preserves.
                const size_t at = random() % bytes.size();
                switch (random() % 4)
                {
                case 0:
                    bytes[at] = static_cast<char>(random());
                    break;
                case 1:
                    // Removes one to eight bytes; erase stops at the end of the string when fewer
                    // are left.
                    bytes.erase(at, 1 + random() % 8);
                    break;
                case 2:
                    // The literal has 14 characters, and index 14 picks its closing NUL, so a NUL
                    // byte can be inserted as well. The others are mostly digits and separators,
                    // which tend to keep the text readable while changing counts and values.
                    bytes.insert(at, 1, static_cast<char>("0123456789 \n-\xff"[random() % 15]));
                    break;
                default:
                    // Flips a single bit, which in a binary body can turn a small count into a
                    // huge or negative one.
                    bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
                }
                // An erase may have taken everything. One byte is put back so that the next edit
                // does not compute a remainder by zero.
                if (bytes.empty()) bytes = "p";
            }
            WriteBytes(path, bytes);
            ReadEverything(path); // any outcome but a crash, a hang or a bare standard exception
        }
    }
}
} // namespace Velmora
