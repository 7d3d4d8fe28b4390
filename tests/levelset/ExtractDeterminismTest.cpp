// The extraction gives the same bytes whatever the threads: vertices (positions, gradients, densities, data), their
// order and the faces of a fixed tree and solution come out identical on one thread and on several, with every back
// end, both schedules and any chunk size, and in repeated runs. The data field and the density differ from cell to
// cell, so a vertex whose data were taken at the centre of another of the cells around its edge would show.
#include "ExtractTestUtilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using namespace ExtractTest;
using TestSupport::PoolConfig;

const Quadric &TestSphere()
{
    static const Quadric sphere = Sphere(Point3(0.52f, 0.47f, 0.5f), 0.3);
    return sphere;
}

enum class Kind
{
    Plain,
    Colour,
    Extra
};

struct Case
{
    std::string name;
    unsigned int signature;
    TreeShape shape;
    Kind kind;
    bool density;
    bool nonLinearFit, outputGradients, forceManifold, polygonMesh;
};

const std::vector<Case> &Cases()
{
    static const std::vector<Case> cases = {
        {"Degree1LinearDensity", 3, {"BandAndRandom", 3, 5, 0.15, 2}, Kind::Plain, true, false, false, false, false},
        {"Degree2ColourGradients", 6, {"BandAndRandom", 3, 5, 0.2, 3}, Kind::Colour, false, true, true, false, false},
        {"Degree2NeumannExtraManifold",
         8,
         {"BandAndRandom", 2, 5, 0.2, 4},
         Kind::Extra,
         true,
         true,
         false,
         true,
         false},
        {"Degree1DirichletColourPolygons", 4, {"Band", 3, 5, 0.0, 5}, Kind::Colour, true, false, true, false, true},
        {"Degree2DirichletPlainManifold",
         7,
         {"BandAndRandom", 3, 5, 0.15, 6},
         Kind::Plain,
         false,
         false,
         false,
         true,
         false},
    };
    return cases;
}

// Both schedules, the serial back end with several threads, thread counts from 2 to 8 and chunk sizes from 1 to far
// beyond a layer. The async back end starts its threads for every loop, so it runs on fewer cases (below).
const std::vector<PoolConfig> &Configs()
{
    static const std::vector<PoolConfig> configs = {
        {4, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 16},    {3, ThreadPool::OPEN_MP, ThreadPool::STATIC, 7},
        {2, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 1},     {8, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 3},
        {8, ThreadPool::OPEN_MP, ThreadPool::STATIC, 100000}, {3, ThreadPool::NONE, ThreadPool::DYNAMIC, 16},
    };
    return configs;
}

// The bytes of a record's components, one after the other.
void Append(std::string &bytes, const void *data, size_t size) { bytes.append(static_cast<const char *>(data), size); }
void Append(std::string &bytes, float value) { Append(bytes, &value, sizeof(value)); }
void Append(std::string &bytes, const Point3 &p)
{
    for (int k = 0; k < 3; k++) Append(bytes, p[k]);
}
void Append(std::string &bytes, const Colour &c) { Append(bytes, c.get<0>()); }
void Append(std::string &bytes, const Extra &e)
{
    const Point<float> &v = e.get<0>();
    const unsigned int dim = v.dim();
    Append(bytes, &dim, sizeof(dim));
    for (unsigned int k = 0; k < dim; k++) Append(bytes, v[k]);
}

template <typename... Data>
std::string Bytes(const MemoryStream<Point3, Point3, float, Data...> &vertices, const Polygons &polygons)
{
    std::string bytes;
    for (const auto &record : vertices.records)
        std::apply([&](const auto &...component) { (Append(bytes, component), ...); }, record);
    for (const auto &record : polygons.records)
    {
        const std::vector<int> &face = std::get<0>(record);
        const size_t n = face.size();
        Append(bytes, &n, sizeof(n));
        Append(bytes, face.data(), n * sizeof(int));
    }
    return bytes;
}

// A value per cell of every depth, different between neighbours: which cell's centre a vertex takes its data at
// decides its data.
float CellValue(const Tree &tree, const Node *node, int axis)
{
    int d, off[3];
    tree._localDepthAndOffset(node, d, off);
    return float((off[0] * 7 + off[1] * 13 + off[2] * 29 + axis * 5 + d * 3) % 17);
}

template <typename Value> SparseNodeData<ProjectiveData<Value, float>, Pack<0, 0, 0>> Field(const Tree &tree)
{
    SparseNodeData<ProjectiveData<Value, float>, Pack<0, 0, 0>> field;
    for (int i = 0; i < tree.sortedNodes.size(); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        if (!IsActiveNode(node) || tree._localDepth(node) < 0) continue;
        Point<float, 3> colour;
        for (int k = 0; k < 3; k++) colour[k] = CellValue(tree, node, k);
        if constexpr (std::is_same<Value, Colour>::value)
            field[node] = ProjectiveData<Colour, float>(Colour(colour), 1.f + colour[0]);
        else
        {
            Point<float> values(2);
            values[0] = colour[1], values[1] = colour[2];
            field[node] = ProjectiveData<Extra, float>(Extra(values), 1.f + colour[0]);
        }
    }
    return field;
}

using ColourField = SparseNodeData<ProjectiveData<Colour, float>, Pack<0, 0, 0>>;
using ExtraField = SparseNodeData<ProjectiveData<Extra, float>, Pack<0, 0, 0>>;

// The bytes of one extraction of the case on the process-wide pool settings.
template <unsigned int K>
std::string Extract(const Case &c, const Tree &tree, const DenseNodeData<float, Pack<K, K, K>> &coefficients,
                    const Tree::DensityEstimator<2> *density, const ColourField &colours, const ExtraField &extras)
{
    Polygons polygons;
    auto run = [&](auto extractor, auto &vertices, const auto *field, const auto &zero)
    {
        decltype(extractor)::Extract(Pack<K, K, K>(), Pack<2>(), Pack<0>(), tree, tree.maxDepth, density, field,
                                     coefficients, 0.f, vertices, polygons, zero, c.nonLinearFit, c.outputGradients,
                                     c.forceManifold, c.polygonMesh);
        return Bytes(vertices, polygons);
    };
    if (c.kind == Kind::Colour)
    {
        ColourVertices vertices;
        return run(ColourExtractor(), vertices, &colours, Colour());
    }
    if (c.kind == Kind::Extra)
    {
        ExtraVertices vertices;
        return run(ExtraExtractor(), vertices, &extras, Extra(Point<float>(2)));
    }
    PlainVertices vertices;
    return run(Plain(), vertices, static_cast<const Plain::DataField *>(nullptr), static_cast<unsigned char>(0));
}

// The serial run of the case, then every threaded setting `repeats` times, each compared byte for byte with it.
template <unsigned int K> void Check(const Case &c, const std::vector<PoolConfig> &configs, int repeats)
{
    const std::unique_ptr<Tree> tree = MakeTree(TestSphere(), c.shape, FEMSignature<K>::Degree);
    // Weights at the complete depth only: every boundary type reproduces the sphere there.
    const DenseNodeData<float, Pack<K, K, K>> coefficients = Coefficients<K>(*tree, TestSphere(), {0, 0, 0.5, 0.5});
    Tree::DensityEstimator<2> density(2, 1.5f);
    for (int i = 0; i < tree->sortedNodes.size(); i++)
    {
        const Node *node = tree->sortedNodes.treeNodes[i];
        const int d = tree->_localDepth(node);
        if (d >= 0 && d <= 2) density[node] = 3.f + CellValue(*tree, node, 0);
    }
    const Tree::DensityEstimator<2> *densityWeights = c.density ? &density : nullptr;
    const ColourField colours = c.kind == Kind::Colour ? Field<Colour>(*tree) : ColourField();
    const ExtraField extras = c.kind == Kind::Extra ? Field<Extra>(*tree) : ExtraField();

    std::string serial;
    {
        TestSupport::PoolSettings pool(TestSupport::SerialConfig);
        serial = Extract<K>(c, *tree, coefficients, densityWeights, colours, extras);
    }
    ASSERT_GT(serial.size(), 10000u);
    for (const PoolConfig &config : configs)
        for (int r = 0; r < repeats; r++)
        {
            SCOPED_TRACE(std::to_string(config.threads) + " threads, back end " + std::to_string(config.type) +
                         ", schedule " + std::to_string(config.schedule) + ", chunk " + std::to_string(config.chunk) +
                         ", run " + std::to_string(r));
            TestSupport::PoolSettings pool(config);
            const std::string threaded = Extract<K>(c, *tree, coefficients, densityWeights, colours, extras);
            ASSERT_EQ(threaded.size(), serial.size());
            EXPECT_TRUE(threaded == serial);
        }
}

void CheckCase(const Case &c, const std::vector<PoolConfig> &configs, int repeats)
{
    SCOPED_TRACE(c.name);
    switch (c.signature)
    {
    case 3:
        return Check<3>(c, configs, repeats);
    case 4:
        return Check<4>(c, configs, repeats);
    case 6:
        return Check<6>(c, configs, repeats);
    case 7:
        return Check<7>(c, configs, repeats);
    default:
        return Check<8>(c, configs, repeats);
    }
}

TEST(LevelSetExtractDeterminism, EveryPoolSettingGivesTheSerialBytes)
{
    for (const Case &c : Cases()) CheckCase(c, Configs(), 1);
}

TEST(LevelSetExtractDeterminism, RepeatedThreadedRunsGiveTheSerialBytes)
{
    CheckCase(Cases()[1], {{8, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 1}}, 10);
}

TEST(LevelSetExtractDeterminism, TheAsyncBackEndGivesTheSerialBytes)
{
    for (size_t c : {1, 2}) CheckCase(Cases()[c], {{5, ThreadPool::ASYNC, ThreadPool::DYNAMIC, 32}}, 1);
}
} // namespace
} // namespace Velmora
