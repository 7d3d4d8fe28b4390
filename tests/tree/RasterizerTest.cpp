/*
 * Tests the cutting of triangles into pieces that are filed, with the index of their triangle, in
 * the cells of a regular grid over the unit cube. Small hand-made triangles fix the rules for cell
 * planes and cube faces, and random ones are compared cell by cell with a separate polygon clipper
 * written here. A serial run then serves as the reference for the locked and per-thread ways of
 * filling the grid, under several thread pool set-ups. Because threads may add entries in
 * different orders, grids are sorted by triangle index before they are compared. The last tests
 * check that errors come out of the rasterizer as exceptions with a given text.
 */
#include "tests/support/PoolSettings.h"
#include "tests/support/Thrown.h"
#include "tree/Rasterizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::ExpectThrowWith;
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;
using TestSupport::SerialConfig;
using TestSupport::ThreadedConfigs;
using P = Point<float, 3>;
using Triangle = Simplex<float, 3, 2>;
using Raster = Rasterizer<float, 3>;
using Safety = Raster::ThreadSafety;
using Grid = Raster::Grid<int, 2>;

// A triangle list viewed as a simplicial complex.
struct TriangleList : public SimplicialComplex<float, 3, 2>
{
    std::vector<Triangle> triangles;
    size_t size() const override { return triangles.size(); }
    // Uses at(), so an index past the end throws std::out_of_range instead of reading outside the
    // vector.
    Triangle operator[](size_t i) const override { return triangles.at(i); }
};

// Takes the vector by value and moves it into the list, so a caller that passes a temporary pays
// for no copy of the triangles.
TriangleList List(std::vector<Triangle> triangles)
{
    TriangleList list;
    list.triangles = std::move(triangles);
    return list;
}

// Rounding can leave the squared area of a sliver slightly below zero. The clamp turns that into
// 0, where the square root would otherwise give NaN and upset the sums.
double Area(const Triangle &t) { return std::sqrt(std::max(0.0, double(t.squaredArea()))); }

// Area of the part of triangle `t` inside the box [lo, hi], by clipping it as a polygon, plane by plane.
double ClippedArea(const Triangle &t, const double lo[3], const double hi[3])
{
    using V = std::array<double, 3>;
    // Starts as the three corners and is cut by six half-spaces in turn. A plane can add a corner,
    // so the polygon may grow beyond three points, but it stays convex.
    std::vector<V> polygon;
    for (int k = 0; k < 3; k++) polygon.push_back({t[k][0], t[k][1], t[k][2]});
    for (int a = 0; a < 3; a++)
        for (int side = 0; side < 2; side++)
        {
            // Keep the points with s * (x[a] - bound) <= 0.
            const double bound = side ? hi[a] : lo[a], s = side ? 1 : -1;
            std::vector<V> out;
            for (size_t i = 0; i < polygon.size(); i++)
            {
                // The modulo closes the polygon: the last point is paired with the first, so the
                // closing edge is clipped too.
                const V &u = polygon[i], &v = polygon[(i + 1) % polygon.size()];
                // Signed distances to the plane, negative inside. For a lower bound s is -1, so x
                // = 0.3 against the bound 0.25 gives -0.05 and is kept.
                const double du = s * (u[a] - bound), dv = s * (v[a] - bound);
                // A point exactly on the plane is kept here, and the crossing test below needs
                // strictly opposite signs, so such a point isn't added a second time as an
                // intersection.
                if (du <= 0) out.push_back(u);
                if ((du < 0 && dv > 0) || (du > 0 && dv < 0))
                {
                    // Fraction of the way from u to v at which the edge meets the plane. With u at
                    // 0.2, v at 0.6 and an upper bound of 0.5, du is -0.3 and dv is 0.1, so w is
                    // 0.75 and the new point lies at 0.2 + 0.75 * 0.4 = 0.5.
                    const double w = du / (du - dv);
                    out.push_back({u[0] + w * (v[0] - u[0]), u[1] + w * (v[1] - u[1]), u[2] + w * (v[2] - u[2])});
                }
            }
            // The result of one plane is the input of the next. Once nothing is left, the
            // remaining planes can't bring anything back, so the area is 0.
            polygon = out;
            if (polygon.empty()) return 0;
        }
    // Sums the cross products of a triangle fan around polygon[0]. The polygon is flat and convex,
    // so the products point the same way and the length of the sum is twice the area. A polygon of
    // one or two points leaves the sum at zero.
    double n[3] = {0, 0, 0};
    for (size_t i = 1; i + 1 < polygon.size(); i++)
    {
        const V &a = polygon[0], &b = polygon[i], &c = polygon[i + 1];
        const double e[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, f[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        n[0] += e[1] * f[2] - e[2] * f[1];
        n[1] += e[2] * f[0] - e[0] * f[2];
        n[2] += e[0] * f[1] - e[1] * f[0];
    }
    return 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

// Corner a is drawn from a range wider than the unit cube and the other two lie at most 0.4 from
// it along each axis, so the list can hold triangles inside, outside and across the cube's faces.
// The fixed seed makes a run repeatable.
std::vector<Triangle> RandomTriangles(size_t count, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coordinate(-0.3f, 1.3f), step(-0.4f, 0.4f);
    std::vector<Triangle> triangles;
    for (size_t i = 0; i < count; i++)
    {
        const P a(coordinate(rng), coordinate(rng), coordinate(rng));
        triangles.emplace_back(a, a + P(step(rng), step(rng), step(rng)), a + P(step(rng), step(rng), step(rng)));
    }
    return triangles;
}

// Counts pieces, not triangles: a triangle that crosses several cells is counted once for each
// piece it leaves in them.
size_t EntryCount(const Grid &grid)
{
    size_t count = 0;
    for (size_t c = 0; c < grid.size(); c++) count += grid[c].size();
    return count;
}

// --- Single triangles ---

struct SingleCase
{
    const char *name;
    Triangle triangle;
    // Expected total area of the entries, and the x cell that all entries lie in (-1: any).
    double area;
    int xCell;
};

TEST(Rasterizer, PlacesSingleTrianglesByTheClippingAndPlaneRules)
{
    // Depth 2 means 4 cells along each axis, each 0.25 wide, and 64 in total.
    const unsigned int depth = 2;
    // A triangle lying in a plane between two cells belongs to the lower one: x = 0.5 goes to cell
    // 1, which spans 0.25 to 0.5, and x = 1 goes to cell 3. The faces x = 0 and z = 0 have no cell
    // below them, so nothing is stored. The area 0.21 is half of 0.6 * 0.7; the crossing case has
    // 0.4 * 0.4 / 2 = 0.08 and loses a corner of 0.2 * 0.2 / 2 = 0.02.
    const SingleCase cases[] = {
        {"wholly outside", Triangle(P(1.2f, 0.1f, 0.1f), P(1.5f, 0.1f, 0.1f), P(1.2f, 0.6f, 0.1f)), 0, -1},
        // Half of it lies beyond x = 1.
        {"crossing x = 1", Triangle(P(0.8f, 0.1f, 0.3f), P(1.2f, 0.1f, 0.3f), P(0.8f, 0.5f, 0.3f)), 0.08 - 0.02, 3},
        {"in the face x = 0", Triangle(P(0, 0.1f, 0.1f), P(0, 0.7f, 0.1f), P(0, 0.1f, 0.8f)), 0, -1},
        {"in the face x = 1", Triangle(P(1, 0.1f, 0.1f), P(1, 0.7f, 0.1f), P(1, 0.1f, 0.8f)), 0.21, 3},
        {"in the face z = 0", Triangle(P(0.1f, 0.1f, 0), P(0.7f, 0.1f, 0), P(0.1f, 0.8f, 0)), 0, -1},
        {"in the cell plane x = 0.5", Triangle(P(0.5f, 0.1f, 0.1f), P(0.5f, 0.7f, 0.1f), P(0.5f, 0.1f, 0.8f)), 0.21, 1},
        {"zero area", Triangle(P(0.1f, 0.1f, 0.1f), P(0.1f, 0.1f, 0.1f), P(0.7f, 0.6f, 0.2f)), 0, -1},
        {"one point", Triangle(P(0.3f, 0.3f, 0.3f), P(0.3f, 0.3f, 0.3f), P(0.3f, 0.3f, 0.3f)), 0, -1},
    };
    for (const SingleCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        const Grid grid = Raster::Rasterize<int, 2>(List({c.triangle}), depth, Safety(Safety::SERIAL));
        ASSERT_EQ(grid.size(), 64u);
        // The pieces are summed over the whole grid, because one triangle may be spread over many
        // cells and cut into several pieces in one of them.
        double area = 0;
        for (unsigned int z = 0; z < 4; z++)
            for (unsigned int y = 0; y < 4; y++)
                for (unsigned int x = 0; x < 4; x++)
                    for (const auto &entry : grid(x, y, z))
                    {
                        // The first member of an entry is the triangle's index in the list, which
                        // can only be 0 with a single triangle. Pieces without area must not be
                        // stored at all.
                        EXPECT_EQ(entry.first, 0);
                        EXPECT_GT(Area(entry.second), 0);
                        area += Area(entry.second);
                        if (c.xCell >= 0)
                        {
                            EXPECT_EQ(int(x), c.xCell);
                        }
                    }
        EXPECT_NEAR(area, c.area, 1e-6);
        // The tolerance above would let a tiny leftover piece pass, so a case with no expected
        // area must also have no entries.
        if (c.area == 0)
        {
            EXPECT_EQ(EntryCount(grid), 0u);
        }
    }
}

// --- Pieces against an independent clipping ---

TEST(Rasterizer, PiecesCoverEachTriangleCellByCell)
{
    const TriangleList list = List(RandomTriangles(40, 7));
    // Depth 1 gives 8 large cells and depth 3 gives 512 small ones, so the same triangles are cut
    // both coarsely and finely.
    for (const unsigned int depth : {1u, 3u})
    {
        SCOPED_TRACE(depth);
        const unsigned int res = 1u << depth;
        const Grid grid = Raster::Rasterize<int, 2>(list, depth, Safety(Safety::SERIAL));
        ASSERT_EQ(grid.size(), size_t(res) * res * res);
        for (unsigned int z = 0; z < res; z++)
            for (unsigned int y = 0; y < res; y++)
                for (unsigned int x = 0; x < res; x++)
                {
                    const unsigned int cell[] = {x, y, z};
                    double lo[3], hi[3];
                    // Bounds of the cell in the unit cube. At depth 3, cell 5 spans 5/8 = 0.625 to
                    // 6/8 = 0.75.
                    for (int a = 0; a < 3; a++) lo[a] = double(cell[a]) / res, hi[a] = double(cell[a] + 1) / res;
                    std::vector<double> area(list.size(), 0);
                    for (const auto &entry : grid(x, y, z))
                    {
                        // These two have to stop the test on failure, since the index is used to
                        // address the area vector right after.
                        ASSERT_GE(entry.first, 0);
                        ASSERT_LT(size_t(entry.first), list.size());
                        area[entry.first] += Area(entry.second);
                        for (int k = 0; k < 3; k++)
                            for (int a = 0; a < 3; a++)
                            {
                                // Cut points are computed in float, so a corner may miss the
                                // cell's bounds by a rounding error. The margin allows for that.
                                EXPECT_GE(entry.second[k][a], lo[a] - 1e-5);
                                EXPECT_LE(entry.second[k][a], hi[a] + 1e-5);
                            }
                    }
                    // Runs over the whole list and not just the triangles found in the cell. A
                    // triangle without an entry has area 0 here, so a missing piece shows up as
                    // well as a surplus one.
                    for (size_t i = 0; i < list.size(); i++)
                        EXPECT_NEAR(area[i], ClippedArea(list.triangles[i], lo, hi), 1e-5)
                            << "triangle " << i << " cell " << x << " " << y << " " << z;
                }
    }
}

TEST(Rasterizer, CellIndexIsTheDeepestSharedCellAboveTheGridDepth)
{
    // Inside cell (1, 2, 0) of depth 2 and no deeper shared cell: depth 2 on a grid of depth 4.
    const Triangle small(P(0.26f, 0.51f, 0.05f), P(0.49f, 0.52f, 0.06f), P(0.27f, 0.74f, 0.2f));
    // At depth 2, x from 0.26 to 0.49 lies in cell 1, y from 0.51 to 0.74 in cell 2 and z from
    // 0.05 to 0.2 in cell 0. One level deeper the x plane at 0.375 separates the corners, so the
    // search ends at depth 2.
    Raster::_RegularGridIndex index(4, small);
    EXPECT_EQ(index.depth, 2);
    EXPECT_EQ(index.index[0], 1u);
    EXPECT_EQ(index.index[1], 2u);
    EXPECT_EQ(index.index[2], 0u);
    // Never deeper than one above the grid: a tiny triangle on a grid of depth 3 gives depth 2.
    const Triangle tiny(P(0.9f, 0.9f, 0.9f), P(0.901f, 0.9f, 0.9f), P(0.9f, 0.901f, 0.9f));
    Raster::_RegularGridIndex deep(3, tiny);
    EXPECT_EQ(deep.depth, 2);
    // 0.9 * 4 = 3.6, which falls in cell 3.
    EXPECT_EQ(deep.index[0], 3u);
    // Coordinate 1 lies in the last cell.
    const Triangle corner(P(1, 1, 1), P(0.99f, 1, 1), P(1, 0.99f, 1));
    // At depth 4 there are 16 cells along an axis. 0.99 * 16 = 15.84 gives cell 15, while 1 * 16 =
    // 16 would be one past the end and has to be counted in cell 15.
    Raster::_RegularGridIndex last(5, corner);
    EXPECT_EQ(last.depth, 4);
    for (int a = 0; a < 3; a++) EXPECT_EQ(last.index[a], 15u);
    // A triangle spanning the centre planes only shares the root cell.
    const Triangle wide(P(0.1f, 0.1f, 0.1f), P(0.9f, 0.1f, 0.1f), P(0.1f, 0.9f, 0.1f));
    EXPECT_EQ(Raster::_RegularGridIndex(6, wide).depth, 0);
}

// --- Thread-safety kinds ---

// The entries of every cell, by triangle index; a triangle's own pieces keep their order.
std::vector<std::vector<std::pair<int, Triangle>>> Canonical(const Grid &grid)
{
    std::vector<std::vector<std::pair<int, Triangle>>> cells(grid.size());
    for (size_t c = 0; c < grid.size(); c++)
    {
        // Works on a copy, so the grid under test keeps its own order.
        cells[c] = grid[c];
        // The sort must be stable: pieces of one triangle compare equal, and a plain sort could
        // swap them and make equal grids look different.
        std::stable_sort(cells[c].begin(), cells[c].end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    }
    return cells;
}

void ExpectSameEntries(const Grid &expected, const Grid &actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    const auto e = Canonical(expected), a = Canonical(actual);
    for (size_t c = 0; c < e.size(); c++)
    {
        // The loop below indexes both cells by the same i, so a difference in size has to end the
        // comparison here.
        ASSERT_EQ(e[c].size(), a[c].size()) << "cell " << c;
        for (size_t i = 0; i < e[c].size(); i++)
        {
            EXPECT_EQ(e[c][i].first, a[c][i].first);
            // Coordinates are compared exactly, without a tolerance. The way the grid is filled
            // may change the order of entries but not the arithmetic that makes a piece.
            for (int k = 0; k < 3; k++)
                for (int d = 0; d < 3; d++) EXPECT_EQ(e[c][i].second[k][d], a[c][i].second[k][d]);
        }
    }
}

TEST(Rasterizer, ThreadSafetyKindsGiveTheSamePiecesPerCell)
{
    const TriangleList list = List(RandomTriangles(300, 11));
    const unsigned int depth = 3;
    // Declared outside the inner block so that the reference grid outlives the single-thread pool
    // settings it was made under.
    Grid serial;
    {
        PoolSettings pool(1, ThreadPool::NONE);
        serial = Raster::Rasterize<int, 2>(list, depth, Safety(Safety::SERIAL));
    }
    // More pieces than triangles shows that some triangles really were split, so the comparisons
    // below aren't limited to whole triangles.
    ASSERT_GT(EntryCount(serial), list.size());
    // Serial order within a cell is triangle order.
    for (size_t c = 0; c < serial.size(); c++)
        for (size_t i = 1; i < serial[c].size(); i++) EXPECT_LE(serial[c][i - 1].first, serial[c][i].first);

    // Lock depths 0, 2 and 3 cover both ends of the allowed range, which reaches up to the grid
    // depth itself.
    const Safety kinds[] = {Safety(Safety::LOCKED_CELLS, 0), Safety(Safety::LOCKED_CELLS, 2),
                            Safety(Safety::LOCKED_CELLS, depth), Safety(Safety::PER_THREAD_GRIDS),
                            Safety(Safety::SERIAL)};
    std::vector<PoolConfig> configs(std::begin(ThreadedConfigs), std::end(ThreadedConfigs));
    configs.push_back(SerialConfig);
    for (const PoolConfig &config : configs)
        for (const Safety &kind : kinds)
        {
            SCOPED_TRACE(std::to_string(config.threads) + " threads, kind " + std::to_string(kind.type) +
                         ", lock depth " + std::to_string(kind.lockDepth));
            PoolSettings pool(config.threads, config.type, config.schedule, 7);
            ExpectSameEntries(serial, Raster::Rasterize<int, 2>(list, depth, kind));
        }
}

// Records which thread asked for each triangle.
struct RecordingList : public TriangleList
{
    // Mutable because operator[] is const. It has to be resized to the number of triangles before
    // rasterizing, or at() throws.
    mutable std::vector<std::thread::id> askedBy;
    Triangle operator[](size_t i) const override
    {
        // Each triangle has its own slot, so threads that ask for different triangles write to
        // different elements and need no lock.
        askedBy.at(i) = std::this_thread::get_id();
        return triangles.at(i);
    }
};

TEST(Rasterizer, PerThreadGridsListEntriesByThread)
{
    RecordingList list;
    list.triangles = RandomTriangles(200, 3);
    list.askedBy.resize(list.size());
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings pool(config.threads, config.type, config.schedule, 2);
        const Grid grid = Raster::Rasterize<int, 2>(list, 2, Safety(Safety::PER_THREAD_GRIDS));
        // In every cell, each thread's entries form one run, in the order that thread produced them. Under the
        // static schedule the thread number of a triangle follows from its index (chunks of 2 dealt round
        // robin), and the runs come in thread order; one system thread may run the shares of several thread
        // numbers there, so only the dynamic schedule is checked by system thread.
        for (size_t c = 0; c < grid.size(); c++)
        {
            // Threads whose run of entries in this cell has already begun. It starts empty for
            // each cell, since the order of threads is judged cell by cell.
            std::vector<std::thread::id> finished;
            for (size_t i = 0; i < grid[c].size(); i++)
            {
                const int triangle = grid[c][i].first;
                if (config.schedule == ThreadPool::STATIC)
                {
                    if (i == 0) continue;
                    const int previous = grid[c][i - 1].first;
                    // With 4 threads, triangle 13 is in chunk 13 / 2 = 6 and belongs to thread
                    // number 6 % 4 = 2.
                    const unsigned int t = static_cast<unsigned int>(triangle / 2) % config.threads;
                    const unsigned int u = static_cast<unsigned int>(previous / 2) % config.threads;
                    EXPECT_LE(u, t) << "cell " << c;
                    if (u == t)
                    {
                        EXPECT_LE(previous, triangle) << "cell " << c;
                    }
                    continue;
                }
                const std::thread::id thread = list.askedBy[triangle];
                // The run of the same thread goes on. Equal indices are allowed, because one
                // triangle can leave several pieces in a cell.
                if (i > 0 && list.askedBy[grid[c][i - 1].first] == thread)
                {
                    EXPECT_LE(grid[c][i - 1].first, triangle);
                    continue;
                }
                // A new run starts here. If its thread were already in the list, its entries would
                // be split by those of another thread.
                EXPECT_EQ(std::count(finished.begin(), finished.end(), thread), 0) << "cell " << c;
                finished.push_back(thread);
            }
        }
    }
}

// --- Failures ---

TEST(Rasterizer, RejectsBadSettingsAndDepthZero)
{
    const TriangleList inside = List({Triangle(P(0.1f, 0.1f, 0.1f), P(0.6f, 0.1f, 0.1f), P(0.1f, 0.6f, 0.1f))});
    // Lies wholly beyond the cube, so clipping leaves nothing of it.
    const TriangleList outside = List({Triangle(P(2, 2, 2), P(3, 2, 2), P(2, 3, 2))});
    ExpectThrowWith([&] { Raster::Rasterize<int, 2>(inside, 2, Safety(Safety::LOCKED_CELLS, 3)); },
                    "Lock depth cannot excceed depth: 3 <= 2");
    ExpectThrowWith([&] { Raster::Rasterize<int, 2>(inside, 2, Safety(static_cast<Safety::Type>(7))); },
                    "Unrecognized thread safety type: 7");
    for (const Safety kind :
         {Safety(Safety::SERIAL), Safety(Safety::LOCKED_CELLS, 0), Safety(Safety::PER_THREAD_GRIDS)})
    {
        // Set anew for each kind, so that both the throwing call and the one that succeeds run
        // with the same three-thread pool.
        PoolSettings pool(3, ThreadPool::OPEN_MP);
        ExpectThrowWith([&] { Raster::Rasterize<int, 2>(inside, 0, kind); }, "Simplex is not in unit cube: ");
        // Nothing left after clipping: the single cell stays empty.
        const Grid grid = Raster::Rasterize<int, 2>(outside, 0, kind);
        ASSERT_EQ(grid.size(), 1u);
        EXPECT_TRUE(grid[0].empty());
    }
    // Depth 32 would need 2^32 cells along an axis, one more than the largest 32-bit unsigned
    // value.
    ExpectThrowWith([&] { Raster::Rasterize<int, 2>(inside, 32, Safety(Safety::SERIAL)); },
                    "Rasterization depth too large: 32");
}

TEST(Rasterizer, BadVertexIndexOfAnIndexedComplexReachesTheCaller)
{
    const std::vector<P> vertices = {P(0.1f, 0.1f, 0.1f), P(0.6f, 0.1f, 0.1f), P(0.1f, 0.6f, 0.1f)};
    // The first triangle is valid. The second refers to vertex 3, one past the last valid index 2.
    const std::vector<SimplexIndex<2, int>> triangles = {{0, 1, 2}, {0, 1, 3}};
    // Building the complex must not throw, as this line is outside the check: the bad index is
    // reported only once the triangle is used.
    const IndexedSimplicialComplex<float, 3, 2, int> complex(vertices, triangles);
    // An exception can't leave an OpenMP parallel region by itself. It has to be caught in the
    // thread that threw it and thrown again outside, which is what lets the caller see the
    // message.
    PoolSettings pool(4, ThreadPool::OPEN_MP);
    for (const Safety kind :
         {Safety(Safety::SERIAL), Safety(Safety::LOCKED_CELLS, 1), Safety(Safety::PER_THREAD_GRIDS)})
        ExpectThrowWith([&] { Raster::Rasterize<int, 2>(complex, 2, kind); }, "Vertex index out of bounds: 3");
}
} // namespace
} // namespace Velmora
