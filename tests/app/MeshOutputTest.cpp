#include "AppTestFiles.h"
#include "app/MeshOutput.h"
#include "core/ThreadPool.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace Velmora
{
namespace
{
using P3 = Point<float, 3>;
using PD = Point<float>;
using Parameters = Reconstructor::LevelSetExtractionParameters;

// Stands in for the implicit function: its extraction writes a tetrahedron from every pool thread in turn, as
// the extractor does, each vertex with position, gradient, density and the data, polygons by the returned
// indices.
template <typename... Data> struct TetrahedronImplicit
{
    std::tuple<std::vector<Data>...> data;
    // Mutable because extractLevelSet is const; it keeps the parameters of the latest call, so a
    // caller can check that they arrived.
    mutable Parameters received;
    void extractLevelSet(OutputDataStream<P3, P3, float, Data...> &vertices, OutputDataStream<std::vector<int>> &faces,
                         Parameters parameters) const
    {
        received = parameters;
        const P3 corners[] = {P3(0, 0, 0), P3(1, 0, 0), P3(0, 1, 0), P3(0, 0, 1)};
        int index[4];
        // The stream index is taken modulo the thread count, so it stays in range when the pool
        // has fewer than four threads.
        const unsigned int threads = ThreadPool::ThreadCount;
        for (unsigned int k = 0; k < 4; k++)
        {
            // Covers records with no data or with one data column, which needs an entry for each
            // of the four vertices. The faces below use the returned indices, so they do not
            // depend on how the stream numbers its vertices.
            if constexpr (sizeof...(Data) == 1)
                index[k] = static_cast<int>(vertices.write(k % threads, corners[k], corners[k] * 2.f,
                                                           0.5f + static_cast<float>(k), std::get<0>(data)[k]));
            else
                index[k] = static_cast<int>(
                    vertices.write(k % threads, corners[k], corners[k] * 2.f, 0.5f + static_cast<float>(k)));
        }
        const int triangles[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
        for (unsigned int t = 0; t < 4; t++)
            faces.write(t % threads, {index[triangles[t][0]], index[triangles[t][1]], index[triangles[t][2]]});
    }
};

// Stands in for an implicit function whose surface is empty.
struct EmptyImplicit
{
    void extractLevelSet(OutputDataStream<P3, P3, float> &, OutputDataStream<std::vector<int>> &, Parameters) const {}
};

// The 11 is the length of "end_header\n", so the header includes its last line break. Without that
// line, npos + 11 wraps to 10 and the first ten bytes are returned, which match no expected
// header.
std::string Header(const std::string &bytes) { return bytes.substr(0, bytes.find("end_header\n") + 11); }

// The header lines of the vertex properties.
std::string VertexProperties(bool gradients, bool density, const std::string &data)
{
    std::string text = "property float x\nproperty float y\nproperty float z\n";
    if (gradients) text += "property float nx\nproperty float ny\nproperty float nz\n";
    if (density) text += "property float value\n";
    return text + data;
}

// The argument asciiVertex0 is the data text of vertex 1, the second line of the body, with a
// space after each value. It is empty for a mesh without data.
template <typename Implicit, typename... AuxFactory>
void CheckAllVariants(const Implicit &implicit, const std::string &dataProperties, const std::string &asciiVertex0,
                      const AuxFactory &...auxFactory)
{
    for (int mask = 0; mask < 8; mask++)
    {
        // The mask's bits are independent switches: mask 5 is text with gradients and without
        // density.
        const bool gradients = mask & 1, density = mask & 2, ascii = mask & 4;
        Parameters parameters;
        parameters.outputGradients = gradients;
        parameters.outputDensity = density;
        parameters.polygonMesh = true;
        std::string files[2];
        for (int inCore = 0; inCore < 2; inCore++)
        {
            const std::string path = AppTest::TempPath("mesh_" + std::to_string(mask) + "_" + std::to_string(inCore));
            // The path has no extension, so the file is read back under the path with ".ply"
            // added. The null callback stands for no other outputs.
            Program::WriteMesh(gradients, density, inCore != 0, implicit, parameters, path, ascii, nullptr,
                               auxFactory...);
            files[inCore] = AppTest::ReadBytes(path + ".ply");
            std::remove((path + ".ply").c_str());
            EXPECT_TRUE(implicit.received.polygonMesh);
        }
        SCOPED_TRACE("mask " + std::to_string(mask));
        // The buffers' kind changes nothing in the file.
        EXPECT_EQ(files[0], files[1]);
        const std::string expected = std::string("ply\nformat ") + (ascii ? "ascii" : "binary_little_endian") +
                                     " 1.0\nelement vertex 4\n" + VertexProperties(gradients, density, dataProperties) +
                                     "element face 4\nproperty list int int vertex_indices\nend_header\n";
        EXPECT_EQ(Header(files[0]), expected);
        if (ascii)
        {
            // Vertex 1 of the file: position (1, 0, 0), gradient (2, 0, 0), density 1.5, then the data.
            std::string line = "1 0 0 ";
            if (gradients) line += "2 0 0 ";
            if (density) line += "1.5 ";
            line += asciiVertex0 + "\n";
            const std::string body = files[0].substr(expected.size());
            // The second line starts after the first line break. With both switches on and no data
            // it reads "1 0 0 2 0 0 1.5 ", with the space before the line break that the writer
            // leaves.
            const size_t second = body.find('\n') + 1;
            EXPECT_EQ(body.substr(second, body.find('\n', second) + 1 - second), line);
            EXPECT_NE(body.find("3 0 2 1 \n"), std::string::npos) << body;
        }
        else
        {
            const size_t floats = 3 + (gradients ? 3 : 0) + (density ? 1 : 0);
            // A lower bound, as data bytes come on top: four vertices of 4-byte floats and four
            // faces of 16 bytes, a count and three indices. With gradients and density that is 4 *
            // 28 + 64 = 176 bytes after the header.
            EXPECT_GE(files[0].size(), expected.size() + 4 * (4 * floats) + 4 * 16);
        }
    }
}

TEST(MeshOutput, EveryVariantWritesItsPropertiesAndTheSameFileInAndOutOfCore)
{
    // Without data.
    CheckAllVariants(TetrahedronImplicit<>(), "", "");

    // Colours: floats in the record, truncated to bytes in the file.
    TetrahedronImplicit<P3> coloured;
    // Vertex 1 has 10.9 in red, so the expected "10 20 255 " tells truncation from rounding, which
    // would give 11.
    std::get<0>(coloured.data) = {P3(1, 2, 3), P3(10.9f, 20, 255), P3(0, 0, 0), P3(7, 8, 9)};
    CheckAllVariants(coloured, "property uchar red\nproperty uchar green\nproperty uchar blue\n", "10 20 255 ",
                     VertexFactory::RGBColorFactory<float>(VertexFactory::DiskType::UChar, false));

    // Further values under their input names and types.
    std::vector<PlyPropertyDesc> descs(2);
    descs[0].name = "quality";
    descs[0].externalType = PlyTypeCode::Float32;
    descs[1].name = "label";
    descs[1].externalType = PlyTypeCode::UChar;
    TetrahedronImplicit<PD> valued;
    for (int k = 0; k < 4; k++)
    {
        PD p(2);
        // For vertex 1 this gives 0.25 and 2; the second is a float in the record and a uchar in
        // the file.
        p[0] = 0.25f * static_cast<float>(k), p[1] = static_cast<float>(k + 1);
        std::get<0>(valued.data).push_back(p);
    }
    CheckAllVariants(valued, "property float quality\nproperty uchar label\n", "0.25 2 ",
                     VertexFactory::DynamicFactory<float>(descs));
}

TEST(MeshOutput, UnwritableFileFailsWithThePlyWritersMessage)
{
    // The folder is not created, so opening the mesh file has to fail. Buffers are kept in memory,
    // which leaves that as the failing step.
    const std::string path = AppTest::TempPath("no_such_dir/mesh.ply");
    const std::string message = AppTest::ThrownReport(
        [&] { Program::WriteMesh(false, false, true, TetrahedronImplicit<>(), Parameters(), path, false, nullptr); });
    EXPECT_NE(message.find("Could not create ply file for writing: " + path), std::string::npos) << message;
}

TEST(MeshOutput, TheOtherOutputsAreWrittenAfterTheExtractionAndNotForAnEmptySurface)
{
    for (bool inCore : {false, true})
    {
        SCOPED_TRACE(inCore);
        // A surface: the other outputs come after the extraction and before the mesh file exists.
        const std::string path = AppTest::TempPath("ordered.PLY");
        std::remove(path.c_str());
        // Starts as true, so the check below also fails if the callback does not run.
        bool meshExistedBefore = true;
        int calls = 0;
        Program::WriteMesh(false, false, inCore, TetrahedronImplicit<>(), Parameters(), path, false,
                           [&]
                           {
                               calls++;
                               // ReadBytes gives an empty string for a missing file, so this asks
                               // whether the mesh already has content.
                               meshExistedBefore = !AppTest::ReadBytes(path).empty();
                           });
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(meshExistedBefore);
        // An upper-case extension is the extension.
        EXPECT_EQ(AppTest::ReadBytes(path).substr(0, 4), "ply\n");
        EXPECT_EQ(AppTest::ReadBytes(path + ".ply"), "");
        std::remove(path.c_str());

        // No surface: an error, no other output, no file, and an earlier mesh stays.
        const std::string empty = AppTest::TempPath("empty.ply");
        AppTest::WriteBytes(empty, "earlier mesh");
        // Cleared because the callback above has already counted one call.
        calls = 0;
        const std::string message = AppTest::ThrownReport(
            [&] {
                Program::WriteMesh(false, false, inCore, EmptyImplicit(), Parameters(), empty, false, [&] { calls++; });
            });
        EXPECT_EQ(AppTest::MessageLine(message), "The reconstructed surface is empty: no mesh is written to " + empty);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(AppTest::ReadBytes(empty), "earlier mesh");
        std::remove(empty.c_str());
    }

    // Buffers that cannot be made (TMPDIR names a folder that does not exist): the mesh fails, the other outputs,
    // which need no buffer, are still written.
    const char *saved = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string savedFolder = saved ? saved : "";
    const std::string missing = AppTest::TempPath("no_such_folder");
    setenv("TMPDIR", missing.c_str(), 1);
    const std::string path = AppTest::TempPath("unbuffered.ply");
    int calls = 0;
    testing::internal::CaptureStderr();
    // Buffers on disk are requested, so the missing folder matters. The callback must still run
    // once, and the error reported must be the one from the buffers.
    const std::string message = AppTest::ThrownReport(
        [&] { Program::WriteMesh(false, false, false, TetrahedronImplicit<>(), Parameters(), path, false, [&] { calls++; }); });
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Restored before the checks, since the environment belongs to the whole process. A variable
    // that was unset is removed again, not left as an empty string.
    if (saved)
        setenv("TMPDIR", savedFolder.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(AppTest::MessageLine(message), "Failed to open temporary file");
    EXPECT_NE(warnings.find("Cannot create a temporary buffer file in " + missing + ": No such file or directory\n"),
              std::string::npos)
        << warnings;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(AppTest::ReadBytes(path), "");
}
} // namespace
} // namespace Velmora
