/*
 * Helpers that let a test compare tree code against simple, independent results. IndexNodes and
 * PreOrder each take one processNodes walk and keep raw node pointers, so their results hold only
 * while those nodes exist; FindNode searches the map IndexNodes returned. The Read functions
 * assemble integers byte by byte, whatever the host's byte order, and throw std::out_of_range past
 * the end.
 */
#include "TreeTestUtilities.h"

#include <cstring>
#include <utility>

namespace Velmora
{
namespace TreeTest
{
bool MemoryStream::write(const void *data, size_t size)
{
    // A refused write stores nothing and is not counted, so all later ones fail too.
    if (writes >= failAtWrite) return false;
    writes++;
    const unsigned char *begin = static_cast<const unsigned char *>(data);
    bytes.insert(bytes.end(), begin, begin + size);
    return true;
}

NodeIndex IndexNodes(Node &root)
{
    NodeIndex index;
    root.processNodes(
        [&](Node *node) {
            // Keys use the depth and offset stored in the node, not values relative to `root`.
            index[{int(node->depth), int(node->offset[0]), int(node->offset[1]), int(node->offset[2])}] = node;
        });
    return index;
}

Node *FindNode(const NodeIndex &index, int depth, int x, int y, int z)
{
    const auto found = index.find({depth, x, y, z});
    return found == index.end() ? nullptr : found->second;
}

std::vector<Node *> PreOrder(Node &root)
{
    std::vector<Node *> nodes;
    root.processNodes([&](Node *node) { nodes.push_back(node); });
    return nodes;
}

int32_t ReadInt32(const std::vector<unsigned char> &bytes, size_t at)
{
    uint32_t v = 0;
    // Highest byte first: 01 02 00 00 gives 0x0201 = 513.
    for (int i = 3; i >= 0; i--) v = (v << 8) | bytes.at(at + i);
    int32_t result;
    std::memcpy(&result, &v, sizeof(v));
    return result;
}

uint16_t ReadUInt16(const std::vector<unsigned char> &bytes, size_t at)
{
    return static_cast<uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

uint64_t ReadUInt64(const std::vector<unsigned char> &bytes, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | bytes.at(at + i);
    return v;
}

Mesh Box(const Point<float, 3> &lo, const Point<float, 3> &hi, bool inward, int skipFace)
{
    using P = Point<float, 3>;
    Mesh mesh;
    // Bits 0, 1 and 2 of a vertex number pick hi on x, y and z; all eight are stored even when a
    // face is skipped.
    for (int i = 0; i < 8; i++)
        mesh.vertices.emplace_back(i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]);
    const P center = (lo + hi) / 2.f;
    for (int a = 0; a < 3; a++)
        for (int side = 0; side < 2; side++)
        {
            if (2 * a + side == skipFace) continue;
            // The four corners of the face, in cyclic order.
            const int u = (a + 1) % 3, v = (a + 2) % 3, base = side << a;
            // For a = 0, side = 1: base 1, u = 1, v = 2 give corners 1, 3, 7, 5.
            const int quad[] = {base, base | (1 << u), base | (1 << u) | (1 << v), base | (1 << v)};
            for (const std::array<int, 3> t :
                 {std::array<int, 3>{quad[0], quad[1], quad[2]}, std::array<int, 3>{quad[0], quad[2], quad[3]}})
            {
                SimplexIndex<2, int> triangle(t[0], t[1], t[2]);
                const P &A = mesh.vertices[t[0]], &B = mesh.vertices[t[1]], &C = mesh.vertices[t[2]];
                // The cyclic order gives both sides of an axis the same normal direction, so each
                // triangle is tested against the box center; this needs a box with non-zero extent
                // on every axis.
                const bool outward = P::Dot(CrossProduct(B - A, C - A), (A + B + C) / 3.f - center) > 0;
                if (outward == inward) std::swap(triangle[1], triangle[2]);
                mesh.triangles.push_back(triangle);
            }
        }
    return mesh;
}
} // namespace TreeTest
} // namespace Velmora
