// The polygon pass and polygon output of the level-set extractor; included at the end of
// FEMTree.LevelSet.3D.h.
#include "core/Exceptions.h"
#include "levelset/MinimalAreaTriangulation.h"

#include <cassert>
#include <memory>
#include <tuple>

namespace Velmora
{
namespace _LevelSetExtractorDetail
{
// What one piece of the polygon pass writes, kept until the pass ends: the centroid vertices, which it numbers
// -1, -2, ... in the order written, and the faces, one after the other in `indices`, each of `sizes` entries.
// Its two streams stand in for the extraction's streams; written by one thread at a time.
template <typename Vertex, typename VertexStream, typename PolygonStream> struct PolygonPiece;

template <typename Vertex, typename... Components, typename PolygonStream>
struct PolygonPiece<Vertex, OutputDataStream<Components...>, PolygonStream>
{
    std::vector<Vertex> centroids;
    std::vector<int> indices;
    std::vector<unsigned int> sizes;

    struct Vertices : public OutputDataStream<Components...>
    {
        PolygonPiece *piece = nullptr;
        size_t size() const override { return piece->centroids.size(); }
        size_t write(unsigned int, const Components &...components) override { return write(components...); }
        size_t write(const Components &...components) override
        {
            const auto record = std::forward_as_tuple(components...);
            Vertex vertex;
            vertex.position = std::get<0>(record);
            vertex.gradient = std::get<1>(record);
            vertex.density = std::get<2>(record);
            if constexpr (sizeof...(Components) == 4) vertex.data = std::get<3>(record);
            piece->centroids.push_back(vertex);
            return static_cast<size_t>(-static_cast<long long>(piece->centroids.size()));
        }
    } vertices;

    struct Polygons : public PolygonStream
    {
        PolygonPiece *piece = nullptr;
        size_t size() const override { return piece->sizes.size(); }
        size_t write(unsigned int, const std::vector<int> &face) override { return write(face); }
        size_t write(const std::vector<int> &face) override
        {
            piece->indices.insert(piece->indices.end(), face.begin(), face.end());
            piece->sizes.push_back(static_cast<unsigned int>(face.size()));
            return piece->sizes.size() - 1;
        }
    } polygons;

    PolygonPiece() { vertices.piece = this, polygons.piece = this; }
    // Empties the piece, keeping its storage.
    void clear()
    {
        centroids.clear();
        indices.clear();
        sizes.clear();
    }
    PolygonPiece(const PolygonPiece &) = delete;
    PolygonPiece &operator=(const PolygonPiece &) = delete;

    // Writes the centroids to `vertexStream` and then the faces, with each centroid's number replaced by the index
    // the stream gave it, to `polygonStream`, on the calling thread; `written` and `face` are scratch.
    template <typename WriteVertex, typename FlushThread>
    void flush(const WriteVertex &writeVertex, PolygonStream &polygonStream, const FlushThread &flushThread,
               std::vector<int> &written, std::vector<int> &face) const
    {
        written.resize(centroids.size());
        for (size_t k = 0; k < centroids.size(); k++) written[k] = writeVertex(centroids[k]);
        // The stream grows by one face per write, and nothing else writes to it meanwhile.
        const size_t before = polygonStream.size();
        for (size_t f = 0, at = 0; f < sizes.size(); at += sizes[f++])
        {
            face.assign(indices.begin() + static_cast<std::ptrdiff_t>(at),
                        indices.begin() + static_cast<std::ptrdiff_t>(at + sizes[f]));
            for (int &index : face)
                if (index < 0) index = written[static_cast<size_t>(-index - 1)];
            polygonStream.write(flushThread(before + f), face);
        }
    }
};
} // namespace _LevelSetExtractorDetail

// --- Polygon output ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::AddIsoPolygons(unsigned int thread, VertexStream &vertexStream,
                                                                PolygonStream &polygonStream, const Polygon &polygon,
                                                                bool polygonMesh, bool forceManifold)
{
    const size_t n = polygon.size();
    if (polygonMesh)
    {
        std::vector<int> face(n);
        for (size_t k = 0; k < n; k++) face[k] = polygon[n - 1 - k].first;
        polygonStream.write(thread, face);
        return;
    }
    if (n < 3) return;
    std::vector<int> triangle(3);
    if (n == 3)
    {
        triangle[0] = polygon[2].first, triangle[1] = polygon[1].first, triangle[2] = polygon[0].first;
        polygonStream.write(thread, triangle);
        return;
    }

    if (forceManifold)
    {
        // Two non-neighbouring corners on one axis-aligned plane would make the minimal-area triangles meet
        // those of the neighbouring cell in more than an edge: fan around the centroid instead.
        bool sharesPlane = false;
        for (size_t i = 0; i < n; i++)
            for (size_t j = 0; j < i; j++)
            {
                if ((i + 1) % n == j || (j + 1) % n == i) continue;
                const Point<Real, 3> &p = polygon[i].second.position, &q = polygon[j].second.position;
                if (p[0] == q[0] || p[1] == q[1] || p[2] == q[2]) sharesPlane = true;
            }
        if (sharesPlane)
        {
            Vertex centroid;
            for (size_t k = 0; k < n; k++)
            {
                const Vertex &v = polygon[k].second;
                centroid.position += v.position;
                centroid.gradient += v.gradient;
                centroid.density += v.density;
                if constexpr (HasData) centroid.data += v.data;
            }
            const Real count = static_cast<Real>(n);
            centroid.position /= count;
            centroid.gradient /= count;
            centroid.density /= count;
            if constexpr (HasData) centroid.data /= count;
            const int c = _WriteVertex(thread, vertexStream, centroid);
            for (size_t j = 0; j < n; j++)
            {
                triangle[0] = polygon[j].first, triangle[1] = c, triangle[2] = polygon[(j + 1) % n].first;
                polygonStream.write(thread, triangle);
            }
            return;
        }
    }

    std::vector<SimplexIndex<2, int>> triangles;
    {
        std::vector<Point<Real, 3>> positions(n);
        for (size_t k = 0; k < n; k++) positions[k] = polygon[k].second.position;
        MinimalAreaTriangulation<Real> triangulation(positions.data(), n);
        triangles = triangulation.triangulate();
    }
    if (triangles.size() != n - 2) VELMORA_THROW("Minimal area triangulation failed:", triangles.size(), " != ", n - 2);
    for (const SimplexIndex<2, int> &t : triangles)
    {
        triangle[0] = polygon[static_cast<size_t>(t[2])].first;
        triangle[1] = polygon[static_cast<size_t>(t[1])].first;
        triangle[2] = polygon[static_cast<size_t>(t[0])].first;
        polygonStream.write(thread, triangle);
    }
}

// --- Closing the iso-polygons of a cell ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::SetLevelSet(
    const KeyGenerator &keyGenerator, faceKeyFunctor faceKey, const Tree &tree, int depth, int slice,
    const SliceValues &backValues, const SliceValues &frontValues, const XSliceValues &xValues,
    const SliceScratch &backScratch, const SliceScratch &frontScratch, const XSliceScratch &xScratch,
    VertexStream &vertexStream, PolygonStream &polygonStream, bool polygonMesh, bool forceManifold)
{
    // Whether the iso-edges of each side face keep their stored direction when gathered for the cell.
    static constexpr bool SideOrientation[4] = {true, false, true, false};
    // Per thread, reused from cell to cell: the cell's iso-edges, its loops (keys one after the other, with the end
    // of each loop) and the polygon being written.
    struct CellScratch
    {
        std::vector<IsoEdge> edges;
        std::vector<Key> loopKeys;
        std::vector<size_t> loopEnds;
        Polygon polygon;
    };
    std::vector<CellScratch> cellScratch(ThreadPool::ThreadCount);
    const int res = 1 << depth;

    // Each piece of the pass keeps its faces and centroid vertices; they go out piece by piece, in the order of the
    // sorted nodes, while the later pieces still run.
    using Piece = _LevelSetExtractorDetail::PolygonPiece<Vertex, VertexStream, PolygonStream>;
    const std::pair<size_t, size_t> range = _SlabRange(tree, depth, slice);
    // Kept by the calling thread from pass to pass, so that the buffers keep their storage (the pool's threads reach
    // them through the reference, not through their own thread-local copies).
    static thread_local std::vector<std::unique_ptr<Piece>> keptPieces;
    std::vector<std::unique_ptr<Piece>> &pieces = keptPieces;
    const size_t pieceCount = LevelSetExtraction::NodePieceCount(range.first, range.second);
    while (pieces.size() < pieceCount) pieces.emplace_back(new Piece);
    for (size_t p = 0; p < pieceCount; p++) pieces[p]->clear();
    // Scratch of the piece being written out; one piece is written at a time.
    std::vector<int> written, face;
    LevelSetExtraction::ForNodePiecesInOrder(
        tree.sortedNodes.treeNodes, range.first, range.second,
        [&](unsigned int thread, size_t piece, size_t i)
        {
            const TreeNode *node = tree.sortedNodes.treeNodes[i];
            if (!node || !_IsValidSpaceNode(node)) return;
            int d, off[3];
            tree._localDepthAndOffset(node, d, off);
            if (d < 0) return;
            for (int a = 0; a < 3; a++)
                if (off[a] < 0 || off[a] >= res) return;
            if (_HasActiveChildren(node)) return;

            CellScratch &cell = cellScratch[thread];
            std::vector<IsoEdge> &edges = cell.edges;
            edges.clear();

            // Gather the iso-edges of the six faces, oriented to run around the cell consistently.
            backValues.addIsoEdges(keyGenerator, faceKey, tree, backScratch, node, slice, edges, false);
            const _LevelSetExtractorDetail::XSliceCellEdges<SliceValues, XSliceValues> cellEdges{
                backValues,
                xValues,
                frontValues,
                i - static_cast<size_t>(backValues.cellIndices.nodeOffset),
                static_cast<size_t>(static_cast<long long>(i) - xValues.cellIndices.nodeOffset),
                i - static_cast<size_t>(frontValues.cellIndices.nodeOffset)};
            for (unsigned int j = 0; j < 4; j++)
            {
                const bool orientation = SideOrientation[j];
                const int fi = xValues.cellIndices.faceIndices[4 * cellEdges.p + j];
                const unsigned char state = xScratch.faceSet[fi].load(std::memory_order_relaxed);
                if (state == FaceDone)
                {
                    // Done at this depth, by this cell or by the one across: both see the face's corners in the
                    // same order, so the same code gives the same iso-edges.
                    const unsigned int face = j + 1;
                    const FaceEdges faceEdges = _LevelSetExtractorDetail::CodeFaceEdges<FaceEdges>(
                        HyperCube::Cube<3>::FaceMCIndex(face, cellEdges.cubeCode()),
                        [&](unsigned int k) { return cellEdges.key(HyperCube::Cube<3>::SubElements<2, 1>[face][k]); });
                    for (int k = 0; k < faceEdges.count; k++)
                        _LevelSetExtractorDetail::AddOriented(edges, faceEdges.edges[k], orientation);
                }
                else
                {
                    // Finer cells on the other side made this face's iso-edges; those that had none only marked
                    // the face covered.
                    const auto found = xValues.faceEdgeMap.find(faceKey(node, j + 1));
                    if (found != xValues.faceEdgeMap.end())
                        for (const IsoEdge &edge : found->second)
                            _LevelSetExtractorDetail::AddOriented(edges, edge, orientation);
                    else if (state != FaceCovered)
                        VELMORA_THROW("Invalid faces: ", i, "  ", "cross");
                }
            }
            frontValues.addIsoEdges(keyGenerator, faceKey, tree, frontScratch, node, slice + 1, edges, true);

            // Close the loops, consuming the edges. Each loop lists its keys from the second key of its first
            // edge to its start.
            std::vector<Key> &loopKeys = cell.loopKeys;
            std::vector<size_t> &loopEnds = cell.loopEnds;
            loopKeys.clear(), loopEnds.clear();
            auto pairedKey = [&](const Key &key, Key &other)
            {
                for (const auto *map : {&backValues.vertexPairMap, &frontValues.vertexPairMap, &xValues.vertexPairMap})
                {
                    const auto found = map->find(key);
                    if (found != map->end())
                    {
                        other = found->second;
                        return true;
                    }
                }
                return false;
            };
            while (!edges.empty())
            {
                const Key start = edges.back().vertices[0];
                Key current = edges.back().vertices[1];
                edges.pop_back();
                bool jumped = false;
                while (current != start)
                {
                    size_t at = 0;
                    while (at < edges.size() && edges[at].vertices[0] != current) at++;
                    if (at < edges.size())
                    {
                        loopKeys.push_back(current);
                        current = edges[at].vertices[1];
                        edges[at] = edges.back();
                        edges.pop_back();
                        jumped = false;
                        continue;
                    }
                    // Along a coarse edge that carries two finer iso-vertices: on to the other one. A second
                    // jump in a row would only lead back.
                    Key other;
                    if (!jumped && pairedKey(current, other))
                    {
                        loopKeys.push_back(current);
                        current = other;
                        jumped = true;
                        continue;
                    }
                    VELMORA_THROW("Failed to close loop for node[", i, "]: [", off[0], " ", off[1], " ", off[2], " @ ",
                                  d, "] | ", keyGenerator.to_string(current), " -- ", keyGenerator.to_string(start),
                                  " | ", current.to_string(), " -- ", start.to_string());
                }
                loopKeys.push_back(start);
                loopEnds.push_back(loopKeys.size());
            }

            // Write the loops in the order closed.
            Polygon &polygon = cell.polygon;
            for (size_t l = 0, begin = 0; l < loopEnds.size(); begin = loopEnds[l++])
            {
                polygon.resize(loopEnds[l] - begin);
                for (size_t j = 0; j < polygon.size(); j++)
                {
                    const Key &key = loopKeys[begin + j];
                    const std::pair<int, Vertex> *found = nullptr;
                    for (const auto *map :
                         {&backValues.edgeVertexMap, &frontValues.edgeVertexMap, &xValues.edgeVertexMap})
                    {
                        const auto entry = map->find(key);
                        if (entry != map->end())
                        {
                            found = &entry->second;
                            break;
                        }
                    }
                    if (!found)
                        VELMORA_THROW("Couldn't find vertex in edge map: ", off[0], " , ", off[1], " , ", off[2], " @ ",
                                      depth, " : ", keyGenerator.to_string(key), " | ", key.to_string());
                    polygon[j] = *found;
                }
                AddIsoPolygons(thread, pieces[piece]->vertices, pieces[piece]->polygons, polygon, polygonMesh,
                               forceManifold);
            }
        },
        [&](size_t piece)
        {
            pieces[piece]->flush([&](const Vertex &vertex)
                                 { return _WriteVertex(_FlushThread(vertexStream.size()), vertexStream, vertex); },
                                 polygonStream, _FlushThread, written, face);
        });
}
} // namespace Velmora
